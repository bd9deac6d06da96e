#pragma once
// Generated test audio for the key and analysis tests: sines, triads with a bass line,
// clicks at a known tempo, written as WAVE files through libsndfile.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include <sndfile.h>

namespace key_test_audio {

inline constexpr int RATE = 22050;

inline double midi_hz(int midi) { return 440.0 * std::pow(2.0, (midi - 69) / 12.0); }

inline void add_sine(std::vector<double>& y, double hz, double amplitude, std::size_t start, std::size_t stop)
{
    for (std::size_t n = start; n < stop && n < y.size(); ++n) {
        y[n] += amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(n) / RATE);
    }
}

// Decaying clicks of 1500 Hz every `spacing` samples from sample 0.
inline void add_clicks(std::vector<double>& y, std::size_t spacing, double amplitude = 0.55)
{
    for (std::size_t s = 0; s < y.size(); s += spacing) {
        for (std::size_t k = 0; k < 551 && s + k < y.size(); ++k) {
            const double env = std::exp(-8.0 * static_cast<double>(k) / 550.0);
            y[s + k] += amplitude * env * std::sin(2.0 * std::numbers::pi * 1500.0 * static_cast<double>(k) / RATE);
        }
    }
}

// The application's self-check track: 12 s of an A-minor triad (220, 261.63, 329.63 Hz)
// with 120 BPM clicks.
inline std::vector<double> self_check_track()
{
    std::vector<double> y(264600, 0.0);
    add_sine(y, 220.0, 0.38, 0, y.size());
    add_sine(y, 261.6256, 0.16, 0, y.size());
    add_sine(y, 329.6276, 0.14, 0, y.size());
    add_clicks(y, 11025);
    return y;
}

struct Chord {
    int root;  // pitch class 0..11
    bool minor;
};

// Chords of `beats_per_chord` beats at `bpm`, repeated to fill `seconds`: each chord as
// three sine voices around middle C with its root an octave and two below as bass, and a
// soft click on every beat.
inline std::vector<double> progression(const std::vector<Chord>& chords, double bpm, double seconds,
                                       int beats_per_chord = 4)
{
    std::vector<double> y(static_cast<std::size_t>(seconds * RATE), 0.0);
    const auto beat = static_cast<std::size_t>(60.0 * RATE / bpm);
    const std::size_t chord_len = beat * static_cast<std::size_t>(beats_per_chord);
    for (std::size_t start = 0, i = 0; start < y.size(); start += chord_len, ++i) {
        const Chord c = chords[i % chords.size()];
        const int root = 57 + ((c.root - 9 + 12) % 12);  // A3..G#4
        const std::size_t stop = start + chord_len;
        add_sine(y, midi_hz(root), 0.22, start, stop);
        add_sine(y, midi_hz(root + (c.minor ? 3 : 4)), 0.16, start, stop);
        add_sine(y, midi_hz(root + 7), 0.14, start, stop);
        add_sine(y, midi_hz(root - 24), 0.25, start, stop);  // bass
    }
    add_clicks(y, beat, 0.25);
    return y;
}

// A drum pattern on a beat grid of `spacing` samples from sample 0: a pitch-swept kick
// (150 Hz falling to 50 Hz over 80 ms, below every bass note's fundamental) on beats 1
// and 3 of each bar and a noise snare on beats 2 and 4. The noise is a fixed LCG so the
// fixture is the same on every run.
inline void add_drums(std::vector<double>& y, std::size_t spacing, double amplitude = 0.4)
{
    std::uint32_t seed = 12345u;
    for (std::size_t s = 0, beat = 0; s < y.size(); s += spacing, ++beat) {
        const bool kick = beat % 2 == 0;
        const std::size_t len = kick ? 1764 : 2205;  // 80 ms, 100 ms
        double phase = 0.0;
        for (std::size_t k = 0; k < len && s + k < y.size(); ++k) {
            const double t = static_cast<double>(k) / static_cast<double>(len);
            if (kick) {
                const double hz = 150.0 * std::pow(50.0 / 150.0, t);
                phase += 2.0 * std::numbers::pi * hz / RATE;
                y[s + k] += amplitude * std::exp(-5.0 * t) * std::sin(phase);
            } else {
                seed = seed * 1664525u + 1013904223u;
                const double noise = static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
                y[s + k] += 0.5 * amplitude * std::exp(-7.0 * t) * noise;
            }
        }
    }
}

// Writes mono 16-bit PCM (or 32-bit float) WAVE; values are clamped to -1..1.
inline void write_wav(const std::string& path, const std::vector<double>& y, int rate = RATE, bool as_float = false)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | (as_float ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) throw std::runtime_error(sf_strerror(nullptr));
    std::vector<double> clamped(y.size());
    for (std::size_t i = 0; i < y.size(); ++i) clamped[i] = std::clamp(y[i], -1.0, 1.0);
    sf_write_double(f, clamped.data(), static_cast<sf_count_t>(clamped.size()));
    sf_close(f);
}

}  // namespace key_test_audio
