// The key analysis's feature pass on the six-minute benchmark track: harmonic separation
// (hop 640, kernel 23, and the denser hop 512, kernel 31), the tuning estimate, the 252-bin
// constant-Q transform at hop 2048 with its chroma and CENS chroma, and the chroma of the
// 4096-point power spectrogram.

#include <benchmark/benchmark.h>

#include "bench_signal.h"
#include "dsp/chroma.h"
#include "dsp/cqt.h"
#include "dsp/hpss.h"
#include "dsp/stft.h"
#include "dsp/tuning.h"

namespace {

constexpr double kSr = bench_signal::kRate;

const dsp::ChromaCqtParams kKeyChroma{.hop_length = 2048, .n_octaves = 7, .bins_per_octave = 36};

// The harmonic part, separated once for the benchmarks that start from it.
const std::vector<float>& harmonic_track() {
    static const std::vector<float> h =
        dsp::harmonic(bench_signal::track(), {.kernel_size = 23, .margin = 3.0, .hop_length = 640});
    return h;
}

void BM_Harmonic640K23(benchmark::State& state) {
    const std::vector<float>& y = bench_signal::track();
    for (auto _ : state) {
        std::vector<float> h = dsp::harmonic(y, {.kernel_size = 23, .margin = 3.0, .hop_length = 640});
        benchmark::DoNotOptimize(h.data());
    }
    bench_signal::report(state);
}
BENCHMARK(BM_Harmonic640K23)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Harmonic512K31(benchmark::State& state) {
    const std::vector<float>& y = bench_signal::track();
    for (auto _ : state) {
        std::vector<float> h = dsp::harmonic(y, {.kernel_size = 31, .margin = 3.0, .hop_length = 512});
        benchmark::DoNotOptimize(h.data());
    }
    bench_signal::report(state);
}
BENCHMARK(BM_Harmonic512K31)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TuningFromSamples(benchmark::State& state) {
    const std::vector<float>& h = harmonic_track();
    for (auto _ : state) benchmark::DoNotOptimize(dsp::estimate_tuning(h, kSr, {.bins_per_octave = 36}));
    bench_signal::report(state);
}
BENCHMARK(BM_TuningFromSamples)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CqtWithTuning(benchmark::State& state) {
    const std::vector<float>& h = harmonic_track();
    for (auto _ : state) {
        // Tuning estimated from the signal, as the constant-Q chroma asks.
        dsp::Matrix c = dsp::cqt_magnitude(
            h, kSr, {.hop_length = 2048, .n_bins = 252, .bins_per_octave = 36, .tuning = std::nullopt});
        benchmark::DoNotOptimize(c.data.data());
    }
    bench_signal::report(state);
}
BENCHMARK(BM_CqtWithTuning)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CqtChromaAndCens(benchmark::State& state) {
    const std::vector<float>& h = harmonic_track();
    for (auto _ : state) {
        // One transform feeds both chromas.
        const dsp::Matrix c = dsp::cqt_magnitude(
            h, kSr, {.hop_length = 2048, .n_bins = 252, .bins_per_octave = 36, .tuning = std::nullopt});
        dsp::Matrix chroma = dsp::chroma_from_cqt(c, kKeyChroma);
        dsp::Matrix cens = dsp::chroma_cens_from_cqt(c, {.cqt = kKeyChroma});
        benchmark::DoNotOptimize(chroma.data.data());
        benchmark::DoNotOptimize(cens.data.data());
    }
    bench_signal::report(state);
}
BENCHMARK(BM_CqtChromaAndCens)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StftChroma(benchmark::State& state) {
    const std::vector<float>& h = harmonic_track();
    for (auto _ : state) {
        const dsp::Matrix s = dsp::stft_power(h, {.n_fft = 4096, .hop_length = 2048});
        dsp::Matrix chroma = dsp::chroma_stft(s, kSr);
        benchmark::DoNotOptimize(chroma.data.data());
    }
    bench_signal::report(state);
}
BENCHMARK(BM_StftChroma)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
