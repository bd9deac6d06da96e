#include "analysis/key_bars.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace analyzer {
namespace {

using Frames = std::vector<std::int64_t>;

PitchVector one_hot(int pc, double peak = 1.0)
{
    PitchVector v{};
    v[pc] = peak;
    return v;
}

// Vector whose largest element is `top` at pitch class 0, the rest spread evenly.
PitchVector concentrated(double top)
{
    PitchVector v{};
    v.fill((1.0 - top) / 11.0);
    v[0] = top;
    return v;
}

TEST(BeatVectors, EdgesSilenceAndScaling)
{
    ChromaMatrix c = ChromaMatrix::zeros(10);
    for (std::size_t f = 0; f < 10; ++f) c.at(static_cast<int>(f % 12), f) = 1.0;
    // Beat 11 lies past the end and gives nothing; the list then has three entries.
    const BeatVectors v = _beat_vectors(c, Frames{0, 9, 10, 11});
    ASSERT_EQ(v.size(), 3u);
    EXPECT_DOUBLE_EQ(v[0][0], 0.5);  // frames 0 and 1
    EXPECT_DOUBLE_EQ(v[0][1], 0.5);
    EXPECT_DOUBLE_EQ(v[1][8], 0.5);  // frames 8 and 9
    EXPECT_DOUBLE_EQ(v[1][9], 0.5);
    EXPECT_DOUBLE_EQ(v[2][9], 1.0);  // frame 9 alone

    ChromaMatrix twos = ChromaMatrix::zeros(5);
    std::fill(twos.values.begin(), twos.values.end(), 2.0);
    const BeatVectors t = _beat_vectors(twos, Frames{2});
    ASSERT_EQ(t.size(), 1u);
    for (double x : t[0]) EXPECT_DOUBLE_EQ(x, 1.0 / 12);

    // A silent beat is left out: the vector after it moves up one list position.
    ChromaMatrix gap = ChromaMatrix::zeros(12);
    gap.at(4, 4) = 1.0;
    gap.at(8, 8) = 1.0;
    const BeatVectors g = _beat_vectors(gap, Frames{0, 4, 8});
    ASSERT_EQ(g.size(), 2u);
    EXPECT_DOUBLE_EQ(g[0][4], 1.0);
    EXPECT_DOUBLE_EQ(g[1][8], 1.0);
    EXPECT_TRUE(_beat_vectors(ChromaMatrix::zeros(5), Frames{2}).empty());
}

TEST(DownbeatPhase, SelectAndGeneric)
{
    BeatVectors three{one_hot(0), one_hot(1), one_hot(2)};
    EXPECT_EQ(_select_downbeat_phase(three, 9, 0), 0);
    EXPECT_EQ(_generic_downbeat_phase(three), 0);

    // Tonic masses 0.1, 0.5, 0.1, 0.1, 0.1, 0.5, 0.1, 0.1 (minor root 9, major root 0).
    BeatVectors masses;
    for (double m : {0.1, 0.5, 0.1, 0.1, 0.1, 0.5, 0.1, 0.1}) {
        PitchVector v{};
        v[9] = m / 2;
        v[0] = m / 2;
        v[5] = 1.0 - m;
        masses.emplace_back(v);
    }
    EXPECT_EQ(_select_downbeat_phase(masses, 9, 0), 1);
    BeatVectors same(8, one_hot(9, 0.5));
    EXPECT_EQ(_select_downbeat_phase(same, 9, 0), 0);

    BeatVectors peaks;
    for (double top : {0.3, 0.3, 0.6, 0.3, 0.3, 0.3, 0.6, 0.3}) peaks.emplace_back(concentrated(top));
    EXPECT_EQ(_generic_downbeat_phase(peaks), 2);
}

TEST(DownbeatPhase, CountsListPositions)
{
    // The phases step through the list, not through beat numbers: strong bass at list
    // positions 1, 5, 9, 13 gives phase 1 whatever beats those vectors came from.
    BeatVectors v;
    for (int pos = 0; pos < 16; ++pos) v.push_back(pos % 4 == 1 ? concentrated(0.9) : concentrated(0.2));
    EXPECT_EQ(_generic_downbeat_phase(v), 1);
}

TEST(TriadRanking, BestTriadAndFlatVector)
{
    PitchVector a_minor{};
    a_minor[9] = 1.0;
    a_minor[0] = 0.8;
    a_minor[4] = 0.7;
    const auto ranked = _rank_triad_candidates(a_minor);
    ASSERT_EQ(ranked.size(), 24u);
    EXPECT_EQ(ranked[0].root, 9);
    EXPECT_EQ(ranked[0].mode, "minor");
    const auto flat = _rank_triad_candidates(PitchVector{});
    EXPECT_EQ(flat[0].root, 0);
    EXPECT_EQ(flat[0].mode, "major");
    EXPECT_EQ(flat[1].mode, "minor");
}

// Chroma of `frames` frames holding one triad per frame range, bass the same root.
struct BarFixture {
    ChromaMatrix chroma;
    ChromaMatrix bass;
};

BarFixture bars_of(const std::vector<std::pair<int, bool>>& chords_per_bar, int frames_per_bar)
{
    const std::size_t n = chords_per_bar.size() * static_cast<std::size_t>(frames_per_bar);
    BarFixture fx{ChromaMatrix::zeros(n), ChromaMatrix::zeros(n)};
    for (std::size_t bar = 0; bar < chords_per_bar.size(); ++bar) {
        const auto [root, minor] = chords_per_bar[bar];
        for (int k = 0; k < frames_per_bar; ++k) {
            const std::size_t f = bar * frames_per_bar + k;
            fx.chroma.at(root, f) = 1.0;
            fx.chroma.at((root + (minor ? 3 : 4)) % 12, f) = 0.8;
            fx.chroma.at((root + 7) % 12, f) = 0.7;
            fx.bass.at(root, f) = 1.0;
        }
    }
    return fx;
}

Frames beats_every(int step, int count)
{
    Frames b;
    for (int i = 0; i < count; ++i) b.push_back(static_cast<std::int64_t>(i) * step);
    return b;
}

TEST(BarObservations, BarsFromPhaseAndDroppedBeats)
{
    // Bars of 8 frames, 4 beats of 2 frames each: A minor, D minor, E major, A minor.
    const BarFixture fx = bars_of({{9, true}, {2, true}, {4, false}, {9, true}}, 8);
    const Frames beats = beats_every(2, 16);
    const auto obs = _bar_observations(fx.chroma, fx.bass, beats, 0);
    ASSERT_EQ(obs.size(), 4u);
    EXPECT_EQ(obs[0].root, 9);
    EXPECT_EQ(obs[0].mode, "minor");
    EXPECT_EQ(obs[2].root, 4);
    EXPECT_EQ(obs[2].mode, "major");
    EXPECT_DOUBLE_EQ(obs[0].clarity, 1.0);
    EXPECT_EQ(std::max_element(obs[1].bass.begin(), obs[1].bass.end()) - obs[1].bass.begin(), 2);

    // Beats at or past the end are dropped; fewer than four usable beats give no bars.
    EXPECT_TRUE(_bar_observations(fx.chroma, fx.bass, Frames{0, 2, 4, 32, 40}, 0).empty());
    // 8 usable beats with phase 3: downbeats at beats 3 and 7.
    EXPECT_EQ(_bar_observations(fx.chroma, fx.bass, beats_every(2, 8), 3).size(), 2u);
}

TEST(BarObservations, ShortBarsAndFlatBars)
{
    ChromaMatrix flat = ChromaMatrix::zeros(20);
    std::fill(flat.values.begin(), flat.values.end(), 0.3);
    const auto obs = _bar_observations(flat, flat, Frames{0, 1, 2, 3, 4, 5}, 0);
    ASSERT_EQ(obs.size(), 2u);  // bars [0,4) and [4, 4+4*1)
    EXPECT_EQ(obs[0].root, 0);
    EXPECT_EQ(obs[0].mode, "major");
    EXPECT_DOUBLE_EQ(obs[0].clarity, 0.2);
    const auto tight = _bar_observations(flat, flat, Frames{0, 0, 0, 0, 1, 2, 3, 4}, 0);
    // The first bar runs from frame 0 to frame 1: one frame, left out.
    ASSERT_EQ(tight.size(), 1u);
}

TEST(BarObservations, ShortBassListTakesVectorsByListPosition)
{
    // 40 frames, beats every 4 frames (10 beats), the bass sounding only on beat frames
    // and silent on beat 0. Nine bass vectors: only the first nine beats are used
    // (downbeats at beats 0, 4 and 8), and the bars carry the bass of beats 1, 5 and 9,
    // the vectors at list positions 0, 4 and 8.
    // Chords: A minor on frames 0-15, E major on 16-31, F major on 32-39.
    const BarFixture fx = bars_of({{9, true}, {9, true}, {4, false}, {4, false}, {5, false}}, 8);
    ChromaMatrix bass = ChromaMatrix::zeros(40);
    for (int beat = 1; beat < 10; ++beat) bass.at(beat, static_cast<std::size_t>(4 * beat)) = 1.0;
    const Frames beats = beats_every(4, 10);
    ASSERT_EQ(_beat_vectors(bass, beats).size(), 9u);

    const auto obs = _bar_observations(fx.chroma, bass, beats, 0);
    ASSERT_EQ(obs.size(), 3u);
    const int expected_bass_beat[] = {1, 5, 9};
    for (std::size_t bar = 0; bar < obs.size(); ++bar) {
        SCOPED_TRACE(bar);
        EXPECT_DOUBLE_EQ(obs[bar].bass[expected_bass_beat[bar]], 1.0);
    }
    // Bars run over frames 0-15, 16-31 and, for four median beat lengths cut at the end,
    // 32-39.
    EXPECT_EQ(obs[0].root, 9);
    EXPECT_EQ(obs[1].root, 4);
    EXPECT_EQ(obs[2].root, 5);

    // Phase 1 on the same input: downbeats at list positions 1 and 5 (beats 1 and 5,
    // bass of beats 2 and 6); position 9 lies past the nine usable beats.
    const auto shifted = _bar_observations(fx.chroma, bass, beats, 1);
    ASSERT_EQ(shifted.size(), 2u);
    EXPECT_DOUBLE_EQ(shifted[0].bass[2], 1.0);
    EXPECT_DOUBLE_EQ(shifted[1].bass[6], 1.0);
}

TEST(CadenceScore, Examples)
{
    using C = std::vector<BarChord>;
    struct Case {
        const char* label;
        C chords;
        int tonic;
        const char* mode;
        double score;
    };
    const Case cases[] = {
        {"empty", {}, 0, "major", 0.15},
        {"single tonic bar", {{0, "major", 1.0}}, 0, "major", 1.6},
        {"from major dominant", {{7, "major", 0.8}, {0, "major", 1.0}}, 0, "major", 0.15 + 0.65 + 0.55 + 1.55 * 0.8},
        {"from minor dominant", {{7, "minor", 0.8}, {0, "major", 1.0}}, 0, "major", 0.15 + 0.65 + 0.55 + 1.2 * 0.8},
        {"A minor after E major", {{4, "major", 1.0}, {9, "minor", 1.0}}, 9, "minor", 0.15 + 1.2 + 1.55},
        {"A minor after E minor", {{4, "minor", 1.0}, {9, "minor", 1.0}}, 9, "minor", 0.15 + 1.2 + 1.2},
        {"A minor after D", {{2, "major", 1.0}, {9, "minor", 1.0}}, 9, "minor", 0.15 + 1.2 + 0.75},
        {"A minor after G", {{7, "major", 1.0}, {9, "minor", 1.0}}, 9, "minor", 0.15 + 1.2 + 0.45},
        {"A major after G", {{7, "major", 1.0}, {9, "major", 1.0}}, 9, "major", 0.15 + 1.2},
        {"A major after G#", {{8, "minor", 1.0}, {9, "major", 1.0}}, 9, "major", 0.15 + 1.2 + 0.45},
        {"A minor after G#", {{8, "minor", 1.0}, {9, "minor", 1.0}}, 9, "minor", 0.15 + 1.2},
        {"other quality is no tonic", {{9, "major", 1.0}, {9, "minor", 1.0}}, 9, "minor", 0.15 + 1.2},
        {"smaller weight", {{7, "major", 0.2}, {0, "major", 1.0}}, 0, "major", 0.15 + 1.2 + 0.31},
        {"middle bar only",
         {{2, "minor", 1.0}, {2, "minor", 1.0}, {0, "major", 1.0}, {2, "minor", 1.0}, {2, "minor", 1.0}},
         0,
         "major",
         0.15 + 0.65 + 0.75 * 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_NEAR(_cadence_score(c.chords, c.tonic, c.mode), c.score, 1e-12);
    }
}

}  // namespace
}  // namespace analyzer
