/*
 * Checks the decision between a minor key and its relative major, from single votes up to the
 * combined evidence. Pairs hold the minor side first and the major side second, and the roots used
 * are 9 for A minor and 0 for C major. The first tests try the helpers on small worked numbers:
 * weighted vote, consensus, rescue of a minor reading and section scores. The last two run the
 * whole evidence call on synthetic chroma and bass, checking its diagnostics and how reliability
 * grows with the number of bars.
 */
#include "analysis/key_mode.h"

#include <gtest/gtest.h>

namespace analyzer {
namespace {

TEST(PairVote, Examples)
{
    struct Case {
        const char* label;
        std::vector<VoteComponent> components;
        double minor, major, agreement;
    };
    // Components are weight, minor, major. In the last row {0, 0} counts as an even split and {2,
    // 1} as 2/3 to 1/3, so minor is 0.5 * 0.5 + 0.5 * 2/3 = 7/12. Agreement is the larger weight
    // gathered on one side, whichever side wins: in the fourth row minor wins with 0.67, but the
    // two components leaning to major weigh 0.6 together against 0.4.
    const Case cases[] = {
        {"empty", {}, 0.5, 0.5, 0.0},
        {"zero weights", {{0.0, 1, 0}, {0.0, 0, 1}}, 0.5, 0.5, 0.0},
        {"opposed", {{0.65, 1, 0}, {0.35, 0, 1}}, 0.65, 0.35, 0.65},
        {"agreement of the losing side", {{0.4, 1, 0}, {0.3, 0.45, 0.55}, {0.3, 0.45, 0.55}}, 0.67, 0.33, 0.6},
        {"no-evidence component", {{0.5, 0, 0}, {0.5, 2, 1}}, 7.0 / 12, 5.0 / 12, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const PairVote v = _weighted_pair_vote(c.components);
        EXPECT_NEAR(v.minor, c.minor, 1e-12);
        EXPECT_NEAR(v.major, c.major, 1e-12);
        EXPECT_NEAR(v.agreement, c.agreement, 1e-12);
    }
}

TEST(ConsensusVote, Examples)
{
    const auto minor = _resolution_consensus_vote({0.6, 0.4}, {0.55, 0.45}, {0.65, 0.35});
    ASSERT_TRUE(minor);
    EXPECT_NEAR(minor->first, 0.6, 1e-12);
    // One nearly even vote, 0.52 to 0.48, is enough to refuse a consensus, however clear the other
    // two are.
    EXPECT_FALSE(_resolution_consensus_vote({0.52, 0.48}, {0.9, 0.1}, {0.9, 0.1}));
    const auto major = _resolution_consensus_vote({0.4, 0.6}, {0.3, 0.7}, {0.35, 0.65});
    ASSERT_TRUE(major);
    EXPECT_NEAR(major->first, 0.35, 1e-12);
    EXPECT_NEAR(major->second, 0.65, 1e-12);
}

TEST(HarmonicMinorRescue, Examples)
{
    // A primary pair that already leans to minor, or is tied, comes back unchanged with agreement
    // 0, although the other five pairs are the ones that bring about the rescue below.
    for (EvidencePair primary : {EvidencePair{0.6, 0.4}, EvidencePair{0.5, 0.5}}) {
        const RescueResult r = _harmonic_minor_rescue(primary, {0.7, 0.3}, {0.6, 0.4}, {0.5, 0.5}, {0.6, 0.4},
                                                      {0.45, 0.55});
        EXPECT_EQ(r, (RescueResult{primary.first, primary.second, 0.0, false}));
    }
    const RescueResult applied =
        _harmonic_minor_rescue({0.4, 0.6}, {0.7, 0.3}, {0.6, 0.4}, {0.5, 0.5}, {0.6, 0.4}, {0.45, 0.55});
    EXPECT_TRUE(applied.rescued);
    EXPECT_NEAR(applied.minor, 0.58, 1e-12);
    EXPECT_NEAR(applied.major, 0.42, 1e-12);
    EXPECT_NEAR(applied.agreement, 0.65, 1e-12);
    // Only the last pair differs from the applied case: 0.25 to 0.75 in place of 0.45 to 0.55. A
    // major reading that strong blocks the rescue, and the primary pair is returned.
    const RescueResult refused =
        _harmonic_minor_rescue({0.4, 0.6}, {0.7, 0.3}, {0.6, 0.4}, {0.5, 0.5}, {0.6, 0.4}, {0.25, 0.75});
    EXPECT_EQ(refused, (RescueResult{0.4, 0.6, 0.0, false}));
}

TEST(SectionModeScores, Examples)
{
    PitchVector bass{};
    bass[9] = 0.4;
    bass[0] = 0.2;
    const BarObservation tonic{9, "minor", 0.5, bass};
    const auto [minor, major] = _section_mode_scores({tonic}, 9, 0);
    // The raw evidence, 0.445 for minor and 0.11 for major, is divided by its sum 0.555, giving
    // about 0.802 and 0.198.
    const double pm = 0.445 / 0.555, pj = 0.11 / 0.555;
    // A section's weight runs from 0.35 with no margin to 1 with a full one. Here it is 0.35 +
    // 0.65 * 0.604 = 0.742, and 0.742 * 0.802 gives the 0.595 below.
    const double w = 0.35 + 0.65 * (pm - pj);
    EXPECT_NEAR(minor, w * pm, 1e-12);
    EXPECT_NEAR(major, w * pj, 1e-12);
    EXPECT_NEAR(minor, 0.595, 1e-3);

    // E major with an empty bass vector favours neither side, so each gets half of the lowest
    // weight: 0.35 * 0.5 = 0.175.
    const BarObservation neutral{4, "major", 1.0, PitchVector{}};
    const auto [a, b] = _section_mode_scores({neutral}, 9, 0);
    EXPECT_DOUBLE_EQ(a, 0.175);
    EXPECT_DOUBLE_EQ(b, 0.175);
    // Nine observations make two sections: 8 neutral (0.175 each side) and 1 tonic.
    std::vector<BarObservation> nine(8, neutral);
    nine.push_back(tonic);
    // Section scores are added and not averaged, so the two sides together can exceed 1, as they
    // do here with about 1.09.
    const auto [c, d] = _section_mode_scores(nine, 9, 0);
    EXPECT_NEAR(c, 0.175 + w * pm, 1e-12);
    EXPECT_NEAR(d, 0.175 + w * pj, 1e-12);
    EXPECT_EQ(_section_mode_scores({}, 9, 0), (EvidencePair{0.0, 0.0}));
}

TEST(RelativeModeEvidence, WithoutBarsUsesTheBassMean)
{
    ChromaMatrix chroma = ChromaMatrix::zeros(40);
    ChromaMatrix bass = ChromaMatrix::zeros(40);
    for (std::size_t f = 0; f < 40; ++f) {
        bass.at(9, f) = 0.3;
        bass.at(0, f) = 0.1;
    }
    ordered::OrderedJson d = ordered::OrderedJson::object();
    // These entries exist before the call to show that phase is overwritten in its place, from 7
    // to 0, while new keys are appended after them.
    d["other"] = 1;
    d["phase"] = 7;
    const RelativeModeEvidence r =
        _relative_mode_evidence(chroma, bass, std::vector<std::int64_t>{}, 9, 0, {0.2, 0.3}, &d);
    EXPECT_NEAR(r.minor_evidence, 0.6585, 1e-12);
    EXPECT_NEAR(r.major_evidence, 0.3415, 1e-12);
    EXPECT_NEAR(r.agreement, 0.65, 1e-12);
    EXPECT_DOUBLE_EQ(r.reliability, 0.25);
    EXPECT_FALSE(r.resolution_conflict);

    const std::vector<std::string> keys{"other", "phase", "downbeat", "cadence", "section", "triad", "profile",
                                        "resolution_consensus", "resolution_consensus_active",
                                        "harmonic_minor_rescue", "resolution_conflict", "bars", "agreement",
                                        "reliability"};
    std::vector<std::string> got;
    for (auto it = d.begin(); it != d.end(); ++it) got.push_back(it.key());
    EXPECT_EQ(got, keys);  // existing keys keep their place
    // The bass mean gives 0.3 / (0.3 + 0.1) = 0.75, and the profile pair {0.2, 0.3} is scaled to
    // 0.4 and 0.6.
    EXPECT_NEAR(d["downbeat"][0].get<double>(), 0.75, 1e-12);
    EXPECT_NEAR(d["profile"][1].get<double>(), 0.6, 1e-12);
    EXPECT_TRUE(d["resolution_consensus"].is_null());
    EXPECT_EQ(d["bars"], 0);
    EXPECT_EQ(d["phase"], 0);
    EXPECT_EQ(d["harmonic_minor_rescue"], false);

    const RelativeModeEvidence plain =
        _relative_mode_evidence(chroma, bass, std::vector<std::int64_t>{}, 9, 0, {0.2, 0.3}, nullptr);
    EXPECT_EQ(plain, r);
}

TEST(RelativeModeEvidence, ReliabilityFollowsBarCount)
{
    // A minor bars with A in the bass: the minor side must win.
    for (int bars : {1, 5, 12, 14}) {
        SCOPED_TRACE(bars);
        // Eight frames a bar, with a beat on every second frame, make four beats to the bar.
        const std::size_t n = static_cast<std::size_t>(bars) * 8;
        ChromaMatrix chroma = ChromaMatrix::zeros(n);
        ChromaMatrix bass = ChromaMatrix::zeros(n);
        std::vector<std::int64_t> beats;
        for (std::size_t f = 0; f < n; ++f) {
            chroma.at(9, f) = 1.0;
            chroma.at(0, f) = 0.8;
            chroma.at(4, f) = 0.7;
            bass.at(9, f) = 1.0;
            if (f % 2 == 0) beats.push_back(static_cast<std::int64_t>(f));
        }
        const RelativeModeEvidence r = _relative_mode_evidence(chroma, bass, beats, 9, 0, {0.6, 0.4}, nullptr);
        // The expected values fit bars / 12 held between 0.35 and 1: one bar would give 0.083 and
        // is raised to 0.35, five give 0.417, and 12 and 14 both give 1. With no bars at all, the
        // test above expects 0.25, which is below that floor.
        const double expected = bars == 1 ? 0.35 : (bars == 5 ? 5.0 / 12 : 1.0);
        EXPECT_NEAR(r.reliability, expected, 1e-12);
        EXPECT_GT(r.minor_evidence, r.major_evidence);
        EXPECT_FALSE(r.resolution_conflict);
    }
}

}  // namespace
}  // namespace analyzer
