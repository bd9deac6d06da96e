#pragma once
// Input expansion and options of zelvar-analyze, kept apart from main() for its tests.

#include <optional>
#include <string>
#include <vector>

namespace zelvar_analyze {

inline constexpr int MAX_JOBS = 64;

// True for the suffixes of the audio formats the program reads (case-insensitive):
// .mp3 .wav .wave .flac .m4a .mp4 .aac .ogg .oga .opus .aif .aiff
bool is_audio_path(const std::string& path);

// Files of `inputs` in order: a named file is taken whatever its suffix, a folder
// contributes the files with an audio suffix in it, recursively, sorted by path. Each file
// appears once. Inputs that do not exist are appended to `missing`.
std::vector<std::string> expand_inputs(const std::vector<std::string>& inputs, std::vector<std::string>& missing);

// min(6, max(2, processors / 2)); 4 processors assumed when the count is unknown (0).
int default_jobs(unsigned processors);

// A whole number 1..MAX_JOBS, or nullopt.
std::optional<int> parse_jobs(const std::string& text);

}  // namespace zelvar_analyze
