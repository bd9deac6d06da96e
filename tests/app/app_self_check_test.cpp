/*
 * Exercises the self-check inside the test process, in the order it works: the synthesized track,
 * the verdict on a reading, and the complete run with an analysis callback supplied by the test.
 * The first two call plain functions and compare values or messages. The last needs a Sandbox
 * applied to this process, so that the temporary folder lands where the test can look for
 * leftovers.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <fstream>

#include "app/app.h"
#include "app_environment.h"
#include "shared/package_constants.h"

namespace {

using app::SmokeReading;

// The 264600 samples are 24 whole periods of 11025, so a position modulo 11025 is the offset
// inside its period. Five clamped clicks with two samples each give the 10 expected peaks.
TEST(SelfCheck, SyntheticTrackClampsOnlyTheClickPeaks)
{
    const std::vector<std::int16_t> samples = app::synthesize_smoke_track();
    ASSERT_EQ(samples.size(), 264600u);
    EXPECT_EQ(samples[0], 0);
    // Samples 18 and 19 of five of the clicks go over +1.0; nothing reaches -1.0.
    std::vector<std::size_t> clamped;
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (samples[i] == 32767) clamped.push_back(i);
    ASSERT_EQ(clamped.size(), 10u);
    for (std::size_t i : clamped) {
        // Index 11043, for example, reduces to offset 18 of the second period.
        const std::size_t offset = i % 11025;
        EXPECT_TRUE(offset == 18 || offset == 19) << i;
    }
    EXPECT_EQ(std::count(samples.begin(), samples.end(), std::int16_t{-32767}), 0);
}

// The tempo bounds are inclusive: 119.0 and 121.0 pass, 118.99 and 121.01 fail. Energy passes from
// 1 to 10, and the key must be the exact text 8A, so 08A fails.
TEST(SelfCheck, JudgesTempoKeyAndEnergy)
{
    struct Case {
        const char* label;
        SmokeReading reading;
        const char* expected;  // pass line, or the failure message
        bool passes;
    };
    const Case cases[] = {
        {"exact", {120.0, "8A", 5}, "ZELVAR bundle smoke test passed: 120.0 BPM / 8A / Kivo Energy 5", true},
        {"lower edge", {119.0, "8A", 5}, "ZELVAR bundle smoke test passed: 119.0 BPM / 8A / Kivo Energy 5", true},
        {"upper edge", {121.0, "8A", 1}, "ZELVAR bundle smoke test passed: 121.0 BPM / 8A / Kivo Energy 1", true},
        {"decimals", {119.84, "8A", 10}, "ZELVAR bundle smoke test passed: 119.84 BPM / 8A / Kivo Energy 10", true},
        {"too slow", {118.99, "8A", 5}, "Bundled BPM/KEY check failed: 118.99 BPM / 8A.", false},
        {"too fast", {121.01, "8A", 5}, "Bundled BPM/KEY check failed: 121.01 BPM / 8A.", false},
        {"no tempo", {std::nullopt, "8A", 5}, "Bundled BPM/KEY check failed: None BPM / 8A.", false},
        {"relative major", {120.0, "8B", 5}, "Bundled BPM/KEY check failed: 120.0 BPM / 8B.", false},
        {"padded code", {120.0, "08A", 5}, "Bundled BPM/KEY check failed: 120.0 BPM / 08A.", false},
        {"empty code", {120.0, "", 5}, "Bundled BPM/KEY check failed: 120.0 BPM / .", false},
        // Both wrong: the key message comes first.
        {"key before energy", {120.0, "9A", 0}, "Bundled BPM/KEY check failed: 120.0 BPM / 9A.", false},
        {"energy 0", {120.0, "8A", 0}, "Bundled Kivo Energy check failed: 0.", false},
        {"energy 11", {120.0, "8A", 11}, "Bundled Kivo Energy check failed: 11.", false},
        {"no energy", {120.0, "8A", std::nullopt}, "Bundled Kivo Energy check failed: None.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.passes) {
            EXPECT_EQ(app::judge_smoke_reading(c.reading), c.expected);
        } else {
            // A normal return must be reported here, or a wrongly accepted reading would go
            // unnoticed. Another exception type is not caught and fails the test by itself.
            try {
                app::judge_smoke_reading(c.reading);
                ADD_FAILURE() << "passed";
            } catch (const app::SmokeTestFailure& failure) {
                EXPECT_STREQ(failure.what(), c.expected);
            }
        }
    }
}

// The sample the analysis gets, and the folder that holds it, with an analysis stand-in.
TEST(SelfCheck, FolderHoldsOneCanonicalWaveAndIsRemovedOnEveryOutcome)
{
    app_test::Sandbox sandbox;
    // Without this the self-check would use the real temporary folder, and the search for
    // leftovers in the sandbox would prove nothing.
    sandbox.apply_to_this_process();
    struct Case {
        const char* label;
        std::function<SmokeReading()> outcome;
        bool passes;
    };
    const Case cases[] = {
        {"pass",
         [] {
             return SmokeReading{120.0, "8A", 4};
         },
         true},
        {"wrong key",
         [] {
             return SmokeReading{120.0, "5A", 4};
         },
         false},
        {"analysis raises", []() -> SmokeReading { throw std::runtime_error("decoder broke"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Kept outside the callback because the file can only be examined while the analysis runs.
        std::uintmax_t size = 0;
        std::string folder;
        auto analysis = [&](const std::string& wav) {
            const std::filesystem::path path(wav);
            size = std::filesystem::file_size(path);
            folder = path.parent_path().filename().string();
            EXPECT_EQ(path.filename(), "smoke.wav");
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
            return c.outcome();
        };
        if (c.passes) {
            EXPECT_NO_THROW(app::run_smoke_test(analysis));
        } else {
            EXPECT_ANY_THROW(app::run_smoke_test(analysis));
        }
        // 44 header bytes plus two bytes per sample make 529244. The initial 0 would also show
        // here if the callback had never run.
        EXPECT_EQ(size, 44u + 2u * 264600u);
        EXPECT_EQ(folder.rfind("tarnov-smoke-", 0), 0u) << folder;
        EXPECT_TRUE(sandbox.tmp_entries("tarnov-smoke-").isEmpty());
    }
    // The self-check counts as a packaged run from its first step.
    EXPECT_TRUE(package_constants::frozen());
}

}  // namespace
