#pragma once
// Constants shared by every stage of the analysis engine (loading, tempo, energy, key).
// All are fixed at compile time; the thresholds the stages were tuned on assume them.

#include <array>

namespace analyzer {

// Analysis sample rate in Hz: every decoded signal, the decoder's "-ar" value and the
// frame-time base of the key fusion.
inline constexpr int SAMPLE_RATE = 22050;

// Only the first six minutes of a file are decoded; bounds memory and time per track
// (at most 7 938 000 samples). The decoder's "-t" value is the whole number "360".
inline constexpr double MAX_ANALYSIS_SECONDS = 360.0;

// Hop in samples of the tempo onset envelope and of the beat positions the key evidence
// maps onto its own frames.
inline constexpr int TEMPO_HOP_LENGTH = 256;

// Hop in samples of the key chromas.
inline constexpr int KEY_HOP_LENGTH = 2048;

// Hop and median-filter kernel of the harmonic/percussive separation before the key chromas.
inline constexpr int KEY_HPSS_HOP_LENGTH = 640;
inline constexpr int KEY_HPSS_KERNEL_SIZE = 23;

// An ambiguous key decision below this confidence is computed again with the finer separation.
inline constexpr double KEY_DEEP_FALLBACK_CONFIDENCE = 0.35;

// Length in seconds of the key-voting sections (about 258 key frames at 22050 Hz).
inline constexpr double KEY_SECTION_SECONDS = 24.0;

// Default temperature of the softmax over section key scores.
inline constexpr double KEY_SECTION_TEMPERATURE = 0.12;

// Beats per bar in the bar, downbeat and mode evidence.
inline constexpr int MODE_BAR_BEATS = 4;

// Bars per section of the mode votes.
inline constexpr int MODE_SECTION_BARS = 8;

// Length in seconds of a local tempo window, and the overlap of consecutive windows.
inline constexpr double TEMPO_SECTION_SECONDS = 30.0;
inline constexpr double TEMPO_SECTION_OVERLAP = 0.5;

// Key profiles: 12 values indexed by semitones above the tonic (or chord root), tonic first.
using Profile = std::array<double, 12>;

// Krumhansl-Kessler probe-tone ratings (Krumhansl 1990), major and minor.
inline constexpr Profile MAJOR_PROFILE = {6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
inline constexpr Profile MINOR_PROFILE = {6.33, 2.68, 3.52, 5.38, 2.60, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17};

// Our own profiles for electronic music, tuned on club tracks: a stronger fifth and weaker
// chromatic neighbours than the classical ratings.
inline constexpr Profile BRAW_MAJOR_PROFILE = {1.0,    0.1573, 0.42,   0.157,  0.5296, 0.3669,
                                               0.1632, 0.7711, 0.1676, 0.3827, 0.2113, 0.2965};
inline constexpr Profile BRAW_MINOR_PROFILE = {1.0,    0.233,  0.3615, 0.3905, 0.2925, 0.3777,
                                               0.1961, 0.7425, 0.2701, 0.2161, 0.4228, 0.2272};

// Triad templates: root, third (major or minor), fifth.
inline constexpr Profile MAJOR_TRIAD_PROFILE = {1.0, 0, 0, 0, 0.82, 0, 0, 0.68, 0, 0, 0, 0};
inline constexpr Profile MINOR_TRIAD_PROFILE = {1.0, 0, 0, 0.82, 0, 0, 0, 0.68, 0, 0, 0, 0};

}  // namespace analyzer
