#pragma once
// Windows shortcuts after the product rename: shortcuts under the former names are
// replaced by ones under the current name. Off Windows this does nothing.

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

namespace rebrand_step {

// Former product names whose shortcuts are replaced, in the order the product bore them.
inline constexpr std::array<std::string_view, 3> LEGACY_SHORTCUT_NAMES = {"TARNOV", "Tarnov", "Pellarin"};

// Creates the current-name shortcuts (desktop and start menu of the user) pointing at the
// executable in `install_dir`, and only once that succeeded removes the former-name ones.
// Harmless on every start. Best effort: returns false on any failure and raises nothing.
// Off Windows it returns false at once and touches nothing, `log_path` included.
// On Windows PowerShell is started by its absolute path and gets every path as a separate
// argument, never inside script text.
bool migrate_windows_shortcuts(const std::filesystem::path& install_dir,
                               const std::optional<std::filesystem::path>& log_path = std::nullopt);

}  // namespace rebrand_step
