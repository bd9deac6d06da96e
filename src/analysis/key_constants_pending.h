/*
 * Names the frame steps, section lengths, separation sizes and pitch profiles of the key code as
 * inline constants, so that all includers share one definition.
 */
#pragma once
// Stand-in for the shared analyzer constants table until it lands; removed then.

#include <array>

namespace analyzer {

inline constexpr int SAMPLE_RATE = 22050;
inline constexpr int TEMPO_HOP_LENGTH = 256;
// At 22050 Hz one key frame lasts about 0.093 s and spans eight tempo hops.
inline constexpr int KEY_HOP_LENGTH = 2048;
inline constexpr double KEY_SECTION_SECONDS = 24.0;
inline constexpr double KEY_SECTION_TEMPERATURE = 0.12;
inline constexpr int MODE_BAR_BEATS = 4;
inline constexpr int MODE_SECTION_BARS = 8;
inline constexpr int KEY_HPSS_HOP_LENGTH = 640;
inline constexpr int KEY_HPSS_KERNEL_SIZE = 23;
inline constexpr double KEY_DEEP_FALLBACK_CONFIDENCE = 0.35;

// Each profile starts at its tonic and rises by semitones. _profile_score rotates it from there,
// so the order must stay.
inline constexpr std::array<double, 12> MAJOR_PROFILE{6.35, 2.23, 3.48, 2.33, 4.38, 4.09,
                                                      2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
inline constexpr std::array<double, 12> MINOR_PROFILE{6.33, 2.68, 3.52, 5.38, 2.6,  3.53,
                                                      2.54, 4.75, 3.98, 2.69, 3.34, 3.17};
inline constexpr std::array<double, 12> BRAW_MAJOR_PROFILE{1.0,    0.1573, 0.42,   0.157,  0.5296, 0.3669,
                                                           0.1632, 0.7711, 0.1676, 0.3827, 0.2113, 0.2965};
inline constexpr std::array<double, 12> BRAW_MINOR_PROFILE{1.0,    0.233,  0.3615, 0.3905, 0.2925, 0.3777,
                                                           0.1961, 0.7425, 0.2701, 0.2161, 0.4228, 0.2272};
// The two triads differ only in the third, at 4 semitones for major and 3 for minor; root and
// fifth are the same.
inline constexpr std::array<double, 12> MAJOR_TRIAD_PROFILE{1.0, 0, 0, 0, 0.82, 0, 0, 0.68, 0, 0, 0, 0};
inline constexpr std::array<double, 12> MINOR_TRIAD_PROFILE{1.0, 0, 0, 0.82, 0, 0, 0, 0.68, 0, 0, 0, 0};

}  // namespace analyzer
