/*
 * Drives the track analysis end to end on small audio files synthesised for each case, then checks
 * the result record, the progress steps, the diagnostics and the error texts. The file-based tests
 * write samples to a temporary folder, run analyze_file on the path and compare the key, tempo or
 * exception with what the synthesised music or the broken input calls for. Two groups skip the
 * files: one feeds numbers straight to the progress reporter, the other hands samples to the onset
 * and beat functions that the key detection builds on. Expected keys are Camelot codes, where 8A
 * is A minor and 8B its relative major, C.
 */
#include "analysis/analyzer.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "analysis/audio_loading.h"
#include "analysis/key_decision.h"
#include "analysis/tempo.h"
#include "base/errors.h"
#include "key_test_audio.h"

namespace analyzer {
namespace {

using key_test_audio::Chord;

// GoogleTest builds a new fixture for each test, so each gets its own folder, removed with the
// fixture. Two tests can therefore both write "a.wav" without seeing each other's file.
class AnalyzeFile : public testing::Test {
protected:
    // Only forms the absolute path and creates nothing, which lets the missing-file case use it
    // for a name that is not there.
    std::string file(const std::string& name) const { return QDir(dir.path()).filePath(QString::fromStdString(name)).toStdString(); }
    // An existing file of the same name is replaced, which the loops that reuse one name rely on.
    // `as_float` is for samples too faint to survive integer rounding.
    std::string write(const std::string& name, const std::vector<double>& y, bool as_float = false) const
    {
        const std::string p = file(name);
        key_test_audio::write_wav(p, y, key_test_audio::RATE, as_float);
        return p;
    }
    QTemporaryDir dir;
};

TEST_F(AnalyzeFile, SelfCheckTrackIsAMinorAt120)
{
    const std::string path = write("smoke.wav", key_test_audio::self_check_track());
    std::vector<int> steps;
    const models::TrackResult r = analyze_file(path, [&](int v) { steps.push_back(v); });
    // The whole sequence is compared, so an added, dropped or reordered progress step fails here
    // even when the result is right.
    EXPECT_EQ(steps, (std::vector<int>{5, 20, 45, 75, 95, 100}));
    ASSERT_TRUE(r.bpm);
    EXPECT_NEAR(*r.bpm, 120.0, 1.0);
    EXPECT_EQ(r.camelot, "8A");
    EXPECT_EQ(r.musical_key, "A Minor");
    EXPECT_TRUE(r.analyzed());
    EXPECT_EQ(r.status, "Đã phân tích");
    EXPECT_EQ(r.path, path);
    EXPECT_EQ(r.original_path, path);
    ASSERT_TRUE(r.duration);
    EXPECT_DOUBLE_EQ(*r.duration, 12.0);
    ASSERT_TRUE(r.confidence);
    EXPECT_GE(*r.confidence, 0.16);
    EXPECT_LE(*r.confidence, 0.9);
    // Holds the confidence to three decimals: 0.537 gives 537 on both sides, while 0.5374 would
    // give 537.4 against 537.
    EXPECT_DOUBLE_EQ(*r.confidence * 1000.0, std::round(*r.confidence * 1000.0));
    EXPECT_FALSE(r.analysis_engine_version.empty());
    EXPECT_EQ(r.features.size(), 31u);
}

// A folder must give the same message as a missing path. The empty step list shows that the check
// comes before the first report, the 5 seen in a successful run.
TEST_F(AnalyzeFile, MissingFileAndFolderFailBeforeAnyProgress)
{
    for (const std::string& p : {file("nothing.wav"), dir.path().toStdString()}) {
        SCOPED_TRACE(p);
        std::vector<int> steps;
        // FAIL() returns from the test at once, so the step check after the catch is reached only
        // when an error was thrown.
        try {
            analyze_file(p, [&](int v) { steps.push_back(v); });
            FAIL() << "no error";
        } catch (const errors::Error& e) {
            EXPECT_EQ(std::string(e.what()), std::string(FILE_NOT_FOUND_MESSAGE) + p);
        }
        EXPECT_TRUE(steps.empty());
    }
}

TEST_F(AnalyzeFile, FifoAndDeviceAreRefusedWithoutOpeningThem)
{
    // Opening either would block the pool thread (FIFO) or never end (device).
    ASSERT_EQ(::mkfifo(file("pipe.wav").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", file("zero.mp3"));
    // Each pair holds the path passed in and the path the message must show. They differ for the
    // symlink: zero.mp3 is reported as its target /dev/zero, so the refusal names the resolved
    // file and the .mp3 ending does not help it through.
    for (const auto& [name, shown] : {std::pair{file("pipe.wav"), file("pipe.wav")}, std::pair{file("zero.mp3"), std::string("/dev/zero")}}) {
        SCOPED_TRACE(name);
        std::vector<int> steps;
        try {
            analyze_file(name, [&](int v) { steps.push_back(v); });
            FAIL() << "no error";
        } catch (const errors::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), std::string(NOT_REGULAR_FILE_MESSAGE) + shown);
        }
        EXPECT_TRUE(steps.empty());
    }
}

// The file is deliberately too short: the length error proves that "a.wav" was found through the
// working directory, as an unresolved path would give the not-found text instead.
TEST_F(AnalyzeFile, RelativePathIsResolved)
{
    const std::string path = write("a.wav", std::vector<double>(100, 0.0));
    const std::string cwd = std::filesystem::current_path().string();
    std::filesystem::current_path(dir.path().toStdString());
    try {
        analyze_file("a.wav");
    } catch (const errors::Error& e) {
        EXPECT_EQ(std::string(e.what()), TOO_SHORT_MESSAGE);
    }
    // The working directory belongs to the whole process, so it is put back before the fixture
    // removes the folder and later tests run. A failed EXPECT does not return, so this line is
    // still reached after one.
    std::filesystem::current_path(cwd);
}

TEST_F(AnalyzeFile, ShortAndSilentTracks)
{
    struct Case {
        const char* label;
        std::vector<double> samples;
        bool as_float;
        const char* message;  // nullptr: must not fail with a length or silence error
    };
    // 21829 of 22050 samples is 0.98998 s, just under the one-second minimum; the next case has
    // exactly 22050 and must pass the length check. Both carry a tone, so silence cannot be what
    // decides them.
    std::vector<double> short_tone(21829, 0.0);
    key_test_audio::add_sine(short_tone, 440.0, 0.5, 0, short_tone.size());
    std::vector<double> one_second(22050, 0.0);
    key_test_audio::add_sine(one_second, 440.0, 0.5, 0, one_second.size());
    std::vector<double> faint(44100, 0.0);
    // One sample of 2e-7 in two seconds must still count as sound. A 16-bit step is about 3e-5, so
    // this value would round to zero there; the case is written as float to keep it.
    faint[1000] = 2e-7;
    const Case cases[] = {
        {"0.99 s", short_tone, false, TOO_SHORT_MESSAGE},
        {"exactly one second", one_second, false, nullptr},
        {"all zero", std::vector<double>(44100, 0.0), false, SILENT_MESSAGE},
        {"largest sample 2e-7", faint, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string p = write("case.wav", c.samples, c.as_float);
        std::vector<int> steps;
        // Stays empty when the analysis succeeds, which also satisfies the nullptr cases: they
        // rule out two messages and leave other outcomes open.
        std::string message;
        try {
            analyze_file(p, [&](int v) { steps.push_back(v); });
        } catch (const std::exception& e) {
            message = e.what();
        }
        if (c.message != nullptr) {
            EXPECT_EQ(message, c.message);
            // Both refusals come after the 20 step and before 45, so the audio has been loaded but
            // the later stages have not reported.
            EXPECT_EQ(steps, (std::vector<int>{5, 20}));
        } else {
            EXPECT_NE(message, TOO_SHORT_MESSAGE);
            EXPECT_NE(message, SILENT_MESSAGE);
        }
    }
}

TEST(AnalyzeReport, CutsAndClamps)
{
    std::vector<int> got;
    const ProgressCallback cb = [&](int v) { got.push_back(v); };
    // Fractions are cut, not rounded: 20.9 gives 20 and 99.99 gives 99, so 100 is not shown early.
    // Values outside 0 to 100 are pulled to the nearer end, -3 to 0 and 140 to 100.
    for (double v : {5.0, 20.9, -3.0, 140.0, 99.99}) report(cb, v);
    EXPECT_EQ(got, (std::vector<int>{5, 20, 0, 100, 99}));
    report({}, 50);  // no callback: nothing happens
}

// A chord is its root in semitones above C and whether it is minor: {9, true} is A minor and {4,
// false} is E major, the V of A minor.
struct KeyCase {
    const char* label;
    std::vector<Chord> chords;
    double bpm;
    const char* camelot;
};

class ChordProgressionKeys : public testing::TestWithParam<KeyCase> {};

TEST_P(ChordProgressionKeys, GiveTheirKey)
{
    const KeyCase& c = GetParam();
    QTemporaryDir dir;
    const std::string path = QDir(dir.path()).filePath("p.wav").toStdString();
    key_test_audio::write_wav(path, key_test_audio::progression(c.chords, c.bpm, 16.0));
    const models::TrackResult r = analyze_file(path);
    EXPECT_EQ(r.camelot, c.camelot);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ChordProgressionKeys,
    testing::Values(KeyCase{"A minor i-iv-V-i", {{9, true}, {2, true}, {4, false}, {9, true}}, 120.0, "8A"},
                    KeyCase{"C major I-IV-V-I", {{0, false}, {5, false}, {7, false}, {0, false}}, 120.0, "8B"},
                    KeyCase{"E minor i-iv-V-i", {{4, true}, {9, true}, {11, false}, {4, true}}, 126.0, "9A"},
                    KeyCase{"G major I-IV-V-I", {{7, false}, {0, false}, {2, false}, {7, false}}, 124.0, "9B"},
                    KeyCase{"F minor i-iv-V-i", {{5, true}, {10, true}, {0, false}, {5, true}}, 128.0, "4A"},
                    KeyCase{"D major I-IV-V-I", {{2, false}, {7, false}, {9, false}, {2, false}}, 118.0, "10B"}),
    [](const testing::TestParamInfo<KeyCase>& info) {
        // GoogleTest allows only letters, digits and underscores in these names and needs them
        // distinct, so the Camelot code is used and not the label with its spaces and dashes. A
        // new case with a code already listed would clash.
        std::string name = info.param.camelot;
        return "Key" + name;
    });

TEST_F(AnalyzeFile, DiagnosticsHoldEveryEntry)
{
    const std::string path = write("d.wav", key_test_audio::self_check_track());
    ordered::OrderedJson d = ordered::OrderedJson::object();
    // Filled beforehand to show how a caller's object is treated: the foreign entry survives, and
    // "bpm" gets the new value but keeps its old second place, ahead of "track".
    d["keep"] = "mine";
    d["bpm"] = "old";
    const models::TrackResult r = analyze_file(path, {}, &d);
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"keep", "bpm", "track", "predicted_key", "camelot", "confidence",
                                              "ambiguous", "tempo", "key", "energy_components", "energy_timeline",
                                              "final_energy", "processing_seconds", "analysis_engine_version"}));
    EXPECT_EQ(d["keep"], "mine");
    EXPECT_DOUBLE_EQ(d["bpm"].get<double>(), *r.bpm);
    EXPECT_EQ(d["track"], path);
    EXPECT_EQ(d["camelot"], r.camelot);
    EXPECT_EQ(d["tempo"].size(), 8u);
    EXPECT_TRUE(d["tempo"]["rolling_30s"].is_array());
    EXPECT_FALSE(d["tempo"]["rolling_30s"].empty());
    EXPECT_EQ(d["energy_components"].size(), 31u);
    EXPECT_EQ(d["final_energy"], *r.energy);
    const auto& key = d["key"];
    for (const char* k : {"downbeat", "cadence", "section", "triad", "profile", "resolution_consensus",
                          "resolution_consensus_active", "harmonic_minor_rescue", "resolution_conflict", "phase",
                          "bars", "agreement", "reliability", "camelot_number", "direct_number_rescue",
                          "direct_dominance", "grouped_gap", "minor_evidence", "major_evidence", "chosen_mode",
                          "confidence", "ambiguous", "number_margin", "method_agreement", "section_agreement",
                          "harmonic_quality", "rolling_30s", "rolling_master_agreement", "top_candidates"}) {
        EXPECT_TRUE(key.contains(k)) << k;
    }
    // The root fusion entry may be absent only when the adaptive deep fallback has left its own
    // entry.
    if (!key.contains("adaptive_deep_fallback")) {
        EXPECT_TRUE(key.contains("root_fusion"));
    }
}

TEST_F(AnalyzeFile, ParallelAnalysesMatchSequentialOnes)
{
    std::vector<std::string> paths{
        write("a.wav", key_test_audio::self_check_track()),
        write("b.wav", key_test_audio::progression({{0, false}, {5, false}, {7, false}, {0, false}}, 120.0, 10.0)),
        write("c.wav", key_test_audio::progression({{4, true}, {9, true}, {11, false}, {4, true}}, 126.0, 10.0)),
    };
    std::vector<models::TrackResult> sequential;
    for (const std::string& p : paths) sequential.push_back(analyze_file(p));
    // Sized before the threads start, so each writes its own element and the vector never
    // reallocates under them.
    std::vector<models::TrackResult> parallel(paths.size(), models::TrackResult{});
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // The index is captured by value because the loop goes on changing it; the vectors can be
        // taken by reference since the threads are joined before they go out of scope.
        threads.emplace_back([&, i] { parallel[i] = analyze_file(paths[i]); });
    }
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // The time of adding belongs to the run and not to the audio, so it is levelled before the
        // records are compared whole.
        parallel[i].added_at = sequential[i].added_at;
        EXPECT_EQ(parallel[i], sequential[i]) << paths[i];
    }
}

TEST_F(AnalyzeFile, LeadingSilenceKeepsTheKey)
{
    // i-VI-III-VII in A minor with bass and drums at 124 BPM. Leading digital silence
    // makes the first tracked beats silent in the bass chroma; the bar grid must not
    // tip the track to its relative major.
    const std::vector<Chord> am_f_c_g{{9, true}, {5, false}, {0, false}, {7, false}};
    const double bpm = 124.0;
    std::vector<double> music = key_test_audio::progression(am_f_c_g, bpm, 10.0);
    // The drums need the beat length in whole samples: 60 * 22050 / 124 = 10669.35, cut to 10669.
    key_test_audio::add_drums(music, static_cast<std::size_t>(60.0 * key_test_audio::RATE / bpm));
    const std::string reference = analyze_file(write("plain.wav", music)).camelot;
    EXPECT_EQ(reference, "8A");
    for (double seconds : {0.5, 1.0, 2.0, 3.0}) {
        SCOPED_TRACE(seconds);
        std::vector<double> y(static_cast<std::size_t>(seconds * key_test_audio::RATE), 0.0);
        y.insert(y.end(), music.begin(), music.end());
        EXPECT_EQ(analyze_file(write("lead.wav", y)).camelot, reference);
    }
}

TEST(KeyBeatFrames, OwnTempoPathWorks)
{
    // No usable tempo: the tracker must estimate its own instead of failing.
    std::vector<double> y = key_test_audio::self_check_track();
    std::vector<float> samples(y.begin(), y.end());
    const OnsetEnvelopes onsets = _onset_envelopes(samples, key_test_audio::RATE);
    // Absent, zero, negative and NaN must all count as no tempo. NaN needs its own case because
    // comparisons such as `bpm <= 0` are false for it.
    for (std::optional<double> bpm : {std::optional<double>{}, std::optional<double>{0.0},
                                      std::optional<double>{-5.0}, std::optional<double>{NAN}}) {
        const auto beats = _key_beat_frames(samples, key_test_audio::RATE, bpm, std::span<const float>(onsets.tempo_onset));
        EXPECT_GT(beats.size(), 10u);
        EXPECT_TRUE(std::is_sorted(beats.begin(), beats.end()));
    }
    // With the onset envelope left out as well, the function has to work from the samples alone.
    const auto own = _key_beat_frames(samples, key_test_audio::RATE, std::nullopt, std::nullopt);
    EXPECT_GT(own.size(), 10u);
    const auto fixed = _key_beat_frames(samples, key_test_audio::RATE, 120.0, std::span<const float>(onsets.tempo_onset));
    // 120 BPM on the key grid: about 5.38 frames per beat.
    ASSERT_GT(fixed.size(), 2u);
    // Mean spacing, as n beats span n - 1 gaps; the size check above keeps the divisor from being
    // zero. At 120 BPM a beat is 11025 samples, and with 2048 samples to a frame that makes 5.383.
    EXPECT_NEAR(static_cast<double>(fixed.back() - fixed.front()) / static_cast<double>(fixed.size() - 1), 5.383, 0.2);
}

}  // namespace
}  // namespace analyzer
