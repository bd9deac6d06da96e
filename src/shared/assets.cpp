#include "shared/assets.h"

#include <mutex>
#include <system_error>

#include "base/path_text.h"

namespace assets {

namespace {

std::mutex& folder_mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::string& folder_value()
{
    static std::string folder;
    return folder;
}

}  // namespace

void set_packaged_files_folder(std::string folder)
{
    std::lock_guard lock(folder_mutex());
    folder_value() = std::move(folder);
}

std::string packaged_files_folder()
{
    std::lock_guard lock(folder_mutex());
    return folder_value();
}

std::filesystem::path asset_path_for(std::string_view filename, std::string_view packaged_folder,
                                     const std::filesystem::path& module_file)
{
    std::filesystem::path base;
    if (!packaged_folder.empty()) {
        base = path_text::from_utf8(packaged_folder);
    } else {
        std::error_code error;
        std::filesystem::path resolved = std::filesystem::absolute(module_file, error);
        if (error) resolved = module_file;
        // weakly_canonical resolves the links of the part that exists and keeps the rest,
        // so a module file that is not there still gives a root.
        auto canonical = std::filesystem::weakly_canonical(resolved, error);
        if (!error) resolved = canonical;
        // module file -> its folder -> that folder's parent -> the source root.
        base = resolved.parent_path().parent_path().parent_path();
    }
    return base / path_text::from_utf8(ASSETS_FOLDER) / path_text::from_utf8(filename);
}

std::filesystem::path asset_path(std::string_view filename)
{
    return asset_path_for(filename, packaged_files_folder(), std::filesystem::path(ZELVAR_ASSETS_MODULE_FILE));
}

}  // namespace assets
