// Decoder search and one decoder run, with fake decoder scripts for every failure.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QTemporaryDir>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/audio_loading.h"
#include "base/errors.h"

namespace analyzer {
namespace {

namespace fs = std::filesystem;

// Missing parent folders are created, so a test can name a nested path directly. The mode is set
// explicitly, whatever the umask, and writing to an existing file replaces its text.
void write_file(const fs::path& file, const std::string& text, bool executable)
{
    fs::create_directories(file.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the whole script is
    // written before its mode changes and before a test runs it.
    std::ofstream(file) << text;
    fs::permissions(file, executable ? fs::perms(0755) : fs::perms(0644));
}

// Points the temporary location at a folder of the test's own, so that leftover decode
// folders can be counted without seeing other tests' files.
class PrivateTempLocation {
   public:
    // The old value is copied into a string because setenv may invalidate the pointer from getenv.
    // Members initialise in declaration order, so dir_ is created under the previous TMPDIR before
    // the body redirects it.
    PrivateTempLocation() : old_(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "")
    {
        ::setenv("TMPDIR", dir_.path().toStdString().c_str(), 1);
    }
    ~PrivateTempLocation()
    {
        // An unset and an empty TMPDIR are both stored as "", and both end up unset here.
        if (old_.empty()) {
            ::unsetenv("TMPDIR");
        } else {
            ::setenv("TMPDIR", old_.c_str(), 1);
        }
    }
    std::vector<std::string> decode_folders() const
    {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir_.path().toStdString())) {
            const std::string name = entry.path().filename().string();
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            if (name.rfind(DECODE_FOLDER_PREFIX, 0) == 0) found.push_back(name);
        }
        return found;
    }

   private:
    QTemporaryDir dir_;
    std::string old_;
};

// Runs inside _decode_with_ffmpeg, while the decode folder still exists. The checks are non-fatal,
// so it still returns the one sample 0.5 by which the caller can tell that this reader's result
// came back.
DecodedAudio fake_reader(const std::string& file)
{
    // The decoded file lives in its own private folder while it is read.
    const fs::path folder = fs::path(file).parent_path();
    EXPECT_EQ(fs::path(file).filename(), "decoded.wav");
    EXPECT_EQ(folder.filename().string().rfind("pellarin-", 0), 0u);
    EXPECT_TRUE(fs::exists(file));
    DecodedAudio audio;
    audio.samples = {0.5f};
    audio.sample_rate = 22050;
    return audio;
}

TEST(DecoderSearch, TakesFirstRegularExecutableFile)
{
    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    const fs::path bundle_tool = root / "bundle/tools/ffmpeg";
    const fs::path exe_tool = root / "exe/tools/ffmpeg";
    const fs::path on_path = root / "bin/ffmpeg";
    write_file(exe_tool, "#!/bin/sh\n", true);
    write_file(on_path, "#!/bin/sh\n", true);
    // The leading colon gives an empty first entry and the "empty" folder is never created, so the
    // search has to pass two useless entries before it reaches bin.
    const std::string search_path = ":" + (root / "empty").string() + ":" + (root / "bin").string();

    struct Case {
        const char* label;
        std::function<void()> arrange;
        std::optional<std::string> expected;
    };
    // The cases build on each other's files, so their order matters: the second makes a folder at
    // the bundle path, the third replaces it with a plain 0644 file, and the fourth only turns on
    // that file's execute bits.
    const Case cases[] = {
        {"missing bundle tool: the next candidate", [] {}, exe_tool.string()},
        {"a folder named ffmpeg is passed over", [&] { fs::create_directories(bundle_tool); }, exe_tool.string()},
        {"a file that is not executable is passed over",
         [&] {
             fs::remove_all(bundle_tool);
             write_file(bundle_tool, "#!/bin/sh\n", false);
         },
         exe_tool.string()},
        {"an executable bundle tool is preferred to the search path",
         [&] { fs::permissions(bundle_tool, fs::perms(0755)); }, bundle_tool.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.arrange();
        // The decoder in bin is executable throughout, so getting exe_tool in the first three
        // cases also shows that candidates come before the search path.
        EXPECT_EQ(_find_decoder({{bundle_tool.string(), exe_tool.string()}, search_path}), c.expected);
    }
    SCOPED_TRACE("no candidate left: the search path, skipping empty entries");
    EXPECT_EQ(_find_decoder({{(root / "none").string()}, search_path}), on_path.string());
    // The file has to go first, because a folder cannot be created where a regular file has the
    // same name.
    fs::remove(on_path);
    fs::create_directories(on_path);  // a folder on the search path is no decoder either
    EXPECT_EQ(_find_decoder({{}, search_path}), std::nullopt);
    EXPECT_EQ(_find_decoder({{}, ""}), std::nullopt);
}

TEST(DecoderSearch, DefaultCandidatesAreToolsFolders)
{
    const auto search = _default_decoder_search();
    // Fatal, because index 1 is read below.
    ASSERT_GE(search.candidates.size(), 2u);
    for (const auto& c : search.candidates) EXPECT_EQ(fs::path(c).filename(), "ffmpeg");
    EXPECT_EQ(fs::path(search.candidates[1]).parent_path().filename(), "tools");
}

TEST(DecoderRun, PassesArgumentListWithoutShell)
{
    PrivateTempLocation temp;
    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    const fs::path log = root / "args.txt";
    // Records every argument on its own line and writes the output file (the last one).
    write_file(root / "ffmpeg",
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() +
                   "'; done\nfor last; do :; done\nprintf x > \"$last\"\n",
               true);
    // A name a shell would expand and FFmpeg would take as a protocol.
    const fs::path input = root / "pipe:$(touch pwned) ;x.m4a";
    write_file(input, "", false);

    const auto audio = _decode_with_ffmpeg((root / "ffmpeg").string(), input.string(), fake_reader);
    EXPECT_EQ(audio.samples, std::vector<float>{0.5f});

    std::ifstream in(log);
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    // Fatal, because the range of twelve and args[12] below need all 13 entries. A shell splitting
    // the input name at its space or semicolon would change this count.
    ASSERT_EQ(args.size(), 13u);
    const std::vector<std::string> expected = {"-nostdin", "-v",  "error", "-y", "-i",  "file:" + input.string(),
                                               "-t",       "360", "-ac",   "1",  "-ar", "22050"};
    // The first twelve arguments are fixed. The thirteenth is the output path inside a folder made
    // for the run, so only its file name is compared.
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 12), expected);
    EXPECT_EQ(fs::path(args[12]).filename(), "decoded.wav");
    EXPECT_FALSE(fs::exists(root / "pwned"));
    EXPECT_TRUE(temp.decode_folders().empty());
}

TEST(DecoderRun, FailuresCarryDecoderMessageAndLeaveNoFolder)
{
    PrivateTempLocation temp;
    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    write_file(root / "in.m4a", "", false);
    struct Case {
        const char* label;
        std::string script;
        std::string message;
    };
    // Error text from the decoder becomes the message; blank or missing text gives the general
    // one, whether the script exits or is killed. In the last case read fails at end of input, so
    // "no-input" shows that the script got no data from the test's own stdin.
    const Case cases[] = {
        {"one line of error text", "#!/bin/sh\necho 'in.m4a: Invalid data found' >&2\nexit 1\n",
         "in.m4a: Invalid data found"},
        {"only white space", "#!/bin/sh\nprintf '  \\n\\t\\n' >&2\nexit 1\n", "FFmpeg khong the giai ma file."},
        {"silent failure", "#!/bin/sh\nexit 3\n", "FFmpeg khong the giai ma file."},
        {"killed by a signal", "#!/bin/sh\nkill -9 $$\n", "FFmpeg khong the giai ma file."},
        {"stdin is not inherited",
         "#!/bin/sh\nif read line; then echo got-input >&2; else echo no-input >&2; fi\nexit 1\n", "no-input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_file(root / "ffmpeg", c.script, true);
        try {
            _decode_with_ffmpeg((root / "ffmpeg").string(), (root / "in.m4a").string(), fake_reader);
            // Unlike FAIL, this does not return from the test, so the remaining cases still run.
            ADD_FAILURE() << "expected a decoder error";
        } catch (const errors::RuntimeError& e) {
            // The match is exact, so the newline that echo adds must have been trimmed from the
            // message.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // Checked after every case, since all of them share one temporary location and a leftover
        // would otherwise be blamed on a later script.
        EXPECT_TRUE(temp.decode_folders().empty());
    }
}

TEST(DecoderRun, ReaderFailureAndUnstartableDecoderLeaveNoFolder)
{
    PrivateTempLocation temp;
    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    write_file(root / "ffmpeg", "#!/bin/sh\nexit 0\n", true);  // claims success, writes nothing
    // The script exits with 0 without creating decoded.wav, so the failure first appears here, and
    // the reader's exception has to reach the caller after the folder is removed.
    const auto failing_reader = [](const std::string& file) -> DecodedAudio {
        if (!fs::exists(file)) throw std::runtime_error("unreadable output");
        return {};
    };
    EXPECT_THROW(_decode_with_ffmpeg((root / "ffmpeg").string(), "in.m4a", failing_reader), std::runtime_error);
    EXPECT_TRUE(temp.decode_folders().empty());
    fs::create_directories(root / "folder");
    // A folder cannot be executed, so the start itself fails. std::system_error is the narrower
    // type, which tells this case from the plain runtime_error thrown by the reader.
    EXPECT_THROW(_decode_with_ffmpeg((root / "folder").string(), "in.m4a", failing_reader), std::system_error);
    EXPECT_TRUE(temp.decode_folders().empty());
}

}  // namespace
}  // namespace analyzer
