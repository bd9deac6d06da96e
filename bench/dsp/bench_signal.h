#pragma once
// A synthetic six-minute track for the dsp benchmarks: an A-minor triad with a slow amplitude
// swell, a 128 BPM kick-like click, hi-hat noise bursts on the off-beats and light noise.
// Deterministic, generated once per process.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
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

// Resets the kernel's peak-RSS mark to the current RSS (Linux), so that the next reading
// shows the peak of what runs in between rather than of the set-up before it.
inline void reset_peak_rss()
{
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

// Peak resident set size since the last reset_peak_rss() (or process start), in MB.
inline double peak_rss_mb()
{
    if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            long kb = 0;
            if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) {
                std::fclose(f);
                return static_cast<double>(kb) / 1024.0;
            }
        }
        std::fclose(f);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Call before the timed loop: inputs made so far count as the baseline.
inline void start(benchmark::State& state)
{
    (void)state;
    reset_peak_rss();
}

// Call after the timed loop: the peak RSS during the loop, inputs included.
inline void report(benchmark::State& state)
{
    state.counters["peak_rss_MB"] = peak_rss_mb();
    state.counters["audio_s"] = kSeconds;
}

}  // namespace bench_signal
