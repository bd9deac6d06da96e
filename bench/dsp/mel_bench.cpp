// Mel power spectrogram at hop 256, its dB conversion and both onset envelopes (hop 256 and
// every second frame at hop 512), as the tempo analysis computes them.

#include <benchmark/benchmark.h>

#include "bench_signal.h"
#include "dsp/convert.h"
#include "dsp/mel.h"
#include "dsp/onset.h"

namespace {

// Times the mel and onset chain whole, then the mel spectrogram and the onset envelopes apart,
// with the same parameters throughout. In the whole chain both envelopes read one dB matrix, so
// the spectrogram is computed once per iteration. The dB conversion is timed only there, as the
// separate mel run stops at power values and the onset run converts before its loop.
void BM_MelAndOnset(benchmark::State& state)
{
    const std::vector<float>& y = bench_signal::track();
    bench_signal::start(state);
    for (auto _ : state) {
        const dsp::Matrix db =
            dsp::power_to_db(dsp::mel_spectrogram(y, bench_signal::kRate, {.n_fft = 2048, .hop_length = 256}));
        std::vector<float> tempo_onset =
            dsp::onset_strength(db, {.hop_length = 256, .aggregate = dsp::OnsetAggregate::Median});
        // hop_length must agree with frame_step: taking every second frame of a matrix made at hop
        // 256 gives 2 * 256 = 512 samples between frames.
        std::vector<float> energy_onset = dsp::onset_strength(
            db, {.hop_length = 512, .aggregate = dsp::OnsetAggregate::Median, .frame_step = 2});
        benchmark::DoNotOptimize(tempo_onset.data());
        benchmark::DoNotOptimize(energy_onset.data());
    }
    bench_signal::report(state);
}
BENCHMARK(BM_MelAndOnset)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MelSpectrogramOnly(benchmark::State& state)
{
    const std::vector<float>& y = bench_signal::track();
    bench_signal::start(state);
    for (auto _ : state) {
        dsp::Matrix mel = dsp::mel_spectrogram(y, bench_signal::kRate, {.n_fft = 2048, .hop_length = 256});
        benchmark::DoNotOptimize(mel.data.data());
    }
    bench_signal::report(state);
}
BENCHMARK(BM_MelSpectrogramOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OnsetStrengthOnly(benchmark::State& state)
{
    // Static, so repeated calls reuse one matrix, and built before the loop, so its cost stays out
    // of the onset timing.
    static const dsp::Matrix db = dsp::power_to_db(
        dsp::mel_spectrogram(bench_signal::track(), bench_signal::kRate, {.n_fft = 2048, .hop_length = 256}));
    bench_signal::start(state);
    for (auto _ : state) {
        std::vector<float> tempo_onset =
            dsp::onset_strength(db, {.hop_length = 256, .aggregate = dsp::OnsetAggregate::Median});
        std::vector<float> energy_onset = dsp::onset_strength(
            db, {.hop_length = 512, .aggregate = dsp::OnsetAggregate::Median, .frame_step = 2});
        benchmark::DoNotOptimize(tempo_onset.data());
        benchmark::DoNotOptimize(energy_onset.data());
    }
    bench_signal::report(state);
}
BENCHMARK(BM_OnsetStrengthOnly)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
