// Whole-analysis speed and memory on a synthetic six-minute 44.1 kHz stereo track, the
// throughput of several analyses at once, and the CPU time per analysed minute.

#include <atomic>
#include <barrier>
#include <cmath>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <QDir>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include "analysis/analyzer.h"

namespace {

constexpr int RATE = 44100;

// A chord progression (i-iv-V-i in A minor, 4 beats per chord at 124 BPM) with a bass
// line, clicks on the beats and a little noise, written second by second.
void write_track(const std::string& path, double seconds, unsigned seed)
{
    SF_INFO info{};
    info.samplerate = RATE;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) return;
    const int roots[] = {57, 62, 64, 57};
    const bool minor[] = {true, true, false, true};
    const double beat = 60.0 / 124.0;
    std::vector<double> frame(2 * RATE);
    unsigned state = seed;
    const auto total = static_cast<std::size_t>(seconds * RATE);
    for (std::size_t first = 0; first < total; first += RATE) {
        const std::size_t count = std::min<std::size_t>(RATE, total - first);
        for (std::size_t i = 0; i < count; ++i) {
            const double t = static_cast<double>(first + i) / RATE;
            const int chord = static_cast<int>(t / (4 * beat)) % 4;
            const int r = roots[chord];
            double v = 0.0;
            for (const auto& [semi, amp] : {std::pair{0, 0.2}, std::pair{minor[chord] ? 3 : 4, 0.15}, std::pair{7, 0.12}, std::pair{-24, 0.22}}) {
                v += amp * std::sin(2 * std::numbers::pi * 440.0 * std::pow(2.0, (r + semi - 69) / 12.0) * t);
            }
            const double since_beat = std::fmod(t, beat);
            v += 0.3 * std::exp(-since_beat * 60.0) * std::sin(2 * std::numbers::pi * 1500.0 * since_beat);
            state = state * 1664525u + 1013904223u;
            v += 0.02 * (static_cast<double>(state >> 8) / 16777216.0 - 0.5);
            frame[2 * i] = frame[2 * i + 1] = std::clamp(v, -1.0, 1.0);
        }
        sf_writef_double(f, frame.data(), static_cast<sf_count_t>(count));
    }
    sf_close(f);
}

// `count` tracks of `seconds` each in `dir`, named `stem`0, `stem`1 … with seeds from `first_seed` on.
std::vector<std::string> write_tracks(const QTemporaryDir& dir, const char* stem, int count, double seconds,
                                      unsigned first_seed)
{
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        paths.push_back(QDir(dir.path()).filePath(QString("%1%2.wav").arg(stem).arg(i)).toStdString());
        write_track(paths.back(), seconds, first_seed + static_cast<unsigned>(i));
    }
    return paths;
}

double peak_rss_mb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_AnalyzeSixMinuteTrack(benchmark::State& state)
{
    QTemporaryDir dir;
    const std::string path = QDir(dir.path()).filePath("six_minutes.wav").toStdString();
    write_track(path, 360.0, 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(analyzer::analyze_file(path));
    }
    state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_AnalyzeSixMinuteTrack)->Unit(benchmark::kMillisecond)->Iterations(3);

// Several three-minute tracks analysed at once, one thread per track (as the tool does).
void BM_AnalyzeInParallel(benchmark::State& state)
{
    const int jobs = static_cast<int>(state.range(0));
    QTemporaryDir dir;
    const std::vector<std::string> paths = write_tracks(dir, "t", jobs, 180.0, 7);
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (const std::string& p : paths) threads.emplace_back([&p] { benchmark::DoNotOptimize(analyzer::analyze_file(p)); });
        for (std::thread& t : threads) t.join();
    }
    state.counters["tracks_per_s"] =
        benchmark::Counter(static_cast<double>(jobs) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_AnalyzeInParallel)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

double process_cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU time (user and system, all threads) per analysed minute and the peak resident memory:
// `jobs` six-minute stereo tracks analysed at once, one thread each, as the analysis pool
// runs them; 1 job and the pool's largest size (half the processors, at most 6). The peak is
// the process's high-water mark, so each size is read in a process of its own
// (--benchmark_filter=AnalysisCpuPerMinute/1, .../6).
void BM_AnalysisCpuPerMinute(benchmark::State& state)
{
    const int jobs = static_cast<int>(state.range(0));
    constexpr double TRACK_SECONDS = 360.0;
    QTemporaryDir dir;
    const std::vector<std::string> paths = write_tracks(dir, "six_minutes_", jobs, TRACK_SECONDS, 1);
    double cpu = 0.0;
    for (auto _ : state) {
        const double before = process_cpu_seconds();
        std::vector<std::thread> threads;
        for (const std::string& p : paths) threads.emplace_back([&p] { benchmark::DoNotOptimize(analyzer::analyze_file(p)); });
        for (std::thread& t : threads) t.join();
        cpu += process_cpu_seconds() - before;
    }
    const double minutes = static_cast<double>(jobs) * TRACK_SECONDS / 60.0 * static_cast<double>(state.iterations());
    state.counters["cpu_s_per_analysed_min"] = cpu / minutes;
    state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_AnalysisCpuPerMinute)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same on workers that stay from one track to the next, as the analysis pool's threads and
// the command-line tool's do: each iteration, every worker analyses its six-minute track again
// (so buffers a worker keeps between tracks are reused). Read each size in its own process too.
void BM_AnalysisCpuPerMinuteOnKeptWorkers(benchmark::State& state)
{
    const int jobs = static_cast<int>(state.range(0));
    constexpr double TRACK_SECONDS = 360.0;
    QTemporaryDir dir;
    const std::vector<std::string> paths = write_tracks(dir, "six_minutes_", jobs, TRACK_SECONDS, 1);
    std::barrier start(jobs + 1);
    std::barrier finished(jobs + 1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (const std::string& p : paths) {
        workers.emplace_back([&, &p = p] {
            for (;;) {
                start.arrive_and_wait();
                if (stop) return;
                benchmark::DoNotOptimize(analyzer::analyze_file(p));
                finished.arrive_and_wait();
            }
        });
    }
    double cpu = 0.0;
    for (auto _ : state) {
        const double before = process_cpu_seconds();
        start.arrive_and_wait();
        finished.arrive_and_wait();
        cpu += process_cpu_seconds() - before;
    }
    stop = true;
    start.arrive_and_wait();
    for (std::thread& t : workers) t.join();
    const double minutes = static_cast<double>(jobs) * TRACK_SECONDS / 60.0 * static_cast<double>(state.iterations());
    state.counters["cpu_s_per_analysed_min"] = cpu / minutes;
    state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_AnalysisCpuPerMinuteOnKeptWorkers)
    ->Arg(1)
    ->Arg(6)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
