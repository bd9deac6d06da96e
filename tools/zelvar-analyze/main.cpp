// zelvar-analyze: analyses audio files and folders from the command line, one JSON line
// per file and a summary line, several files at once; optionally measures the audio
// quality of each file too, or only that.
//
//   zelvar-analyze [--jobs N] [--diagnostics] [--quality | --quality-only] FILE_OR_FOLDER...

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/ordered.h"
#include "records/models.h"
#include "tool_lines.h"
#include "tool_paths.h"

namespace {

// Turns a command line into a list of audio files, has a pool of threads work through them, and
// prints one JSON line per file followed by a summary object. parse() fills an Options or stops
// the run before any file is touched, and main() then expands the inputs into a fixed list.
// Workers draw indexes from a shared atomic counter and store each result in the slot of that
// index, under one mutex. The main thread waits for the slots in order, so output follows the list
// whichever file finishes first. JSON goes to stdout and complaints go to stderr, so stdout can be
// piped into another program.
struct Options {
    // 0 means that no --jobs was given; parse() replaces it with the machine's default before
    // returning.
    int jobs = 0;
    zelvar_analyze::LineOptions line;
    std::vector<std::string> inputs;
};

// The default job count and the quality limit are put in from the values the program uses, so the
// help text follows them when they change. The caller picks the stream: stdout for --help, stderr
// for a bad command line.
void usage(std::ostream& out)
{
    out << "usage: zelvar-analyze [--jobs N] [--diagnostics] [--quality | --quality-only] FILE_OR_FOLDER...\n"
           "  --jobs N        work on N files at once (default: "
        << zelvar_analyze::default_jobs(std::thread::hardware_concurrency())
        << ")\n"
           "  --diagnostics   add the detailed analysis account to each line\n"
           "  --quality       also measure each file's audio quality: how far up its spectrum\n"
           "                  reaches, codec, bitrate, sample rate; the summary counts low\n"
           "                  and good files\n"
           "  --quality-only  measure the audio quality alone, without tempo, key and energy,\n"
           "                  to screen a folder for transcodes quickly\n"
           "\n"
           "Folders are searched for audio files recursively; a file named here is taken\n"
           "whatever its suffix, and one of a type the program does not read fails as\n"
           "\"unsupported file type\". Each file gives one JSON line, in\n"
           "input order, then a summary line follows. With a quality option a line also holds\n"
           "codec, bitrate_kbps, sample_rate, spectral_cutoff_hz, cutoff_confidence,\n"
           "quality_reason, low_quality and quality_status (\"low\" below "
        << static_cast<int>(models::LOW_QUALITY_CUTOFF_HZ)
        << " Hz, \"good\" at or\n"
           "above it, \"unknown\" when no band could be measured).\n"
           "Exit status: 0 when every file was done, 1 when a file failed or was not found,\n"
           "2 for a bad command line.\n";
}

// Parses the command line; returns nullopt after printing why it cannot be used.
std::optional<Options> parse(int argc, char** argv)
{
    Options o;
    bool only_paths = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Only the first "--" is swallowed. After it every argument is an input, so a file named
        // "--quality" can still be given.
        if (!only_paths && a == "--") {
            only_paths = true;
        } else if (!only_paths && (a == "-h" || a == "--help")) {
            usage(std::cout);
            std::exit(0);
        } else if (!only_paths && a == "--diagnostics") {
            o.line.diagnostics = true;
        } else if (!only_paths && a == "--quality") {
            o.line.quality = true;
        } else if (!only_paths && a == "--quality-only") {
            o.line.quality = true;
            // No later option turns the analysis back on, so --quality-only wins over --quality in
            // either order.
            o.line.analysis = false;
        } else if (!only_paths && (a == "--jobs" || a == "-j" || a.rfind("--jobs=", 0) == 0)) {
            std::string value;
            if (a.rfind("--jobs=", 0) == 0) {
                // Skips the seven characters of "--jobs=", so "--jobs=4" leaves "4".
                value = a.substr(7);
            } else if (i + 1 < argc) {
                // Takes the next argument whatever it looks like and moves past it: "--jobs
                // --quality" hands "--quality" to parse_jobs.
                value = argv[++i];
            }
            const std::optional<int> n = zelvar_analyze::parse_jobs(value);
            if (!n) {
                std::cerr << "zelvar-analyze: --jobs needs a whole number from 1 to "
                          << zelvar_analyze::MAX_JOBS << ", got \"" << value << "\"\n";
                return std::nullopt;
            }
            o.jobs = *n;
        } else if (!only_paths && a.size() > 1 && a[0] == '-') {
            // A lone "-" does not get here, because of the size test, and counts as an input.
            std::cerr << "zelvar-analyze: unknown option " << a << "\n";
            usage(std::cerr);
            return std::nullopt;
        } else {
            o.inputs.push_back(a);
        }
    }
    if (o.inputs.empty()) {
        usage(std::cerr);
        return std::nullopt;
    }
    // Checked after the loop, so the clash is found whichever of the two options came first.
    if (o.line.diagnostics && !o.line.analysis) {
        std::cerr << "zelvar-analyze: --diagnostics describes the analysis, which --quality-only leaves out\n";
        return std::nullopt;
    }
    if (o.jobs == 0) o.jobs = zelvar_analyze::default_jobs(std::thread::hardware_concurrency());
    return o;
}

std::string dump(const ordered::OrderedJson& j)
{
    // Paths need not be valid UTF-8; replace bad bytes instead of failing the line.
    return j.dump(-1, ' ', false, ordered::OrderedJson::error_handler_t::replace);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::optional<Options> options = parse(argc, argv);
    if (!options) return 2;

    std::vector<std::string> missing;
    const std::vector<std::string> files = zelvar_analyze::expand_inputs(options->inputs, missing);
    // A missing input does not stop the others; it is counted in the summary and makes the exit
    // status 1.
    for (const std::string& m : missing) std::cerr << "zelvar-analyze: not found: " << m << "\n";

    const auto started = std::chrono::steady_clock::now();
    const std::size_t n = files.size();
    // Sized once before the threads start and never resized, so a slot stays in place while
    // workers fill others.
    std::vector<std::optional<ordered::OrderedJson>> lines(n);
    std::mutex mutex;
    std::condition_variable ready;
    std::atomic<std::size_t> next{0};
    // No more threads than files: 8 jobs for 3 files start 3. With no files one worker starts and
    // finishes at once.
    const int workers = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(options->jobs), std::max<std::size_t>(n, 1)));
    std::vector<std::thread> pool;
    for (int w = 0; w < workers; ++w) {
        pool.emplace_back([&] {
            // The atomic increment gives each index to one worker only; a worker stops when it
            // draws an index of n or more.
            for (std::size_t i = next++; i < n; i = next++) {
                // Runs outside the lock, so files are worked on in parallel and only the storing
                // is serialised.
                ordered::OrderedJson line = zelvar_analyze::file_line(files[i], options->line);
                std::lock_guard lock(mutex);
                lines[i] = std::move(line);
                ready.notify_all();
            }
        });
    }
    // Lines come out in input order as soon as each one and all before it are done.
    zelvar_analyze::Tally tally;
    for (std::size_t i = 0; i < n; ++i) {
        std::unique_lock lock(mutex);
        // The condition is tested under the mutex before sleeping, so a line stored earlier is not
        // missed.
        ready.wait(lock, [&] { return lines[i].has_value(); });
        const ordered::OrderedJson line = std::move(*lines[i]);
        // Empties the slot, so lines already taken do not pile up over a long run.
        lines[i].reset();
        // Released before printing, so slow output does not keep workers from storing results.
        lock.unlock();
        tally.add(line);
        std::cout << dump(line) << "\n" << std::flush;
    }
    for (std::thread& t : pool) t.join();

    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ordered::OrderedJson summary = ordered::OrderedJson::object();
    summary["summary"] = true;
    summary["files"] = n;
    // Missing inputs are not part of n: 5 files with 1 failure and 1 missing input give files 5,
    // analysed 4, failed 1, not_found 1.
    summary["analysed"] = n - tally.failed;
    summary["failed"] = tally.failed;
    summary["not_found"] = missing.size();
    if (options->line.quality) {
        summary["quality_low"] = tally.quality_low;
        summary["quality_good"] = tally.quality_good;
        summary["quality_unknown"] = tally.quality_unknown;
    }
    summary["jobs"] = workers;
    // Rounds to milliseconds: 1.23456 becomes 1235 / 1000 = 1.235.
    summary["total_seconds"] = std::round(total * 1000.0) / 1000.0;
    std::cout << dump(summary) << "\n" << std::flush;
    return (tally.failed == 0 && missing.empty()) ? 0 : 1;
}
