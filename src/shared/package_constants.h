#pragma once
// Identity of the installed package: the product name, its former names and the version of
// the whole package, plus the process-wide packaged-run flag. Every area may read these;
// none of the texts is computed at run time.

#include <array>
#include <string_view>

namespace package_constants {

// The product name: application name of the Qt application object, window and dialog titles.
inline constexpr std::string_view APP_NAME = "ZELVAR";
// The former product name and all former names, in the order the product carried them.
// Nothing reads them today; they stay beside APP_NAME so the rename history lives in one place.
inline constexpr std::string_view LEGACY_APP_NAME = "TARNOV";
inline constexpr std::array<std::string_view, 3> LEGACY_APP_ALIASES = {"TARNOV", "Tarnov", "Pellarin"};
// Version of the installed package; the update service compares it with the published one.
inline constexpr std::string_view PACKAGE_VERSION = "2.5.3";

// The packaged-run flag: false in a plain development run, true once the application entry
// has recognised a packaged run or the self-check has started. It is only ever set, never
// cleared. Thread-safe.
bool frozen() noexcept;
void set_frozen() noexcept;

}  // namespace package_constants
