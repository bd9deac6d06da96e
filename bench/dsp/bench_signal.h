#pragma once
// A synthetic six-minute track for the dsp benchmarks: an A-minor triad with a slow amplitude
// swell, a 128 BPM kick-like click, hi-hat noise bursts on the off-beats and light noise.
// Deterministic, generated once per process.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace bench_signal {

constexpr int kRate = 22050;
constexpr double kSeconds = 360.0;
constexpr double kBpm = 128.0;

inline std::vector<float> make(int rate, double seconds)
{
    const auto n = static_cast<std::size_t>(seconds * rate);
    std::vector<float> y(n);
    std::mt19937 gen(7);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    const double beat = 60.0 / kBpm;
    const double chord[] = {220.0, 261.63, 329.63};
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        double v = 0.0;
        const double swell = 0.6 + 0.4 * std::sin(2 * M_PI * t / 16.0);
        for (double f : chord) v += 0.12 * swell * std::sin(2 * M_PI * f * t);
        const double since_beat = std::fmod(t, beat);
        v += 0.5 * std::exp(-since_beat * 40.0) * std::sin(2 * M_PI * 60.0 * since_beat);
        const double since_off = std::fmod(t + beat / 2, beat);
        v += 0.15 * std::exp(-since_off * 200.0) * noise(gen);
        v += 0.005 * noise(gen);
        y[i] = static_cast<float>(v);
    }
    return y;
}

// The 22050 Hz mono track, made on first use.
inline const std::vector<float>& track()
{
    static const std::vector<float> y = make(kRate, kSeconds);
    return y;
}

// Peak resident set size of the process so far, in MB.
inline double peak_rss_mb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

inline void report(benchmark::State& state)
{
    state.counters["peak_rss_MB"] = peak_rss_mb();
    state.counters["audio_s"] = kSeconds;
}

}  // namespace bench_signal
