// The energy features: magnitude STFT 2048/512, frame RMS, spectral centroid, bandwidth and
// flatness, and frame RMS 4096/2048.

#include <benchmark/benchmark.h>

#include "bench_signal.h"
#include "dsp/convert.h"
#include "dsp/features.h"
#include "dsp/stft.h"

namespace {

// Times the spectral and RMS features as one pass over a track, then the magnitude STFT by itself
// with the same settings, so the transform's share of the pass can be read from the two results.
// Within a pass one magnitude matrix feeds centroid, bandwidth and flatness, while both RMS series
// come straight from the samples. The track is fetched before the timed loop.
void BM_EnergyFeatures(benchmark::State& state)
{
    const std::vector<float>& y = bench_signal::track();
    bench_signal::start(state);
    for (auto _ : state) {
        const dsp::Matrix mag = dsp::stft_magnitude(y, {.n_fft = 2048, .hop_length = 512});
        std::vector<float> rms = dsp::rms(y);
        std::vector<float> rms_db = dsp::amplitude_to_db(rms);
        std::vector<double> centroid = dsp::spectral_centroid(mag, bench_signal::kRate);
        std::vector<double> bandwidth = dsp::spectral_bandwidth(mag, bench_signal::kRate);
        std::vector<float> flatness = dsp::spectral_flatness(mag);
        std::vector<float> rms_long = dsp::rms(y, {.frame_length = 4096, .hop_length = 2048});
        // rms itself needs no such line: rms_db is computed from it and keeps that work
        // observable.
        benchmark::DoNotOptimize(rms_db.data());
        benchmark::DoNotOptimize(centroid.data());
        benchmark::DoNotOptimize(bandwidth.data());
        benchmark::DoNotOptimize(flatness.data());
        benchmark::DoNotOptimize(rms_long.data());
    }
    bench_signal::report(state);
}
// A fixed count replaces the library's own search for an iteration count.
BENCHMARK(BM_EnergyFeatures)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StftMagnitude2048_512(benchmark::State& state)
{
    const std::vector<float>& y = bench_signal::track();
    bench_signal::start(state);
    for (auto _ : state) {
        dsp::Matrix mag = dsp::stft_magnitude(y, {.n_fft = 2048, .hop_length = 512});
        benchmark::DoNotOptimize(mag.data.data());
    }
    bench_signal::report(state);
}
BENCHMARK(BM_StftMagnitude2048_512)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
