// Beat tracking over the hop-256 onset envelope of the track: at a fixed tempo, and with the
// tracker's own tempogram estimate; plus onset peak picking at hop 512.

#include <benchmark/benchmark.h>

#include "bench_signal.h"
#include "dsp/beat.h"
#include "dsp/convert.h"
#include "dsp/mel.h"
#include "dsp/onset.h"

namespace {

const std::vector<float>& envelope(int hop)
{
    // The hop goes into both the Mel transform and the onset call, so the two can't disagree.
    static const auto make = [](int h) {
        const dsp::Matrix db = dsp::power_to_db(
            dsp::mel_spectrogram(bench_signal::track(), bench_signal::kRate, {.n_fft = 2048, .hop_length = h}));
        return dsp::onset_strength(db, {.hop_length = h, .aggregate = dsp::OnsetAggregate::Median});
    };
    // Both envelopes are built on the first call, whichever hop is asked for, and are kept until
    // the process exits, so the returned references stay valid.
    static const std::vector<float> e256 = make(256);
    static const std::vector<float> e512 = make(512);
    // Any hop other than 256 gets the 512 envelope; a new hop needs its own static.
    return hop == 256 ? e256 : e512;
}

void BM_BeatTrackFixedTempo(benchmark::State& state)
{
    const std::vector<float>& env = envelope(256);
    bench_signal::start(state);
    for (auto _ : state) {
        // At 128 BPM a beat spans 60 * 22050 / (128 * 256), or about 40.4 envelope frames.
        dsp::BeatTrackResult r = dsp::beat_track(env, {.hop_length = 256, .bpm = 128.0, .trim = false});
        benchmark::DoNotOptimize(r.beats.data());
    }
    bench_signal::report(state);
}
BENCHMARK(BM_BeatTrackFixedTempo)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BeatTrackOwnTempo(benchmark::State& state)
{
    const std::vector<float>& env = envelope(256);
    bench_signal::start(state);
    for (auto _ : state) {
        // With no bpm given, the tracker estimates the tempo first; the other settings match
        // BM_BeatTrackFixedTempo, so the difference in time is the cost of that estimate.
        dsp::BeatTrackResult r = dsp::beat_track(env, {.hop_length = 256, .trim = false});
        benchmark::DoNotOptimize(r.beats.data());
    }
    bench_signal::report(state);
}
BENCHMARK(BM_BeatTrackOwnTempo)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OnsetDetect(benchmark::State& state)
{
    const std::vector<float>& env = envelope(512);
    bench_signal::start(state);
    for (auto _ : state) {
        std::vector<std::int64_t> peaks = dsp::onset_detect(env);
        benchmark::DoNotOptimize(peaks.data());
    }
    bench_signal::report(state);
}
BENCHMARK(BM_OnsetDetect)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
