#pragma once
// The release facts that the update layer needs of the package constants, which the
// launcher library owns.

#include <string_view>

#include "launcher/package_constants.h"

namespace package_facts {

// The release version of the program.
inline constexpr std::string_view PACKAGE_VERSION = package_constants::PACKAGE_VERSION;

// The process-wide packaged-run flag: true once the application entry has recognised a
// packaged run, or the self-check has started.
inline bool frozen() noexcept
{
    return package_constants::frozen();
}

}  // namespace package_facts
