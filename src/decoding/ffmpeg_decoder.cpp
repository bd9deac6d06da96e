#include "decoding/ffmpeg_decoder.h"

#include <filesystem>
#include <system_error>

namespace ffmpeg_decoder {

namespace fs = std::filesystem;

DecoderSearch default_search()
{
    DecoderSearch search;
    if (const auto exe = subprocess::executable_file()) {
        const fs::path exe_dir = fs::path(*exe).parent_path();
        // Inside an application bundle (…/X.app/Contents/MacOS/exe) the packaged tools sit
        // in Contents/Resources; otherwise the bundle folder is the executable's folder.
        fs::path bundle = exe_dir;
        if (exe_dir.filename() == "MacOS" && exe_dir.parent_path().filename() == "Contents") {
            bundle = exe_dir.parent_path() / "Resources";
        }
        search.candidates.push_back((bundle / "tools" / DECODER_FILE_NAME).string());
        search.candidates.push_back((exe_dir / "tools" / DECODER_FILE_NAME).string());
    }
#ifdef ZELVAR_DEV_SOURCE_ROOT
    // Development builds only: a decoder dropped into the checkout's tools folder. A
    // packaged build must not look into a folder named at build time.
    search.candidates.push_back((fs::path(ZELVAR_DEV_SOURCE_ROOT) / "tools" / DECODER_FILE_NAME).string());
#endif
    search.search_path = subprocess::process_search_path();
    return search;
}

std::optional<std::string> find(const DecoderSearch& search)
{
    for (const auto& candidate : search.candidates) {
        if (subprocess::is_executable_file(candidate)) return candidate;
    }
    return subprocess::find_on_search_path(DECODER_FILE_NAME, search.search_path);
}

std::optional<std::string> locate()
{
    return find(default_search());
}

std::string local_file(const std::string& path)
{
    std::error_code ec;
    const fs::path absolute = fs::absolute(fs::path(path), ec);
    return "file:" + (ec ? fs::path(path) : absolute).string();
}

subprocess::Result run(const std::string& program, const std::vector<std::string>& arguments,
                       const subprocess::Options& options)
{
    std::vector<std::string> argv;
    argv.reserve(arguments.size() + 1);
    argv.push_back(program);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return subprocess::run(argv, options);
}

}  // namespace ffmpeg_decoder
