// External FFmpeg decoder: the analysis's view of the shared finder, and one run of it into
// a private temporary folder. Started with an argument vector (no shell), stdin closed.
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
#include "decoding/ffmpeg_decoder.h"

namespace analyzer {

namespace fs = std::filesystem;

namespace {

// Scoped private folder; removed with everything in it when the scope ends.
class DecodeFolder {
   public:
    // Creates a uniquely named folder that only the current user can enter. If this throws, the
    // destructor does not run, and there is no folder to remove.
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
        // The error code form keeps a failed removal from throwing, which would end the program
        // while another exception unwinds.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // A copy would remove the same folder a second time, possibly while the other object still
    // uses it.
    DecodeFolder(const DecodeFolder&) = delete;
    DecodeFolder& operator=(const DecodeFolder&) = delete;
    const fs::path& path() const { return path_; }

   private:
    fs::path path_;
};

}  // namespace

DecoderSearch _default_decoder_search()
{
    return ffmpeg_decoder::default_search();
}

std::optional<std::string> _find_decoder(const DecoderSearch& search)
{
    return ffmpeg_decoder::find(search);
}

std::optional<std::string> _ffmpeg_path()
{
    return ffmpeg_decoder::locate();
}

DecodedAudio _decode_with_ffmpeg(const std::string& decoder, const std::string& path,
                                 const std::function<DecodedAudio(const std::string& decoded_file)>& read_output)
{
    // Declared first so the folder outlives the decoder run and the reading of its output.
    const DecodeFolder folder;
    const std::string output = (folder.path() / DECODE_FILE_NAME).string();
    // FFmpeg applies options to the next file named, so those after the input shape the output:
    // 360 seconds, one channel, 22050 Hz. The "error" level keeps routine output out of the text
    // used for the failure message.
    const std::vector<std::string> arguments = {
        "-nostdin",
        "-v",
        "error",
        "-y",
        "-i",
        ffmpeg_decoder::local_file(path),
        "-t",
        std::to_string(static_cast<int>(MAX_ANALYSIS_SECONDS)),
        "-ac",
        "1",
        "-ar",
        std::to_string(SAMPLE_RATE),
        output,
    };
    const subprocess::Result result = ffmpeg_decoder::run(decoder, arguments);
    if (result.exit_code != 0) {
        const std::string message = subprocess::error_text(result);
        throw DecoderFailure(message.empty() ? DECODER_FAILED_MESSAGE : message);
    }
    // The result is complete before the folder is removed, so read_output must load the samples
    // and not refer back to the file.
    return read_output(output);
}

}  // namespace analyzer
