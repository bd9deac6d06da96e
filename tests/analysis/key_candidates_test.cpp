/*
 * Checks the numbering of the 24 major and minor keys and the scores built on it. A key's index is
 * twice its root plus one for minor, and the score arrays are laid out by that index, so profile
 * scores, ranking and Camelot lookup must all agree on it. Each Camelot number joins one minor and
 * one major index, whose scores are summed. Degenerate inputs (flat or zero vectors, zero
 * temperature, missing tempo) have fixed results here rather than NaN.
 */
#include "analysis/key_candidates.h"

#include <cmath>

#include <gtest/gtest.h>

#include "analysis/analyzer_constants.h"
#include "base/errors.h"

namespace analyzer {
namespace {

TEST(KeyCandidates, IndexAndInverse)
{
    // 2 * 9 + 1 = 19 for minor; other mode texts count as major, so root 3 gives 6 below.
    EXPECT_EQ(_candidate_index(9, "minor"), 19);
    EXPECT_EQ(_candidate_index(0, "major"), 0);
    EXPECT_EQ(_candidate_index(3, "Minor"), 6);  // only the exact text "minor" counts as minor
    EXPECT_EQ(_candidate_from_index(19), (KeyCandidate{9, "minor"}));
    EXPECT_EQ(_candidate_from_index(0), (KeyCandidate{0, "major"}));
    for (int i = 0; i < 24; ++i) {
        const KeyCandidate c = _candidate_from_index(i);
        EXPECT_EQ(_candidate_index(c.root, c.mode), i);
    }
}

TEST(KeyCandidates, ProfileScore)
{
    EXPECT_DOUBLE_EQ(_profile_score(MAJOR_PROFILE, MAJOR_PROFILE, 0), 1.0);
    for (int r : {1, 5, 11}) {
        SCOPED_TRACE(r);
        PitchVector rotated{};
        // Adding 12 keeps the index from going negative, as % keeps the sign in C++: i = 0, r = 5
        // reads element 7.
        for (int i = 0; i < 12; ++i) rotated[i] = MINOR_PROFILE[((i - r) % 12 + 12) % 12];
        EXPECT_NEAR(_profile_score(rotated, MINOR_PROFILE, r), 1.0, 1e-12);
    }
    const PitchVector flat{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    const PitchVector zero{};
    for (const PitchVector& v : {flat, zero}) {
        const CandidateScores scores = _candidate_profile_scores(v);
        const CandidateScores p = _softmax(scores);
        for (int i = 0; i < 24; ++i) {
            // A vector without spread has no correlation, so all keys get the lowest score and
            // softmax shares the probability evenly.
            EXPECT_EQ(scores[i], -1.0);
            EXPECT_NEAR(p[i], 1.0 / 24.0, 1e-15);
        }
    }
}

TEST(KeyCandidates, Softmax)
{
    const std::vector<double> even = _softmax(std::vector<double>{0.0, 0.0}, 0.12);
    EXPECT_DOUBLE_EQ(even[0], 0.5);
    EXPECT_DOUBLE_EQ(even[1], 0.5);
    const std::vector<double> two = _softmax(std::vector<double>{1.0, 0.0}, 0.12);
    const double e = std::exp(-1.0 / 0.12);
    EXPECT_NEAR(two[0], 1.0 / (1.0 + e), 1e-15);
    EXPECT_NEAR(two[1], e / (1.0 + e), 1e-15);
    const std::vector<double> far = _softmax(std::vector<double>{100.0, 0.0}, 0.12);
    // 100 / 0.12 = 833, and exp(-833) underflows to 0; the exponent is held at -40, so the loser
    // stays above zero.
    EXPECT_NEAR(far[1], std::exp(-40.0) / (1.0 + std::exp(-40.0)), 1e-30);
    EXPECT_GT(far[1], 0.0);
    // Temperature 0 must not divide by zero: the two equal maxima share the probability.
    const std::vector<double> cold = _softmax(std::vector<double>{2.0, 1.0, 2.0}, 0.0);
    EXPECT_NEAR(cold[0], 0.5, 1e-12);
    EXPECT_NEAR(cold[2], 0.5, 1e-12);
}

TEST(KeyCandidates, RankKeyCandidatesOfZeroVectorKeepsCandidateOrder)
{
    const std::vector<RankedKey> ranked = _rank_key_candidates(PitchVector{});
    ASSERT_EQ(ranked.size(), 24u);
    for (int i = 0; i < 24; ++i) {
        EXPECT_EQ(ranked[i].score, -1.0);
        EXPECT_EQ(_candidate_index(ranked[i].root, ranked[i].mode), i);
    }
}

TEST(CamelotNumbers, NumberScores)
{
    CandidateScores scores{};
    scores[19] = 0.3;
    scores[0] = 0.2;
    const NumberScores numbers = _camelot_number_scores(scores);
    ASSERT_EQ(numbers.size(), 12u);
    for (int n = 1; n <= 12; ++n) {
        EXPECT_EQ(numbers[n - 1].first, std::to_string(n));
        // Index 19 (A minor) and index 0 (C major) both belong to 8: 0.3 + 0.2 = 0.5.
        EXPECT_DOUBLE_EQ(numbers[n - 1].second, n == 8 ? 0.5 : 0.0);
    }
    CandidateScores equal{};
    equal.fill(1.0 / 24);
    // On a full tie the first number wins.
    EXPECT_EQ(best_camelot_number(_camelot_number_scores(equal)), "1");
}

TEST(CamelotNumbers, IndicesForNumber)
{
    EXPECT_EQ(_indices_for_camelot_number("8"), std::make_pair(19, 0));
    EXPECT_EQ(_indices_for_camelot_number("1"), std::make_pair(17, 22));
    EXPECT_EQ(_indices_for_camelot_number("12"), std::make_pair(3, 8));
    for (const char* bad : {"13", "0", "08", "8A", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(_indices_for_camelot_number(bad), errors::KeyError);
    }
}

TEST(CamelotNumbers, PairProbabilities)
{
    struct Case {
        double a, b, pa, pb;
    };
    // Negative scores count as 0, and a sum near 0 splits evenly; otherwise 1 and 3 give 1/4 and
    // 3/4.
    const Case cases[] = {{0, 0, 0.5, 0.5},  {-1, -2, 0.5, 0.5}, {1e-13, 0, 0.5, 0.5},
                          {-1, 3, 0.0, 1.0}, {1, 3, 0.25, 0.75}, {2, 2, 0.5, 0.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << "," << c.b);
        const auto [pa, pb] = _pair_probabilities(c.a, c.b);
        EXPECT_DOUBLE_EQ(pa, c.pa);
        EXPECT_DOUBLE_EQ(pb, c.pb);
    }
}

TEST(CamelotNumbers, SectionDurations)
{
    using D = std::vector<std::pair<double, double>>;
    const D standard{{0.2, 7.5}, {0.5, 15.0}, {0.3, 30.0}};
    for (std::optional<double> bpm : {std::optional<double>{}, std::optional<double>{0.0}, std::optional<double>{-3.0},
                                      std::optional<double>{NAN}, std::optional<double>{128.0}}) {
        EXPECT_EQ(_section_durations_seconds(bpm), standard);
    }
    // Lengths are 16, 32 and 64 beats within limits: at 60 BPM the 64 s are cut to 48, at 174 the
    // first, 5.5 s, is raised to 7.5.
    const D slow = _section_durations_seconds(60.0);
    EXPECT_EQ(slow, (D{{0.2, 16.0}, {0.5, 32.0}, {0.3, 48.0}}));
    const D fast = _section_durations_seconds(174.0);
    EXPECT_DOUBLE_EQ(fast[0].second, 7.5);
    EXPECT_NEAR(fast[1].second, 11.034, 1e-3);
    EXPECT_NEAR(fast[2].second, 22.069, 1e-3);
}

}  // namespace
}  // namespace analyzer
