/*
 * Runs real system programs through subprocess::run and checks what comes back: exit code, both
 * output streams and the flags for a run that was cut short. A program that starts and fails is
 * reported in the Result, while one that cannot be started throws. The search-path lookup is
 * tested apart, on folders built for it, without starting anything.
 */
#include "base/subprocess.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace {

namespace fs = std::filesystem;

TEST(Subprocess, ArgumentsReachTheProgramAsBytesWithoutAShell)
{
    // Shell syntax, spaces and bytes that are not UTF-8 must arrive one argument each.
    const std::vector<std::string> arguments = {"$(touch pwned); x", "a b", "'\"`", std::string("\xff\xfe name", 7), "-"};
    // The backslash reaches printf as two characters and printf itself turns them into a newline.
    // It repeats the format for each argument, so every argument ends up on its own line.
    std::vector<std::string> argv = {"/usr/bin/printf", "%s\\n"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const subprocess::Result result = subprocess::run(argv);
    EXPECT_EQ(result.exit_code, 0);
    std::string expected;
    for (const auto& a : arguments) expected += a + "\n";
    EXPECT_EQ(result.out, expected);
    // A shell would have run the substitution and left this file in the working folder.
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST(Subprocess, ExitCodesStreamsAndLimits)
{
    struct Case {
        const char* label;
        std::vector<std::string> argv;
        subprocess::Options options;
        int exit_code;
        std::string err;
        bool timed_out;
        bool output_limited;
    };
    subprocess::Options quick;
    quick.timeout = std::chrono::milliseconds(200);
    subprocess::Options small;
    small.max_output_bytes = 1 << 20;
    // A killed program reports 128 plus the signal number, here 137 for SIGKILL. Both limits end
    // that way, so only the two flags tell them apart. The cat case ends only because its input is
    // at end of file at once.
    const Case cases[] = {
        {"error output and exit code", {"/bin/sh", "-c", "echo oops >&2; exit 3"}, {}, 3, "oops\n", false, false},
        {"stdin is empty", {"/bin/cat"}, {}, 0, "", false, false},
        {"a hung program is killed", {"/bin/sleep", "30"}, quick, 128 + 9, "", true, false},
        {"endless output is cut off", {"/usr/bin/yes"}, small, 128 + 9, "", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const subprocess::Result result = subprocess::run(c.argv, c.options);
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.timed_out, c.timed_out);
        EXPECT_EQ(result.output_limited, c.output_limited);
    }
}

TEST(Subprocess, UnstartableProgramsThrow)
{
    QTemporaryDir dir;
    EXPECT_THROW(subprocess::run({dir.filePath("missing").toStdString()}), std::system_error);
    // A folder exists but cannot be executed.
    EXPECT_THROW(subprocess::run({dir.path().toStdString()}), std::system_error);
    EXPECT_THROW(subprocess::run({}), std::invalid_argument);
    // Arguments are passed as C strings, so the program would see only "a"; the call is refused
    // instead.
    EXPECT_THROW(subprocess::run({"/bin/echo", std::string("a\0b", 3)}), std::invalid_argument);
}

TEST(Subprocess, SearchPathTakesOnlyExecutableFiles)
{
    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    fs::create_directories(root / "folder" / "tool");       // a folder of that name
    fs::create_directories(root / "plain");
    std::ofstream(root / "plain" / "tool") << "not executable";
    fs::create_directories(root / "good");
    std::ofstream(root / "good" / "tool") << "#!/bin/sh\n";
    fs::permissions(root / "good" / "tool", fs::perms::owner_all);
    // The wrong candidates come first, with an empty entry between them, so the search must pass
    // over all of these to reach the good one.
    const std::string path = (root / "folder").string() + "::" + (root / "plain").string() + ":" + (root / "good").string();
    EXPECT_EQ(subprocess::find_on_search_path("tool", path), (root / "good" / "tool").string());
    EXPECT_EQ(subprocess::find_on_search_path("tool", (root / "plain").string()), std::nullopt);
    EXPECT_EQ(subprocess::find_on_search_path("tool", ""), std::nullopt);
}

}  // namespace
