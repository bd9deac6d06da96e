// Mel power spectrogram at hop 256, its dB conversion and both onset envelopes (hop 256 and
// every second frame at hop 512), as the tempo analysis computes them.

#include <benchmark/benchmark.h>

#include "bench_signal.h"
#include "dsp/convert.h"
#include "dsp/mel.h"
#include "dsp/onset.h"

namespace {

void BM_MelAndOnset(benchmark::State& state)
{
    const std::vector<float>& y = bench_signal::track();
    for (auto _ : state) {
        const dsp::Matrix db =
            dsp::power_to_db(dsp::mel_spectrogram(y, bench_signal::kRate, {.n_fft = 2048, .hop_length = 256}));
        std::vector<float> tempo_onset =
            dsp::onset_strength(db, {.hop_length = 256, .aggregate = dsp::OnsetAggregate::Median});
        dsp::Matrix half(db.rows, (db.cols + 1) / 2);
        for (std::size_t r = 0; r < db.rows; ++r)
            for (std::size_t c = 0; c < half.cols; ++c) half(r, c) = db(r, 2 * c);
        std::vector<float> energy_onset =
            dsp::onset_strength(half, {.hop_length = 512, .aggregate = dsp::OnsetAggregate::Median});
        benchmark::DoNotOptimize(tempo_onset.data());
        benchmark::DoNotOptimize(energy_onset.data());
    }
    bench_signal::report(state);
}
BENCHMARK(BM_MelAndOnset)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MelSpectrogramOnly(benchmark::State& state)
{
    const std::vector<float>& y = bench_signal::track();
    for (auto _ : state) {
        dsp::Matrix mel = dsp::mel_spectrogram(y, bench_signal::kRate, {.n_fft = 2048, .hop_length = 256});
        benchmark::DoNotOptimize(mel.data.data());
    }
    bench_signal::report(state);
}
BENCHMARK(BM_MelSpectrogramOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
