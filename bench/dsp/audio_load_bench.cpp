// Loading: decoding a six-minute 44.1 kHz stereo 16-bit WAV and resampling it to 22050 Hz mono.

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench_signal.h"
#include "dsp/audio_load.h"

namespace {

// Writes the benchmark track at 44.1 kHz stereo once; removed at process exit.
class TrackFile {
public:
    TrackFile()
    {
        path_ = (std::filesystem::temp_directory_path() / ("zelvar_dsp_bench_" + std::to_string(getpid()) + ".wav")).string();
        const std::vector<float> mono = bench_signal::make(44100, bench_signal::kSeconds);
        std::vector<float> stereo(mono.size() * 2);
        for (std::size_t i = 0; i < mono.size(); ++i) {
            stereo[2 * i] = mono[i];
            stereo[2 * i + 1] = 0.8f * mono[i];
        }
        SF_INFO info{};
        info.channels = 2;
        info.samplerate = 44100;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(path_.c_str(), SFM_WRITE, &info);
        if (f) {
            sf_writef_float(f, stereo.data(), static_cast<sf_count_t>(mono.size()));
            sf_close(f);
        }
    }
    ~TrackFile() { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

const TrackFile& track_file()
{
    static const TrackFile file;
    return file;
}

void BM_LoadAndResample(benchmark::State& state)
{
    const std::string& path = track_file().path();
    for (auto _ : state) {
        dsp::AudioBuffer audio = dsp::load_audio(path, {.target_rate = 22050, .duration = 360.0});
        benchmark::DoNotOptimize(audio.samples.data());
    }
    bench_signal::report(state);
}
BENCHMARK(BM_LoadAndResample)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Resample44100To22050(benchmark::State& state)
{
    const std::vector<float> y = bench_signal::make(44100, bench_signal::kSeconds);
    for (auto _ : state) {
        std::vector<float> out = dsp::resample(y, 44100, 22050);
        benchmark::DoNotOptimize(out.data());
    }
    bench_signal::report(state);
}
BENCHMARK(BM_Resample44100To22050)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
