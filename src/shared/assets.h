#pragma once
// Location of the read-only files that ship with the application ("assets" folder).

#include <filesystem>
#include <string>
#include <string_view>

namespace assets {

// Name of the folder, under the base folder, that holds the packaged files.
inline constexpr std::string_view ASSETS_FOLDER = "assets";

// The folder that holds the application's packaged files, as the launcher sets it at
// start-up (UTF-8). Empty text means "not a packaged run": the source tree is used.
// Thread-safe; meant to be set once, before any window is built.
void set_packaged_files_folder(std::string folder);
std::string packaged_files_folder();

// <base>/assets/<filename>, built only: nothing is checked or opened, a missing file gives
// the same path. <base> is the packaged-files folder when it is set and not empty (taken
// unchanged), else the source root: the third ancestor of this module's source file with
// links resolved (src/shared/assets.cpp -> the repository root). Never throws.
std::filesystem::path asset_path(std::string_view filename);

// The same rule with explicit inputs: `packaged_folder` (may be empty) and the location of
// the module file from which the source root is derived. Never throws.
std::filesystem::path asset_path_for(std::string_view filename, std::string_view packaged_folder,
                                     const std::filesystem::path& module_file);

}  // namespace assets
