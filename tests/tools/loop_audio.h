#pragma once
// Generated loops for the key and quality cases of the tool: strummed chords over a bass
// line and drums, a one-chord stab loop, and a bass line alone. Fixed seeds, so every run
// writes the same samples.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include <sndfile.h>

namespace loop_audio {

inline constexpr int RATE = 44100;

inline double midi_hz(int midi) { return 440.0 * std::pow(2.0, (midi - 69) / 12.0); }

struct Chord {
    int root;  // pitch class 0..11
    bool minor;
};

// A plucked tone with four harmonics falling as 1/k (octaves and the fifth: no overtone
// adds a third of its own), decaying over `decay` seconds and cut off after `length` seconds.
inline void add_tone(std::vector<double>& y, double hz, double amplitude, double start_s, double length_s,
                     double decay_s)
{
    const auto start = static_cast<std::size_t>(start_s * RATE);
    const auto count = static_cast<std::size_t>(length_s * RATE);
    for (std::size_t n = 0; n < count && start + n < y.size(); ++n) {
        const double t = static_cast<double>(n) / RATE;
        // 5 ms release so a cut note does not click.
        const double release = std::min(1.0, (length_s - t) / 0.005);
        double v = 0.0;
        for (int k = 1; k <= 4; ++k) {
            if (hz * k < RATE / 2.0) v += std::sin(2.0 * std::numbers::pi * hz * k * t) / k;
        }
        y[start + n] += amplitude * std::exp(-t / decay_s) * release * v;
    }
}

// A kick on beats 1 and 3 (150 Hz falling to 50 Hz) and a noise hat on every off-beat; the
// noise reaches the top of the spectrum.
inline void add_drums(std::vector<double>& y, double bpm, double amplitude)
{
    const double beat = 60.0 / bpm;
    std::uint32_t seed = 2024u;
    for (double start = 0.0, b = 0; start < static_cast<double>(y.size()) / RATE; start += beat / 2, ++b) {
        const auto s = static_cast<std::size_t>(start * RATE);
        const bool on_beat = static_cast<int>(b) % 2 == 0;
        if (on_beat && static_cast<int>(b) % 4 == 0) {
            double phase = 0.0;
            for (std::size_t k = 0; k < 3528 && s + k < y.size(); ++k) {
                const double t = static_cast<double>(k) / 3528.0;
                phase += 2.0 * std::numbers::pi * 150.0 * std::pow(1.0 / 3.0, t) / RATE;
                y[s + k] += amplitude * std::exp(-4.0 * t) * std::sin(phase);
            }
        } else if (!on_beat) {
            for (std::size_t k = 0; k < 2205 && s + k < y.size(); ++k) {
                seed = seed * 1664525u + 1013904223u;
                const double noise = static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
                y[s + k] += 0.3 * amplitude * std::exp(-10.0 * static_cast<double>(k) / 2205.0) * noise;
            }
        }
    }
}

// A four-bar chord loop, repeated for `bars` bars at `bpm`: each chord strummed on beats 1,
// 2, 2.5, 3.5 and 4 (root, third, fifth around C4 and the root an octave up), the bass on
// the root for a beat and a half and on the fifth from beat 3, and the drums above.
inline std::vector<double> chord_loop(const std::vector<Chord>& chords, double bpm, int bars)
{
    const double beat = 60.0 / bpm;
    std::vector<double> y(static_cast<std::size_t>((bars * 4 + 2) * beat * RATE), 0.0);
    for (int bar = 0; bar < bars; ++bar) {
        const Chord c = chords[static_cast<std::size_t>(bar) % chords.size()];
        const int root = 55 + ((c.root - 7 + 12) % 12);  // G3..F#4
        const double start = bar * 4 * beat;
        for (double at : {0.0, 1.0, 1.5, 2.5, 3.0}) {
            for (int step : {0, c.minor ? 3 : 4, 7, 12}) {
                add_tone(y, midi_hz(root + step), 0.07, start + at * beat, 0.5 * beat, 0.6);
            }
        }
        const int bass = 36 + c.root;
        add_tone(y, midi_hz(bass), 0.3, start, 1.5 * beat, 0.8);
        add_tone(y, midi_hz(bass + 7), 0.25, start + 2 * beat, 1.5 * beat, 0.8);
    }
    add_drums(y, bpm, 0.35);
    return y;
}

// One chord for `bars` bars: the triad as stabs of 0.3 beat on the off-beats (140 ms at 128
// BPM, shorter than the harmonic separation's median kernel), a root bass riff of eighth
// notes a fifth of a beat long, and the drums.
inline std::vector<double> stab_loop(Chord chord, double bpm, int bars)
{
    const double beat = 60.0 / bpm;
    std::vector<double> y(static_cast<std::size_t>((bars * 4 + 1) * beat * RATE), 0.0);
    const int root = 60 + chord.root;
    for (int bar = 0; bar < bars; ++bar) {
        const double start = bar * 4 * beat;
        for (double at : {0.75, 1.5, 2.75, 3.5}) {
            for (int step : {0, chord.minor ? 3 : 4, 7}) {
                add_tone(y, midi_hz(root + step), 0.4, start + at * beat, 0.3 * beat, 0.2);
            }
        }
        for (int i = 0; i < 8; ++i) {
            add_tone(y, midi_hz(36 + chord.root + (i % 4 == 3 ? 12 : 0)), 0.2, start + (0.5 * i + 0.25) * beat,
                     0.2 * beat, 0.3);
        }
    }
    add_drums(y, bpm, 0.3);
    return y;
}

// A bass line alone, root and fifth a beat each, plucked with its four harmonics: its
// spectrum ends below 1 kHz, far under the 12 kHz where a lossy encoder's cut is looked for.
inline std::vector<double> bass_loop(const std::vector<Chord>& chords, double bpm, int bars)
{
    const double beat = 60.0 / bpm;
    std::vector<double> y(static_cast<std::size_t>((bars * 4 + 1) * beat * RATE), 0.0);
    for (int bar = 0; bar < bars; ++bar) {
        const Chord c = chords[static_cast<std::size_t>(bar) % chords.size()];
        for (int q = 0; q < 4; ++q) {
            add_tone(y, midi_hz(36 + c.root + (q == 2 ? 7 : 0)), 0.4, (bar * 4 + q) * beat, 0.9 * beat, 0.8);
        }
    }
    return y;
}

// Mono 16-bit WAVE at RATE; values clamped to -1..1.
inline bool write_wav(const std::string& path, const std::vector<double>& y)
{
    SF_INFO info{};
    info.samplerate = RATE;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) return false;
    std::vector<double> clamped(y.size());
    for (std::size_t i = 0; i < y.size(); ++i) clamped[i] = std::clamp(y[i], -1.0, 1.0);
    const bool ok = sf_write_double(f, clamped.data(), static_cast<sf_count_t>(clamped.size())) ==
                    static_cast<sf_count_t>(clamped.size());
    return sf_close(f) == 0 && ok;
}

}  // namespace loop_audio
