#pragma once
// The external FFmpeg decoder of this process: where it is looked for, and the argument
// and run plumbing every caller shares (the analysis's fallback decode into a file, the
// quality scan's excerpts through a pipe, the self-check's presence test), so that all of
// them find the same program and hand it a file name the same way.
//
// Reentrant; callable from any thread.

#include <optional>
#include <string>
#include <vector>

#include "base/subprocess.h"

namespace ffmpeg_decoder {

// The decoder's file name on this platform.
#ifdef _WIN32
inline constexpr const char* DECODER_FILE_NAME = "ffmpeg.exe";
#else
inline constexpr const char* DECODER_FILE_NAME = "ffmpeg";
#endif

// Where to look for the decoder executable.
struct DecoderSearch {
    // Candidate files in order of preference; the first regular executable file wins.
    std::vector<std::string> candidates;
    // Executable search path (":"-separated) searched for DECODER_FILE_NAME after the
    // candidates.
    std::string search_path;
};

// The search of this process: "tools/" DECODER_FILE_NAME in the bundle folder (an
// application bundle's Contents/Resources, else the executable's folder), beside the
// executable, in the source tree (development builds only), then the PATH environment
// variable.
DecoderSearch default_search();

// First regular executable file among the candidates, then on the search path; a folder
// or a non-executable file of that name is passed over. None when there is no decoder.
std::optional<std::string> find(const DecoderSearch& search);

// The decoder of this process: find(default_search()).
std::optional<std::string> locate();

// The input argument that makes the decoder open `path` as a local file whatever the name
// looks like (a "http:", "concat:" or "pipe:" name, or one starting with "-"): "file:" and
// the absolute path (the path as given when the current folder cannot be read). The name
// goes in as the bytes the system knows it by: it need not be valid UTF-8.
std::string local_file(const std::string& path);

// Runs `program` with `arguments` (no shell, standard input closed) and waits for it. Throws
// as subprocess::run: std::system_error when the program cannot be started.
subprocess::Result run(const std::string& program, const std::vector<std::string>& arguments,
                       const subprocess::Options& options = {});

}  // namespace ffmpeg_decoder
