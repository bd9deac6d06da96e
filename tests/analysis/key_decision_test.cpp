/*
 * Runs key detection on made-up input with a known outcome. Most tests build chroma, bass,
 * loudness and beat frames directly with progression() and pass them to decide_key(), so no audio
 * analysis blurs the result; the last ones synthesise audio and go through _detect_key_analysis()
 * or _melody_key_candidates(). Diagnostics go into a map that the caller owns and may leave out,
 * and several tests check that leaving it out does not alter the key. Chroma, loudness and beats
 * from progression() share one frame axis, so a test that lengthens one lengthens the others too.
 */
#include "analysis/key_decision.h"

#include <gtest/gtest.h>

#include "analysis/analyzer_constants.h"
#include "analysis/key_mends.h"
#include "base/errors.h"
#include "key_test_audio.h"

namespace analyzer {
namespace {

// root is a pitch class with 0 for C, so {9, true} is A minor and {4, false} is E major.
struct Chord {
    int root;
    bool minor;
};

// Key features of a chord progression, `frames_per_chord` frames per chord, with the
// chord's root in the bass and a beat every `beat_step` frames.
struct Progression {
    KeyFeatures features;
    std::vector<std::int64_t> beats;
};

// Four chords of 16 frames repeated 8 times make 512 frames; with the default step each chord
// spans four beats, which is one bar.
Progression progression(const std::vector<Chord>& chords, std::size_t frames_per_chord, int repeats,
                        std::int64_t beat_step = 4)
{
    const std::size_t n = chords.size() * frames_per_chord * static_cast<std::size_t>(repeats);
    Progression p;
    KeyFeatures& f = p.features;
    f.cqt_chroma = f.cens_chroma = f.stft_chroma = f.bass_chroma = ChromaMatrix::zeros(n);
    f.rms.assign(n, 0.2);
    for (std::size_t t = 0; t < n; ++t) {
        // The chord index wraps round the list: with four chords of 16 frames, frame 70 gives 4 %
        // 4 = 0, the first chord again.
        const Chord c = chords[(t / frames_per_chord) % chords.size()];
        const int third = (c.root + (c.minor ? 3 : 4)) % 12;
        const int fifth = (c.root + 7) % 12;
        for (ChromaMatrix* m : {&f.cqt_chroma, &f.cens_chroma, &f.stft_chroma}) {
            m->at(c.root, t) = 1.0;
            m->at(third, t) = 0.8;
            m->at(fifth, t) = 0.7;
            m->at((c.root + 2) % 12, t) = 0.05;
        }
        f.bass_chroma.at(c.root, t) = 1.0;
    }
    // The count is cast to signed to match b; the last beat stays below it, so each beat names an
    // existing frame.
    for (std::int64_t b = 0; b < static_cast<std::int64_t>(n); b += beat_step) p.beats.push_back(b);
    return p;
}

TEST(KeyDecision, ChordProgressionsGiveTheirKeys)
{
    struct Case {
        const char* label;
        std::vector<Chord> chords;
        const char* camelot;
        const char* root;
        const char* mode;
    };
    const Case cases[] = {
        {"A minor triad", {{9, true}}, "8A", "A", "minor"},
        {"A minor i-iv-V-i", {{9, true}, {2, true}, {4, false}, {9, true}}, "8A", "A", "minor"},
        {"C major I-IV-V-I", {{0, false}, {5, false}, {7, false}, {0, false}}, "8B", "C", "major"},
        {"G major I-IV-V-I", {{7, false}, {0, false}, {2, false}, {7, false}}, "9B", "G", "major"},
        {"E minor i-iv-V-i", {{4, true}, {9, true}, {11, false}, {4, true}}, "9A", "E", "minor"},
        {"F minor i-iv-V-i", {{5, true}, {10, true}, {0, false}, {5, true}}, "4A", "F", "minor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Progression p = progression(c.chords, 16, 8);
        // A null map turns diagnostics off; the key must come out the same both ways.
        for (bool with_map : {false, true}) {
            SCOPED_TRACE(with_map ? "with diagnostics" : "without diagnostics");
            ordered::OrderedJson map = ordered::OrderedJson::object();
            const KeyAnalysis k = decide_key(p.features, p.beats, 22050, with_map ? &map : nullptr);
            EXPECT_EQ(k.camelot, c.camelot);
            EXPECT_EQ(k.root, c.root);
            EXPECT_EQ(k.mode, c.mode);
            EXPECT_GE(k.confidence, 0.16);
            EXPECT_LE(k.confidence, 0.9);
        }
    }
}

// Loops whose chords reach outside the scale that the profile votes favour. The minor loop
// i-VII-VI-VII holds VII for two bars of four, so the votes lean to the major key of VII,
// whose scale lacks VI's root; the modal loops play the same kind of note on purpose and
// keep their tonic, which their opening bar names.
TEST(KeyDecision, ScaleOfTheBarChords)
{
    struct Case {
        const char* label;
        std::vector<Chord> chords;
        const char* camelot;
        const char* mend;
    };
    // The first loop shows the switch: the votes lean to G major, whose F sharp clashes with the F
    // major bars, while A minor holds all the chords. G Mixolydian also has F major bars, but
    // opens on G, so its key stays.
    const Case cases[] = {
        {"A minor i-VII-VI-VII", {{9, true}, {7, false}, {5, false}, {7, false}}, "8A", "switched"},
        {"E minor i-VII-VI-VII", {{4, true}, {2, false}, {0, false}, {2, false}}, "9A", "switched"},
        {"G Mixolydian I-bVII-IV-I", {{7, false}, {5, false}, {0, false}, {7, false}}, "9B", "kept"},
        {"A Dorian i-IV-i-v", {{9, true}, {2, false}, {9, true}, {4, true}}, "8A", "kept"},
        {"A harmonic minor i-iv-V-i", {{9, true}, {2, true}, {4, false}, {9, true}}, "8A", "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Progression p = progression(c.chords, 16, 8);
        ordered::OrderedJson map = ordered::OrderedJson::object();
        const KeyAnalysis k = decide_key(p.features, p.beats, 22050, &map);
        EXPECT_EQ(k.camelot, c.camelot);
        EXPECT_EQ(map["scale_mend"], c.mend);
        EXPECT_EQ(decide_key(p.features, p.beats, 22050, nullptr).camelot, c.camelot);
    }
}

// A one-chord loop whose stabs the separation removed: the harmonic part holds the root and
// its fifth, the removed part the stabs' third.
TEST(KeyDecision, BareRootTakesItsModeFromTheRemovedPart)
{
    struct Case {
        const char* label;
        // Share of the energy in the harmonic part; at 0.1 the removed part may decide the mode,
        // at 0.9 it may not.
        double harmonic_share;
        double major_third, minor_third;  // in the removed part
        const char* camelot;
        bool ambiguous;
    };
    const Case cases[] = {
        {"major stab", 0.1, 0.6, 0.1, "8B", false},
        {"minor stab", 0.1, 0.1, 0.6, "5A", false},
        {"both thirds alike", 0.1, 0.4, 0.4, "5A", true},
        // Held chords keep most of the energy: a bare root there is the music, not a loss.
        {"most energy harmonic", 0.9, 0.6, 0.1, "5A", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Supplies 640 frames of beats, bass and loudness; the C minor chroma is overwritten
        // below.
        Progression p = progression({{0, true}}, 16, 40);
        KeyFeatures& f = p.features;
        f.removed_chroma = ChromaMatrix::zeros(f.cqt_chroma.frames);
        for (std::size_t t = 0; t < f.cqt_chroma.frames; ++t) {
            for (ChromaMatrix* m : {&f.cqt_chroma, &f.cens_chroma, &f.stft_chroma}) {
                // Clearing every pitch class first takes out the minor third of the triad, so no
                // third is left in the harmonic part.
                for (int pc = 0; pc < 12; ++pc) m->at(pc, t) = 0.0;
                m->at(0, t) = 1.0;
                m->at(7, t) = 0.3;
                m->at(2, t) = 0.05;
            }
            f.removed_chroma.at(0, t) = 1.0;
            f.removed_chroma.at(7, t) = 0.8;
            // Pitch class 4 is E, the major third of C, and 3 is E flat, the minor one. With 0.6
            // against 0.1 the larger names the mode; equal thirds leave it minor and flagged
            // ambiguous.
            f.removed_chroma.at(4, t) = c.major_third;
            f.removed_chroma.at(3, t) = c.minor_third;
        }
        f.harmonic_share = c.harmonic_share;
        const KeyAnalysis k = decide_key(f, p.beats, 22050, nullptr);
        EXPECT_EQ(k.camelot, c.camelot);
        EXPECT_EQ(k.ambiguous, c.ambiguous);
    }
}

TEST(KeyDecision, SectionsThatMoveToAnotherKeyMakeItAmbiguous)
{
    // C major, then D major for the last third: the late sections name a number two steps on.
    const std::vector<Chord> c_major{{0, false}, {5, false}, {7, false}, {0, false}};
    const std::vector<Chord> d_major{{2, false}, {7, false}, {9, false}, {2, false}};
    // 12 repeats give 768 frames and the 6 of `up` give 384, so D major fills the last third of
    // 1152.
    Progression steady = progression(c_major, 16, 12);
    const Progression up = progression(d_major, 16, 6);
    // Baseline: C major alone is unambiguous, so the flag further down comes from the added part.
    const KeyAnalysis plain = decide_key(steady.features, steady.beats, 22050, nullptr);
    EXPECT_EQ(plain.camelot, "8B");
    EXPECT_FALSE(plain.ambiguous);

    Progression moved = steady;
    // Read before the loop replaces the matrices; afterwards the frame count would already be the
    // total.
    const std::size_t first = moved.features.cqt_chroma.frames;
    const std::size_t total = first + up.features.cqt_chroma.frames;
    for (auto [to, from] : {std::pair{&moved.features.cqt_chroma, &up.features.cqt_chroma},
                            std::pair{&moved.features.cens_chroma, &up.features.cens_chroma},
                            std::pair{&moved.features.stft_chroma, &up.features.stft_chroma},
                            std::pair{&moved.features.bass_chroma, &up.features.bass_chroma}}) {
        // Built apart because `to` is still read while the frames are filled in.
        ChromaMatrix joined = ChromaMatrix::zeros(total);
        for (int pc = 0; pc < 12; ++pc) {
            for (std::size_t t = 0; t < total; ++t) {
                // The test on t comes before the unsigned subtraction: frame 768 reads frame 0 of
                // the second part, and smaller t never wraps.
                joined.at(pc, t) = t < first ? to->at(pc, t) : from->at(pc, t - first);
            }
        }
        *to = std::move(joined);
    }
    moved.features.rms.assign(total, 0.2);
    // The second part's beats count from 0, so they shift by 768 to follow on from the first
    // part's.
    for (std::int64_t b : up.beats) moved.beats.push_back(b + static_cast<std::int64_t>(first));
    ordered::OrderedJson map = ordered::OrderedJson::object();
    const KeyAnalysis k = decide_key(moved.features, moved.beats, 22050, &map);
    EXPECT_EQ(k.camelot, "8B");
    EXPECT_TRUE(k.ambiguous);
    EXPECT_GE(map["section_key_change"].get<double>(), SECTION_KEY_CHANGE_SHARE);
    // The key change must cost confidence as well as set the flag.
    EXPECT_LT(k.confidence, decide_key(steady.features, steady.beats, 22050, nullptr).confidence);
}

TEST(KeyDecision, DiagnosticsHoldEveryKeyInOrder)
{
    const Progression p = progression({{9, true}, {2, true}, {4, false}, {9, true}}, 16, 8);
    ordered::OrderedJson d = ordered::OrderedJson::object();
    const KeyAnalysis k = decide_key(p.features, p.beats, 22050, &d);
    std::vector<std::string> keys;
    // The ordered map iterates in insertion order, so this compares the sequence as well as the
    // names.
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    const std::vector<std::string> expected{
        "downbeat", "cadence", "section", "triad", "profile", "resolution_consensus",
        "resolution_consensus_active", "harmonic_minor_rescue", "resolution_conflict", "phase", "bars",
        "agreement", "reliability", "root_fusion", "camelot_number", "direct_number_rescue", "direct_dominance",
        "grouped_gap", "minor_evidence", "major_evidence", "chosen_mode", "confidence", "ambiguous",
        "number_margin", "method_agreement", "section_agreement", "harmonic_quality", "rolling_30s",
        "rolling_master_agreement", "top_candidates", "scale_mend", "stab_mode", "section_key_change"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(d["camelot_number"], "8");
    EXPECT_EQ(d["chosen_mode"], "minor");
    EXPECT_DOUBLE_EQ(d["confidence"].get<double>(), k.confidence);
    EXPECT_EQ(d["top_candidates"].size(), 5u);
    EXPECT_EQ(d["top_candidates"][0].begin().key(), "camelot");
    // Stops the test before element 0 of an empty list is read.
    ASSERT_FALSE(d["rolling_30s"].empty());
    EXPECT_EQ(d["rolling_30s"][0]["camelot"], "8A");
    EXPECT_DOUBLE_EQ(d["rolling_master_agreement"].get<double>(), 1.0);

    // Without detailed diagnostics: no fusion, empty timeline, agreement 0.0.
    ordered::OrderedJson plain = ordered::OrderedJson::object();
    // The last argument turns off the detailed part; the map is still filled with the rest.
    decide_key(p.features, p.beats, 22050, &plain, false);
    EXPECT_FALSE(plain.contains("root_fusion"));
    EXPECT_TRUE(plain["rolling_30s"].empty());
    EXPECT_DOUBLE_EQ(plain["rolling_master_agreement"].get<double>(), 0.0);
}

TEST(KeyDecision, FlatChromaFallsToNumberOneAndIsAmbiguous)
{
    KeyFeatures f;
    f.cqt_chroma = f.cens_chroma = f.stft_chroma = f.bass_chroma = ChromaMatrix::zeros(100);
    ordered::OrderedJson d = ordered::OrderedJson::object();
    // All-zero chroma, no beats: every number ties, and the first one, 1, wins with a margin of 0.
    const KeyAnalysis k = decide_key(f, {}, 22050, &d);
    EXPECT_EQ(d["camelot_number"], "1");
    EXPECT_DOUBLE_EQ(d["number_margin"].get<double>(), 0.0);
    EXPECT_EQ(d["direct_number_rescue"], false);
    EXPECT_DOUBLE_EQ(d["direct_dominance"].get<double>(), 0.0);
    EXPECT_EQ(k.camelot, "1A");  // equal evidence goes to minor
    EXPECT_TRUE(k.ambiguous);
    EXPECT_GE(k.confidence, 0.16);
}

TEST(KeyDecision, ShortTrackHasOneSectionPerMethod)
{
    const Progression p = progression({{9, true}}, 50, 2);  // 100 frames, under one section
    ordered::OrderedJson d = ordered::OrderedJson::object();
    decide_key(p.features, p.beats, 22050, &d, false);
    EXPECT_DOUBLE_EQ(d["section_agreement"].get<double>(), 1.0);
    EXPECT_DOUBLE_EQ(d["method_agreement"].get<double>(), 1.0);
}

TEST(KeyBeatFrames, TempoFramesToKeyFrames)
{
    using F = std::vector<std::int64_t>;
    // 0.5, 1.5 and 2.5 go to the even neighbour; 52 gives 6.500000000000001, 60 7.499999999999999.
    EXPECT_EQ(beat_frames_to_key_frames(F{4, 12, 20, 52, 60}, 256, 22050), (F{0, 2, 7}));
    // Eight tempo frames make one key frame, so 0 to 3 give 0, 0.125, 0.25 and 0.375, which all
    // round to 0 and merge into one beat.
    EXPECT_EQ(beat_frames_to_key_frames(F{0, 1, 2, 3}, 256, 22050), (F{0}));
    // -16 maps to -2 and is dropped; 8 maps to 1.
    EXPECT_EQ(beat_frames_to_key_frames(F{-16, 8}, 256, 22050), (F{1}));
    EXPECT_TRUE(beat_frames_to_key_frames(F{}, 256, 22050).empty());
}

TEST(KeyDetection, GeneratedAudio)
{
    struct Case {
        const char* label;
        std::vector<double> audio;
        const char* camelot;
    };
    using key_test_audio::progression;
    // progression here is the audio generator, which hides the chroma helper of the same name
    // inside this test.
    const Case cases[] = {
        {"A-C-E triad with clicks", key_test_audio::self_check_track(), "8A"},
        {"A minor i-iv-V-i", progression({{9, true}, {2, true}, {4, false}, {9, true}}, 120.0, 16.0), "8A"},
        {"C major I-IV-V-I", progression({{0, false}, {5, false}, {7, false}, {0, false}}, 120.0, 16.0), "8B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<float> y(c.audio.begin(), c.audio.end());
        ordered::OrderedJson d = ordered::OrderedJson::object();
        const KeyAnalysis with_map = _detect_key_analysis(y, key_test_audio::RATE, 120.0, std::nullopt, &d);
        const KeyAnalysis plain = _detect_key_analysis(y, key_test_audio::RATE, std::nullopt);
        EXPECT_EQ(with_map.camelot, c.camelot);
        EXPECT_EQ(plain.camelot, c.camelot);
    }
}

TEST(KeyDetection, DeepFallbackRunsOnceForAmbiguousWeakResults)
{
    // All twelve semitones of the octave above C3 at once: no key, so the first pass comes
    // out ambiguous with low confidence.
    std::vector<double> cluster(key_test_audio::RATE * 4, 0.0);
    // The twelve sines add up to at most 12 * 0.06 = 0.72, within full scale.
    for (int p = 0; p < 12; ++p) key_test_audio::add_sine(cluster, key_test_audio::midi_hz(48 + p), 0.06, 0, cluster.size());
    const std::vector<float> y(cluster.begin(), cluster.end());
    const int sr = key_test_audio::RATE;
    ordered::OrderedJson first_map = ordered::OrderedJson::object();
    // The final false keeps the fallback from running, which shows the first pass on its own.
    const KeyAnalysis first = _detect_key_analysis(y, sr, 120.0, std::nullopt, &first_map, true, 0, 0, false);
    // The remaining checks mean something only while this input comes out weak, so stop here
    // otherwise.
    ASSERT_TRUE(first.ambiguous && first.confidence < KEY_DEEP_FALLBACK_CONFIDENCE)
        << "fixture no longer weak: " << first.confidence;
    EXPECT_FALSE(first_map.contains("adaptive_deep_fallback"));

    ordered::OrderedJson deep_map = ordered::OrderedJson::object();
    // 512 and 31 are the deep setting itself; the fallback is allowed but has nothing deeper to
    // run.
    const KeyAnalysis deep = _detect_key_analysis(y, sr, 120.0, std::nullopt, &deep_map, true, 512, 31, true);
    EXPECT_FALSE(deep_map.contains("adaptive_deep_fallback"));  // already the deep setting

    ordered::OrderedJson map = ordered::OrderedJson::object();
    map["stale"] = 1;
    const KeyAnalysis fallen = _detect_key_analysis(y, sr, 120.0, std::nullopt, &map);
    // The fallback replaces the first result with that of the deep pass, whole and not blended.
    EXPECT_EQ(fallen, deep);
    EXPECT_FALSE(map.contains("stale"));  // cleared before the second pass
    EXPECT_EQ(map["adaptive_deep_fallback"], true);
    // The marker is added after the second pass has filled the map, hence last.
    EXPECT_EQ(std::prev(map.end()).key(), "adaptive_deep_fallback");

    // Only one of the two deep settings still allows the fallback.
    ordered::OrderedJson half = ordered::OrderedJson::object();
    _detect_key_analysis(y, sr, 120.0, std::nullopt, &half, true, 512, 0, true);
    EXPECT_EQ(half["adaptive_deep_fallback"], true);
}

TEST(MelodyKeyCandidates, SilenceFailsAndALineRanksItsKey)
{
    const std::vector<float> silence(44100, 0.0f);
    try {
        _melody_key_candidates(silence, key_test_audio::RATE);
        // Without this a call that does not throw would pass unnoticed.
        FAIL() << "no error";
    } catch (const errors::ValueError& e) {
        EXPECT_STREQ(e.what(), NO_MELODY_MESSAGE);
    }
    // A natural-minor line on A, the tonic held longest.
    std::vector<double> line(key_test_audio::RATE * 8, 0.0);
    // MIDI numbers, 69 being A4. A takes 7 of the 16 slots, and B, C, D, E and F share the rest; G
    // is not played.
    const int notes[] = {69, 69, 71, 72, 69, 74, 76, 69, 77, 76, 74, 72, 71, 69, 69, 69};
    // Sixteen equal slots over 8 seconds, half a second each.
    const std::size_t step = line.size() / 16;
    for (std::size_t i = 0; i < 16; ++i) {
        key_test_audio::add_sine(line, key_test_audio::midi_hz(notes[i]), 0.5, i * step, (i + 1) * step);
    }
    const std::vector<float> y(line.begin(), line.end());
    const std::vector<RankedKey> ranked = _melody_key_candidates(y, key_test_audio::RATE);
    ASSERT_EQ(ranked.size(), 24u);
    EXPECT_EQ(ranked[0].root, 9);
    EXPECT_EQ(ranked[0].mode, "minor");
}

}  // namespace
}  // namespace analyzer
