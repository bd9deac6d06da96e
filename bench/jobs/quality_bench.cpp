// Quality scan of a six-minute 44.1 kHz stereo file. Goal: at most 0.5 s per scan on one
// core and a peak resident size under 150 MB with two scans at once.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/subprocess.h"
#include "scan/quality.h"

namespace {

constexpr int RATE = 44100;
constexpr int CHANNELS = 2;
constexpr long SECONDS = 360;

// Stereo white noise of `seconds` at RATE, 16-bit WAVE.
void write_noise(const std::string& path, long seconds, unsigned seed)
{
    SF_INFO info{};
    info.samplerate = RATE;
    info.channels = CHANNELS;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    std::vector<float> block(RATE * CHANNELS);
    for (long s = 0; s < seconds; ++s) {
        for (float& x : block) x = uniform(generator);
        sf_writef_float(file, block.data(), RATE);
    }
    sf_close(file);
}

const std::string& six_minute_file()
{
    static QTemporaryDir dir;
    static const std::string path = [] {
        std::string p = dir.filePath("six_minutes.wav").toStdString();
        write_noise(p, SECONDS, 1);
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

// ---- The fallback decoder against libsndfile on the same audio ----------------------
//
// Three minutes of stereo noise as FLAC (read by libsndfile) and as AAC in MP4 (read through
// the FFmpeg executable). Goal: one decoder start per M4A scan and an M4A scan at most twice
// the time of the FLAC scan. The decoder starts are counted by a stand-in first on PATH that
// notes each start and hands over to the real decoder.

constexpr long CONTAINER_SECONDS = 180;

struct ContainerFiles {
    QTemporaryDir dir;
    std::string flac;
    std::string m4a;
    std::string starts;  // one line per decoder start
    bool ready = false;
};

bool run_ffmpeg(const std::string& ffmpeg, const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv{ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return subprocess::run(argv).exit_code == 0;
}

ContainerFiles& container_files()
{
    static ContainerFiles files = [] {
        ContainerFiles made;
        const std::optional<std::string> ffmpeg =
            subprocess::find_on_search_path("ffmpeg", subprocess::process_search_path());
        if (!ffmpeg) return made;
        const std::string wav = made.dir.filePath("noise.wav").toStdString();
        write_noise(wav, CONTAINER_SECONDS, 2);
        made.flac = made.dir.filePath("noise.flac").toStdString();
        made.m4a = made.dir.filePath("noise.m4a").toStdString();
        if (!run_ffmpeg(*ffmpeg, {"-i", wav, "-c:a", "flac", made.flac})) return made;
        if (!run_ffmpeg(*ffmpeg, {"-i", wav, "-c:a", "aac", "-b:a", "256k", made.m4a})) return made;
        // The stand-in decoder, alone on a folder put first on PATH.
        const QString bin = made.dir.filePath("bin");
        QDir().mkpath(bin);
        made.starts = made.dir.filePath("starts").toStdString();
        QFile stand_in(bin + "/ffmpeg");
        if (!stand_in.open(QIODevice::WriteOnly)) return made;
        stand_in.write(("#!/bin/sh\necho >> '" + made.starts + "'\nexec '" + *ffmpeg + "' \"$@\"\n").c_str());
        stand_in.close();
        stand_in.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        ::setenv("PATH", (bin.toStdString() + ":" + subprocess::process_search_path()).c_str(), 1);
        made.ready = true;
        return made;
    }();
    return files;
}

long decoder_starts(const ContainerFiles& files)
{
    QFile starts(QString::fromStdString(files.starts));
    if (!starts.open(QIODevice::ReadOnly)) return 0;
    return starts.readAll().count('\n');
}

void scan_container(benchmark::State& state, const std::string ContainerFiles::*which)
{
    ContainerFiles& files = container_files();
    if (!files.ready) {
        state.SkipWithError("no FFmpeg to make the files");
        return;
    }
    const long before = decoder_starts(files);
    for (auto _ : state) benchmark::DoNotOptimize(quality::analyze_spectral_bandwidth(files.*which));
    state.counters["decoder_starts_per_scan"] =
        static_cast<double>(decoder_starts(files) - before) / static_cast<double>(state.iterations());
}

void BM_QualityScanFlacThreeMinutes(benchmark::State& state)
{
    scan_container(state, &ContainerFiles::flac);
}
BENCHMARK(BM_QualityScanFlacThreeMinutes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QualityScanM4aThreeMinutes(benchmark::State& state)
{
    scan_container(state, &ContainerFiles::m4a);
}
BENCHMARK(BM_QualityScanM4aThreeMinutes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
