#include "tool_paths.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

namespace zelvar_analyze {

namespace {

// The window's import suffixes, and ".wave", which the tag layer writes as WAVE.
constexpr const char* AUDIO_SUFFIXES[] = {".mp3", ".wav", ".wave", ".flac", ".m4a", ".mp4",
                                          ".aac", ".ogg", ".oga",  ".opus", ".aif", ".aiff"};
// The window's pool rule: half the processors, at least 2, at most 6.
constexpr unsigned ASSUMED_PROCESSORS = 4;
constexpr int MIN_DEFAULT_JOBS = 2, MAX_DEFAULT_JOBS = 6;

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

bool is_audio_path(const std::string& path)
{
    const std::string ext = lower(std::filesystem::path(path).extension().string());
    return std::any_of(std::begin(AUDIO_SUFFIXES), std::end(AUDIO_SUFFIXES), [&](const char* s) { return ext == s; });
}

std::vector<std::string> expand_inputs(const std::vector<std::string>& inputs, std::vector<std::string>& missing)
{
    namespace fs = std::filesystem;
    std::vector<std::string> files;
    std::set<std::string> seen;
    auto add = [&](const fs::path& p) {
        const std::string text = p.string();
        if (seen.insert(fs::weakly_canonical(p).string()).second) files.push_back(text);
    };
    for (const std::string& input : inputs) {
        std::error_code ec;
        const fs::path p(input);
        if (fs::is_directory(p, ec)) {
            std::vector<fs::path> found;
            fs::recursive_directory_iterator it(p, fs::directory_options::skip_permission_denied, ec), end;
            for (; !ec && it != end; it.increment(ec)) {
                std::error_code fec;
                if (it->is_regular_file(fec) && is_audio_path(it->path().string())) found.push_back(it->path());
            }
            std::sort(found.begin(), found.end());
            for (const fs::path& f : found) add(f);
        } else if (fs::exists(p, ec)) {
            // The suffix filter picks the audio files out of a folder; a file the user names
            // is theirs to ask about, and gets its line, if only to say it is not read.
            add(p);
        } else {
            missing.push_back(input);
        }
    }
    return files;
}

int default_jobs(unsigned processors)
{
    const unsigned count = processors == 0 ? ASSUMED_PROCESSORS : processors;
    return std::min(MAX_DEFAULT_JOBS, std::max(MIN_DEFAULT_JOBS, static_cast<int>(count / 2)));
}

std::optional<int> parse_jobs(const std::string& text)
{
    if (text.empty() || text.size() > 3) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > MAX_JOBS) return std::nullopt;
    return value;
}

}  // namespace zelvar_analyze
