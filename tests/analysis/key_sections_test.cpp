#include "analysis/key_sections.h"

#include <gtest/gtest.h>

namespace analyzer {
namespace {

// A chroma whose every frame holds the A minor triad (A, C, E) with A strongest.
ChromaMatrix triad_chroma(std::size_t frames)
{
    ChromaMatrix c = ChromaMatrix::zeros(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        c.at(9, f) = 1.0;
        c.at(0, f) = 0.8;
        c.at(4, f) = 0.7;
    }
    return c;
}

TEST(SectionStarts, Examples)
{
    using S = std::vector<std::size_t>;
    EXPECT_EQ(_section_starts(200, 258), S{0});
    EXPECT_EQ(_section_starts(258, 258), S{0});
    EXPECT_EQ(_section_starts(300, 258), (S{0, 42}));
    EXPECT_EQ(_section_starts(516, 258), (S{0, 129, 258}));
    EXPECT_EQ(_section_starts(600, 258), (S{0, 129, 258, 342}));
    EXPECT_EQ(_section_starts(700, 323), (S{0, 161, 322, 377}));
}

TEST(SectionVotes, ShortTrackHasOneSectionAndEqualVotes)
{
    const SectionVotes v = _section_key_votes(triad_chroma(100), std::vector<double>(100, 0.1), 22050);
    ASSERT_EQ(v.tops.size(), 1u);
    ASSERT_EQ(v.weights.size(), 1u);
    EXPECT_EQ(v.votes, v.early_votes);
    EXPECT_EQ(v.tops[0], 19);  // A minor
    double sum = 0;
    for (double x : v.votes) sum += x;
    EXPECT_NEAR(sum, 1.0, 1e-12);
}

TEST(SectionVotes, EarlyVotesCountTheFirstFourSections)
{
    // 5 sections of 258 frames at step 129: 0,129,258,387 then tail 774-258=516.
    ChromaMatrix c = triad_chroma(774);
    // Make the last section C major (C, E, G) so it differs from the rest.
    for (std::size_t f = 600; f < 774; ++f) {
        c.at(9, f) = 0.0;
        c.at(0, f) = 1.0;
        c.at(4, f) = 0.8;
        c.at(7, f) = 0.7;
    }
    const SectionVotes v = _section_key_votes(c, {}, 22050);
    ASSERT_EQ(v.tops.size(), 5u);
    EXPECT_NE(v.votes, v.early_votes);
    // Empty RMS curve: loudness 1.0, weight = clip(clarity) * 1.25.
    for (double w : v.weights) {
        EXPECT_GE(w, 0.15 * 1.25 - 1e-12);
        EXPECT_LE(w, 2.0 * 1.25 + 1e-12);
    }
    const SectionVotes four = _section_key_votes(triad_chroma(645), {}, 22050);  // 0,129,258,387
    EXPECT_EQ(four.tops.size(), 4u);
    EXPECT_EQ(four.votes, four.early_votes);
}

TEST(SectionVotes, WeightFollowsClarityTimesLoudness)
{
    // One section, flat chroma: clarity 0 -> 0.15; loudness factors by RMS level.
    const ChromaMatrix flat = [] {
        ChromaMatrix c = ChromaMatrix::zeros(50);
        std::fill(c.values.begin(), c.values.end(), 0.5);
        return c;
    }();
    struct Case {
        const char* label;
        std::vector<double> rms;
        double weight;
    };
    const Case cases[] = {
        {"at reference", std::vector<double>(50, 0.2), 0.15 * 1.25},
        {"empty curve", {}, 0.15 * 1.25},
        {"silent", std::vector<double>(50, 0.0), 0.15 * 0.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const SectionVotes v = _section_key_votes(flat, c.rms, 22050);
        ASSERT_EQ(v.weights.size(), 1u);
        EXPECT_NEAR(v.weights[0], c.weight, 1e-12);
        EXPECT_EQ(v.tops[0], 0);  // even distribution: first maximum, C major
        EXPECT_NEAR(v.votes[5], 1.0 / 24, 1e-12);
    }
    // A clear section at full level gets the larger clarity factor and the 1.5 loudness cap.
    std::vector<double> loud(300, 0.1);
    for (std::size_t i = 0; i < 258; ++i) loud[i] = 1.0;
    const SectionVotes v = _section_key_votes(triad_chroma(300), loud, 22050);
    ASSERT_EQ(v.weights.size(), 2u);
    // Clarity of (1, .8, .7, 0 x 9): (1 - 0) / (2.5 / 12) = 4.8 -> 2.0.
    EXPECT_NEAR(v.weights[0], 2.0 * 1.25, 1e-12);
}

TEST(RollingTimeline, WindowsAndEntries)
{
    const ChromaMatrix a = triad_chroma(700);
    const ChromaMatrix b = triad_chroma(900);
    const auto timeline = _rolling_key_timeline({{0.55, &a}, {0.45, &b}}, 22050);
    ASSERT_EQ(timeline.size(), 4u);
    EXPECT_DOUBLE_EQ(timeline[0].start_seconds, 0.0);
    EXPECT_DOUBLE_EQ(timeline[1].start_seconds, 14.95);
    EXPECT_DOUBLE_EQ(timeline[2].start_seconds, 29.91);
    EXPECT_DOUBLE_EQ(timeline[3].start_seconds, 35.02);
    EXPECT_DOUBLE_EQ(timeline[3].end_seconds, 65.02);
    EXPECT_EQ(timeline[0].camelot, "8A");
    EXPECT_EQ(timeline[0].musical_key, "A Minor");
    EXPECT_GT(timeline[0].profile_margin, 0.0);
    EXPECT_TRUE(_rolling_key_timeline({}, 22050).empty());
    const ChromaMatrix none = ChromaMatrix::zeros(0);
    EXPECT_TRUE(_rolling_key_timeline({{1.0, &none}}, 22050).empty());
    const auto j = to_json(timeline[0]);
    EXPECT_EQ(j.begin().key(), "start_seconds");
}

}  // namespace
}  // namespace analyzer
