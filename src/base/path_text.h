#pragma once
// Paths as the UTF-8 text that libzip, Qt and the JSON code expect.
//
// On Windows std::filesystem::path::string() gives the narrow text of the system code
// page, which cannot hold most Vietnamese letters (it throws or substitutes); a profile
// folder named in Vietnamese would then break every library that takes a char path.
// These helpers go through the path's UTF-8 form on every platform.

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace path_text {

// The path as UTF-8 text.
std::string utf8(const std::filesystem::path& path);
// The path named by UTF-8 text (the inverse of utf8).
std::filesystem::path from_utf8(std::string_view text);
// std::fopen by the path itself (the wide name on Windows); nullptr with errno on failure.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

}  // namespace path_text
