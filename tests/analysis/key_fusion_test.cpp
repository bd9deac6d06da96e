/*
 * Checks how chord and pitch evidence becomes scores for the 24 keys, and how several signals are
 * fused into one distribution. A key's index is twice its root, plus one for minor, so C major is
 * 0 and A minor is 19. The chord tests pass bar observations or bare chords straight to the
 * scorers. The fusion tests fill chroma and bass matrices by pitch class and frame, add beat
 * frames, and read weights and winners from the JSON object that the call fills.
 */
#include "analysis/key_fusion.h"

#include <cmath>

#include <gtest/gtest.h>

namespace analyzer {
namespace {

TEST(ChordScores, SingleTonicBar)
{
    const std::vector<BarObservation> obs{{0, "major", 1.0, {}}};
    const CandidateScores p = _weighted_chord_scores(obs);
    // Raw scores: C major 3.0, F major 1.1125, G major 0.9625, D/E minor 0.8625,
    // A minor 0.7625, F minor 0.6625, every other key 0.0125.
    std::array<double, 24> raw{};
    raw.fill(0.0125);
    raw[0] = 3.0;
    raw[10] = 1.1125;
    raw[14] = 0.9625;
    raw[5] = raw[9] = 0.8625;
    raw[19] = 0.7625;
    raw[11] = 0.6625;
    double m = 0, v = 0;
    for (double x : raw) m += x / 24;
    // This is the population variance, divided by 24 and not 23. The softmax temperature is 1.4
    // times the deviation, about 0.935 here, so scaling all raw scores by one factor would leave
    // the result unchanged.
    for (double x : raw) v += (x - m) * (x - m) / 24;
    EXPECT_NEAR(std::sqrt(v), 0.66797, 1e-5);
    const CandidateScores expected = _softmax(raw, 1.4 * std::sqrt(v));
    for (int i = 0; i < 24; ++i) EXPECT_NEAR(p[i], expected[i], 1e-12) << i;
    EXPECT_NEAR(p[0], 0.431, 1e-3);
}

TEST(ChordScores, DominantToTonicFavoursTonic)
{
    const std::vector<BarObservation> obs{{7, "major", 0.8, {}}, {0, "major", 1.0, {}}};
    const CandidateScores p = _weighted_chord_scores(obs);
    EXPECT_EQ(std::max_element(p.begin(), p.end()) - p.begin(), 0);
}

TEST(ChordKeyScores, Counts)
{
    const auto ranked = _chord_key_scores({{0, "major"}, {0, "major"}, {7, "major"}});
    EXPECT_EQ(ranked[0], (RankedKey{5.2, 0, "major"}));
    EXPECT_EQ(ranked[1].root, 7);
    EXPECT_DOUBLE_EQ(ranked[1].score, 4.0);
    // An empty progression still yields all 24 keys, in index order, so the ranking stays fixed
    // when no chord separates them.
    const auto empty = _chord_key_scores({});
    for (int i = 0; i < 24; ++i) EXPECT_EQ(_candidate_index(empty[i].root, empty[i].mode), i);
}

TEST(RootFusion, DegenerateInputIsUniform)
{
    const ChromaMatrix chroma = ChromaMatrix::zeros(8);
    ordered::OrderedJson d = ordered::OrderedJson::object();
    // Zero scores, silent chroma and no beats leave nothing to tell the keys apart. Every signal's
    // winner then falls to index 0, which is why the agreement is a full 1.0.
    const RootFusion f = _root_signal_fusion(CandidateScores{}, chroma, chroma, std::vector<std::int64_t>{}, &d);
    for (double x : f.fused) EXPECT_NEAR(x, 1.0 / 24, 1e-15);
    EXPECT_DOUBLE_EQ(f.signal_agreement, 1.0);
    const auto& e = d["root_fusion"];
    EXPECT_EQ(e["phase"], 0);
    EXPECT_EQ(e["bars"], 0);
    EXPECT_EQ(e["winners"], ordered::OrderedJson::array({0, 0, 0, 0}));
    // The four weights sum to 1 even without bars: 0.746 + 0.11 + 0.074 + 0.07. In the 200-frame
    // test below, bass and cadence gain 0.04 and 0.056, and the profile gives up just that 0.096.
    EXPECT_NEAR(e["weights"]["profile"].get<double>(), 0.746, 1e-12);
    EXPECT_NEAR(e["weights"]["bass"].get<double>(), 0.11, 1e-12);
    EXPECT_NEAR(e["weights"]["chord_cadence"].get<double>(), 0.074, 1e-12);
    EXPECT_NEAR(e["weights"]["phrase_edges"].get<double>(), 0.07, 1e-12);
}

TEST(RootFusion, ManyBarsOfAMinor)
{
    const std::size_t n = 200;
    ChromaMatrix chroma = ChromaMatrix::zeros(n), bass = ChromaMatrix::zeros(n);
    std::vector<std::int64_t> beats;
    for (std::size_t f = 0; f < n; ++f) {
        chroma.at(9, f) = 1.0;
        chroma.at(0, f) = 0.8;
        chroma.at(4, f) = 0.7;
        bass.at(9, f) = 1.0;
        if (f % 4 == 0) beats.push_back(static_cast<std::int64_t>(f));
    }
    CandidateScores profile{};
    profile.fill(0.01);
    profile[19] = 0.5;
    ordered::OrderedJson d = ordered::OrderedJson::object();
    const RootFusion f = _root_signal_fusion(profile, chroma, bass, beats, &d);
    EXPECT_EQ(std::max_element(f.fused.begin(), f.fused.end()) - f.fused.begin(), 19);
    const auto& w = d["root_fusion"]["weights"];
    EXPECT_NEAR(w["profile"].get<double>(), 0.65, 1e-12);
    EXPECT_NEAR(w["bass"].get<double>(), 0.15, 1e-12);
    EXPECT_NEAR(w["chord_cadence"].get<double>(), 0.13, 1e-12);
    // The bass cannot tell A minor from A major; its winner is the major key (lower index).
    EXPECT_EQ(d["root_fusion"]["winners"][1], 18);
    // Only the bass picks a key other than 19, so the agreement loses its weight of 0.15 and
    // nothing more.
    const double agreement = f.signal_agreement;
    EXPECT_NEAR(agreement, 1.0 - 0.15, 1e-12);
    // The comparison is exact because leaving out the diagnostics object must not change the
    // arithmetic.
    const RootFusion plain = _root_signal_fusion(profile, chroma, bass, beats, nullptr);
    EXPECT_EQ(plain.fused, f.fused);
    EXPECT_EQ(plain.signal_agreement, f.signal_agreement);
}

TEST(RootFusion, FewBeatsUseEveryBeatForTheBass)
{
    ChromaMatrix chroma = ChromaMatrix::zeros(50), bass = ChromaMatrix::zeros(50);
    for (std::size_t f = 0; f < 50; ++f) bass.at(2, f) = 1.0;  // D in the bass
    ordered::OrderedJson d = ordered::OrderedJson::object();
    // Three beats do not fill a four-beat bar, so no bar is counted, yet the bass must still name
    // a winner: D is pitch class 2, hence index 4.
    _root_signal_fusion(CandidateScores{}, chroma, bass, std::vector<std::int64_t>{5, 10, 15}, &d);
    EXPECT_EQ(d["root_fusion"]["bars"], 0);
    EXPECT_EQ(d["root_fusion"]["winners"][1], 4);  // D major
}

}  // namespace
}  // namespace analyzer
