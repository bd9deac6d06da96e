// External FFmpeg decoder: where it is looked for, and one run of it into a private
// temporary folder. Started with an argument vector (no shell), stdin closed.
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "analysis/analyzer_constants.h"
#include "analysis/audio_loading.h"
#include "base/errors.h"
#include "base/subprocess.h"

namespace analyzer {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr const char* DECODER_FILE_NAME = "ffmpeg.exe";
#else
constexpr const char* DECODER_FILE_NAME = "ffmpeg";
#endif

// Scoped private folder; removed with everything in it when the scope ends.
class DecodeFolder {
   public:
    DecodeFolder()
    {
        std::string pattern = (fs::temp_directory_path() / (std::string(DECODE_FOLDER_PREFIX) + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
        }
        path_ = pattern;
    }
    ~DecodeFolder()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    DecodeFolder(const DecodeFolder&) = delete;
    DecodeFolder& operator=(const DecodeFolder&) = delete;
    const fs::path& path() const { return path_; }

   private:
    fs::path path_;
};

}  // namespace

DecoderSearch _default_decoder_search()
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

std::optional<std::string> _find_decoder(const DecoderSearch& search)
{
    for (const auto& candidate : search.candidates) {
        if (subprocess::is_executable_file(candidate)) return candidate;
    }
    return subprocess::find_on_search_path(DECODER_FILE_NAME, search.search_path);
}

std::optional<std::string> _ffmpeg_path()
{
    return _find_decoder(_default_decoder_search());
}

DecodedAudio _decode_with_ffmpeg(const std::string& decoder, const std::string& path,
                                 const std::function<DecodedAudio(const std::string& decoded_file)>& read_output)
{
    const DecodeFolder folder;
    const std::string output = (folder.path() / DECODE_FILE_NAME).string();
    // "file:" makes FFmpeg open the text as a local file whatever it looks like (a
    // "http:", "concat:" or "pipe:" name, or one starting with "-").
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    const std::string input = "file:" + (ec ? fs::path(path) : absolute).string();
    const std::vector<std::string> argv = {
        decoder,
        "-nostdin",
        "-v",
        "error",
        "-y",
        "-i",
        input,
        "-t",
        std::to_string(static_cast<int>(MAX_ANALYSIS_SECONDS)),
        "-ac",
        "1",
        "-ar",
        std::to_string(SAMPLE_RATE),
        output,
    };
    const subprocess::Result result = subprocess::run(argv);
    if (result.exit_code != 0) {
        const std::string message = subprocess::error_text(result);
        throw DecoderFailure(message.empty() ? DECODER_FAILED_MESSAGE : message);
    }
    return read_output(output);
}

}  // namespace analyzer
