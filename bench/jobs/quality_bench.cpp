// Quality scan of a six-minute 44.1 kHz stereo file. Goal: at most 0.5 s per scan on one
// core and a peak resident size under 150 MB with two scans at once.
#include <random>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <QTemporaryDir>

#include "scan/quality.h"

namespace {

constexpr int RATE = 44100;
constexpr int CHANNELS = 2;
constexpr long SECONDS = 360;

const std::string& six_minute_file()
{
    static QTemporaryDir dir;
    static const std::string path = [] {
        std::string p = dir.filePath("six_minutes.wav").toStdString();
        SF_INFO info{};
        info.samplerate = RATE;
        info.channels = CHANNELS;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open(p.c_str(), SFM_WRITE, &info);
        std::mt19937 generator(1);
        std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
        std::vector<float> block(RATE * CHANNELS);
        for (long s = 0; s < SECONDS; ++s) {
            for (float& x : block) x = uniform(generator);
            sf_writef_float(file, block.data(), RATE);
        }
        sf_close(file);
        return p;
    }();
    return path;
}

double peak_resident_mb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void BM_QualityScanSixMinutes(benchmark::State& state)
{
    const std::string& path = six_minute_file();
    for (auto _ : state) benchmark::DoNotOptimize(quality::analyze_spectral_bandwidth(path));
    state.counters["peak_rss_mb"] = peak_resident_mb();
}
BENCHMARK(BM_QualityScanSixMinutes)->Unit(benchmark::kMillisecond);

void BM_TwoQualityScansAtOnce(benchmark::State& state)
{
    const std::string& path = six_minute_file();
    for (auto _ : state) {
        std::thread other([&] { benchmark::DoNotOptimize(quality::analyze_spectral_bandwidth(path)); });
        benchmark::DoNotOptimize(quality::analyze_spectral_bandwidth(path));
        other.join();
    }
    state.counters["peak_rss_mb"] = peak_resident_mb();
}
BENCHMARK(BM_TwoQualityScansAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
