// Tempo and energy stages on a generated six-minute track (44.1 kHz stereo WAV: kick,
// off-beat hats, a bass line and noise at 128 BPM). Goal: all stages together at least
// ten times faster than the reference pipeline's 8.5 s on one core, i.e. under 0.85 s
// (load 3.3 s, Mel and onset 1.6 s, beat tracking 1.4 s, energy features 2.2 s there).
// Each benchmark reports its stage's time in seconds as the "seconds" counter. The analysis
// runs one transform for the onset envelopes and the energy spectrum
// (BM_OnsetEnvelopesAndEnergySpectrum) and rates energy from that spectrum
// (BM_EnergyRatingFromSharedSpectrum); BM_OnsetEnvelopes and BM_EnergyRating time the stages
// on their own, as callers without the shared pass run them.
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "analysis/analyzer_constants.h"
#include "analysis/audio_loading.h"
#include "analysis/energy.h"
#include "analysis/tempo.h"
#include "tempo_test_audio.h"

namespace {

constexpr int FILE_RATE = 44100;
constexpr int FILE_CHANNELS = 2;
constexpr long SECONDS = 360;
constexpr double TRACK_BPM = 128.0;

const std::string& six_minute_file()
{
    static QTemporaryDir dir;
    static const std::string path = [] {
        std::string p = dir.filePath("six_minutes.wav").toStdString();
        SF_INFO info{};
        info.samplerate = FILE_RATE;
        info.channels = FILE_CHANNELS;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open(p.c_str(), SFM_WRITE, &info);
        std::mt19937 generator(7);
        std::normal_distribution<float> noise(0.0f, 1.0f);
        const double beat = 60.0 / TRACK_BPM;
        std::vector<float> block(static_cast<std::size_t>(FILE_RATE) * FILE_CHANNELS);
        for (long s = 0; s < SECONDS; ++s) {
            for (int i = 0; i < FILE_RATE; ++i) {
                const double t = static_cast<double>(s) + static_cast<double>(i) / FILE_RATE;
                const double in_beat = std::fmod(t, beat);
                const double off_beat = std::fmod(t + beat / 2, beat);
                const double kick = std::exp(-in_beat * 30.0) *
                                    std::sin(2 * M_PI * (50.0 + 80.0 * std::exp(-in_beat * 40.0)) * in_beat);
                const double hat = std::exp(-off_beat * 120.0) * noise(generator) * 0.3;
                const double bass = 0.2 * std::sin(2 * M_PI * 55.0 * t);
                const double x = 0.6 * kick + hat + bass + 0.01 * noise(generator);
                block[static_cast<std::size_t>(i) * 2] = static_cast<float>(x);
                block[static_cast<std::size_t>(i) * 2 + 1] = static_cast<float>(x);
            }
            sf_writef_float(file, block.data(), FILE_RATE);
        }
        sf_close(file);
        return p;
    }();
    return path;
}

const analyzer::DecodedAudio& decoded()
{
    static const analyzer::DecodedAudio audio = analyzer::_load_audio(six_minute_file());
    return audio;
}

const analyzer::OnsetAndEnergySpectrum& shared_pass()
{
    static const analyzer::OnsetAndEnergySpectrum s =
        analyzer::_onset_envelopes_and_energy_spectrum(decoded().samples, analyzer::SAMPLE_RATE);
    return s;
}

const analyzer::OnsetEnvelopes& envelopes()
{
    return shared_pass().envelopes;
}

void report_seconds(benchmark::State& state)
{
    state.counters["seconds"] =
        benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_LoadAudio(benchmark::State& state)
{
    const std::string& path = six_minute_file();
    for (auto _ : state) benchmark::DoNotOptimize(analyzer::_load_audio(path));
    report_seconds(state);
}
BENCHMARK(BM_LoadAudio)->Unit(benchmark::kMillisecond);

void BM_OnsetEnvelopes(benchmark::State& state)
{
    const auto& y = decoded().samples;
    for (auto _ : state) benchmark::DoNotOptimize(analyzer::_onset_envelopes(y, analyzer::SAMPLE_RATE));
    report_seconds(state);
}
BENCHMARK(BM_OnsetEnvelopes)->Unit(benchmark::kMillisecond);

// The analysis's one transform: both envelopes plus the energy stage's spectral series.
void BM_OnsetEnvelopesAndEnergySpectrum(benchmark::State& state)
{
    const auto& y = decoded().samples;
    for (auto _ : state) {
        benchmark::DoNotOptimize(analyzer::_onset_envelopes_and_energy_spectrum(y, analyzer::SAMPLE_RATE));
    }
    report_seconds(state);
}
BENCHMARK(BM_OnsetEnvelopesAndEnergySpectrum)->Unit(benchmark::kMillisecond);

void BM_TempoGrid(benchmark::State& state)
{
    const auto& env = envelopes();
    for (auto _ : state) {
        benchmark::DoNotOptimize(analyzer::analyze_tempo_grid(env.tempo_onset, analyzer::SAMPLE_RATE, env.low_onset));
    }
    report_seconds(state);
}
BENCHMARK(BM_TempoGrid)->Unit(benchmark::kMillisecond);

void BM_EnergyRating(benchmark::State& state)
{
    const auto& y = decoded().samples;
    const auto& onset = envelopes().energy_onset;
    for (auto _ : state) {
        benchmark::DoNotOptimize(analyzer::calculate_energy(y, analyzer::SAMPLE_RATE, TRACK_BPM, onset));
    }
    report_seconds(state);
}
BENCHMARK(BM_EnergyRating)->Unit(benchmark::kMillisecond);

// The rating as the analysis runs it, on the spectral series of the shared transform.
void BM_EnergyRatingFromSharedSpectrum(benchmark::State& state)
{
    const auto& y = decoded().samples;
    const auto& shared = shared_pass();
    for (auto _ : state) {
        benchmark::DoNotOptimize(analyzer::calculate_energy(y, analyzer::SAMPLE_RATE, TRACK_BPM,
                                                            shared.envelopes.energy_onset, shared.energy_spectrum));
    }
    report_seconds(state);
}
BENCHMARK(BM_EnergyRatingFromSharedSpectrum)->Unit(benchmark::kMillisecond);

void BM_EnergyTimeline(benchmark::State& state)
{
    const auto& y = decoded().samples;
    const auto& onset = envelopes().energy_onset;
    for (auto _ : state) {
        benchmark::DoNotOptimize(analyzer::_dynamic_energy_timeline(y, analyzer::SAMPLE_RATE, onset));
    }
    report_seconds(state);
}
BENCHMARK(BM_EnergyTimeline)->Unit(benchmark::kMillisecond);

// What a normal analysis spends in these stages: load, the shared transform (envelopes and
// energy spectrum), tempo grid, energy rating.
void BM_AllTempoAndEnergyStages(benchmark::State& state)
{
    const std::string& path = six_minute_file();
    for (auto _ : state) {
        const auto audio = analyzer::_load_audio(path);
        const auto shared = analyzer::_onset_envelopes_and_energy_spectrum(audio.samples, audio.sample_rate);
        const auto& env = shared.envelopes;
        const auto tempo = analyzer::analyze_tempo_grid(env.tempo_onset, audio.sample_rate, env.low_onset);
        benchmark::DoNotOptimize(analyzer::calculate_energy(audio.samples, audio.sample_rate, tempo.bpm,
                                                            env.energy_onset, shared.energy_spectrum));
    }
    report_seconds(state);
}
BENCHMARK(BM_AllTempoAndEnergyStages)->Unit(benchmark::kMillisecond);

// The tempo grid analysis of six minutes of a 172 BPM break: the octave check between the
// half and the full tempo (beat tracking at the half for the track and each section) runs
// here, unlike on the 128 BPM track.
void BM_TempoGridFastBreak(benchmark::State& state)
{
    static const std::vector<float> onset = analyzer::_onset_envelopes(
        tempo_test_audio::pattern(tempo_test_audio::two_step_break(), 4, 172.0, static_cast<double>(SECONDS), 15),
        analyzer::SAMPLE_RATE).tempo_onset;
    for (auto _ : state) benchmark::DoNotOptimize(analyzer::analyze_tempo_grid(onset, analyzer::SAMPLE_RATE));
    report_seconds(state);
}
BENCHMARK(BM_TempoGridFastBreak)->Unit(benchmark::kMillisecond);

// The tempo grid analysis of a 170 BPM track whose 42-second intro leans on every third eighth:
// its windows read 2/3 of the tempo, and the lattice check of that split runs here (two side
// autocorrelations and one of the low band), unlike on the steady tracks.
void BM_TempoGridTwoThirdsIntro(benchmark::State& state)
{
    using namespace tempo_test_audio;
    static const analyzer::OnsetEnvelopes env =
        analyzer::_onset_envelopes(tempo_parts({{three_eighths_intro_bars(), 12, 10, 170.0},
                                                {four_on_the_floor_eighths(), 4, 49, 170.0}},
                                               61),
                                   analyzer::SAMPLE_RATE);
    for (auto _ : state) {
        benchmark::DoNotOptimize(analyzer::analyze_tempo_grid(env.tempo_onset, analyzer::SAMPLE_RATE, env.low_onset));
    }
    report_seconds(state);
}
BENCHMARK(BM_TempoGridTwoThirdsIntro)->Unit(benchmark::kMillisecond);

// The tests' table of generated loops and the time of the tempo grid analysis over the whole
// table. Counters: "right_share", the share read within 0.5 BPM of its tempo; "median_error_pct"
// and "worst_error_pct", the error of those right readings in percent of the tempo; and
// "precise_share", the share within each loop's own precision bound.
void BM_TempoLoopTable(benchmark::State& state)
{
    struct Case {
        std::vector<float> onset;
        double expected;
        double precision;
    };
    std::vector<Case> cases;
    for (const auto& loop : tempo_test_audio::loop_table()) {
        cases.push_back({analyzer::_onset_envelopes(loop.make(), analyzer::SAMPLE_RATE).tempo_onset, loop.expected_bpm,
                         loop.precision});
    }
    std::vector<double> errors;
    int precise = 0;
    for (auto _ : state) {
        errors.clear();
        precise = 0;
        for (const Case& c : cases) {
            const auto tempo = analyzer::analyze_tempo_grid(c.onset, analyzer::SAMPLE_RATE);
            const double error = std::abs(tempo.bpm - c.expected);
            if (error < 0.5) errors.push_back(100.0 * error / c.expected);
            if (error <= c.precision * c.expected) ++precise;
        }
    }
    std::sort(errors.begin(), errors.end());
    const auto loops = static_cast<double>(cases.size());
    state.counters["loops"] = loops;
    state.counters["right_share"] = static_cast<double>(errors.size()) / loops;
    state.counters["precise_share"] = static_cast<double>(precise) / loops;
    if (!errors.empty()) {
        const std::size_t m = errors.size();
        state.counters["median_error_pct"] = m % 2 ? errors[m / 2] : 0.5 * (errors[m / 2 - 1] + errors[m / 2]);
        state.counters["worst_error_pct"] = errors.back();
    }
}
BENCHMARK(BM_TempoLoopTable)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
