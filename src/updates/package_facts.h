#pragma once
// The release facts that the update layer needs of the package constants. The launcher
// owns the package constants; until they are shared from there, this is the one place
// the release version is written.

#include <string_view>

namespace package_facts {

// The release version of the program.
inline constexpr std::string_view PACKAGE_VERSION = "2.5.3";

}  // namespace package_facts
