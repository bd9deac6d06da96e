#pragma once
// The release facts that the update layer needs of the package constants, which the
// launcher owns (header-only constants, so no link to the launcher is needed).

#include <string_view>

#include "launcher/package_constants.h"

namespace package_facts {

// The release version of the program.
inline constexpr std::string_view PACKAGE_VERSION = package_constants::PACKAGE_VERSION;

}  // namespace package_facts
