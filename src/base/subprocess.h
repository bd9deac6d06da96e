#pragma once
// Starting a helper program (the FFmpeg decoder) safely, and finding it.
//
// Arguments are byte strings passed as they are (file names on Linux are bytes, not
// text), as one argument vector: no shell is involved, so nothing in a file name can
// change what runs. The child's standard input is /dev/null and it inherits no other
// descriptor of ours (every pipe is close-on-exec), so helpers started at the same time
// on other threads never hold each other's pipes open.
//
// Reentrant; callable from any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace subprocess {

struct Options {
    // Kill the program and report timed_out when it runs longer than this; none waits
    // for as long as it takes.
    std::optional<std::chrono::milliseconds> timeout;
    // Kill the program and report output_limited when its standard output grows past
    // this many bytes; none keeps everything.
    std::optional<std::size_t> max_output_bytes;
    // Called after every read (of either stream) while standard output holds something, with
    // what is left of it (the consumer erases what it has taken) and all of standard error
    // so far, so that a long output
    // can be used as it arrives instead of held whole. Returning false kills the program:
    // the consumer has what it wanted. Must not throw. max_output_bytes then limits what
    // the consumer leaves in `out`.
    std::function<bool(std::string& out, const std::string& err)> consume_output;
};

struct Result {
    int exit_code = -1;      // the exit status, or 128 + signal when a signal ended it
    std::string out;         // everything written to standard output
    std::string err;         // everything written to standard error
    bool timed_out = false;  // killed after Options::timeout
    bool output_limited = false;  // killed after Options::max_output_bytes
};

// Runs argv[0] (a path; no search) with argv and waits for it, collecting both output
// streams. Throws std::system_error when the program cannot be started (missing, a
// folder, not executable) or waiting for it fails, std::invalid_argument for an empty
// argv or an argument holding a NUL byte.
Result run(const std::vector<std::string>& argv, const Options& options = {});

// What the program wrote to standard error, without the white space around it: the
// reason a failed decoder gives, as the user is shown it.
std::string error_text(const Result& result);

// Whether `path` is a regular file (links followed) that this process may execute; a
// folder or device of that name is not.
bool is_executable_file(const std::string& path);

// First executable file named `name` in the folders of `search_path` (":"-separated,
// as PATH), as an absolute path. Empty entries are skipped: they would mean the current
// folder, and whatever folder the program was started in must not supply it.
std::optional<std::string> find_on_search_path(const std::string& name, const std::string& search_path);

// The search path of this process: PATH, or the C library's default when it is unset.
std::string process_search_path();

// The running executable's own file, links resolved; none when the system cannot say.
std::optional<std::string> executable_file();

}  // namespace subprocess
