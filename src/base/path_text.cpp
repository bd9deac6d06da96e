/*
 * Converts paths to and from UTF-8 bytes and opens files by the path's native name, so no step
 * passes through a narrow code page.
 */
#include "base/path_text.h"

namespace path_text {

std::string utf8(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    // Copies the char8_t units into char one by one; the bytes stay the same.
    return std::string(text.begin(), text.end());
}

std::filesystem::path from_utf8(std::string_view text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode)
{
#ifdef _WIN32
    // Modes are ASCII ("rb", "ab", "wbx").
    const std::string narrow(mode);
    const std::wstring wide(narrow.begin(), narrow.end());
    return ::_wfopen(path.c_str(), wide.c_str());
#else
    return std::fopen(path.c_str(), mode);
#endif
}

}  // namespace path_text
