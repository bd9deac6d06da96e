/*
 * Checks the record that holds one track's analysis result, from its defaults to the flat row it
 * exports. A record is built from little more than a path, fields are then filled in, and each
 * test reads back what is derived from them: whether the track counts as analyzed, how its audio
 * quality is judged, how a tempo is printed and which keys the row carries. The tests build their
 * own records and share no state, so their order does not matter.
 */
#include "records/models.h"

#include <string>

#include <gtest/gtest.h>

#include "records/engine_version.h"

namespace {

TEST(TrackResult, BareRecordHasTextDefaultsAndIsNotAnalyzed)
{
    // The record stamps itself with the current time while it is built, so the exact value cannot
    // be known. The two clock readings bound it and must stay on either side of the construction.
    const double before = models::current_epoch_seconds();
    const models::TrackResult bare{.path = "/music/a.mp3", .original_path = "/music/a.mp3"};
    const double after = models::current_epoch_seconds();

    EXPECT_FALSE(bare.analyzed());
    EXPECT_EQ(bare.musical_key, "");
    EXPECT_EQ(bare.camelot, "");
    EXPECT_EQ(bare.error, "");
    EXPECT_FALSE(bare.key_ambiguous);
    EXPECT_TRUE(bare.features.empty());
    EXPECT_GE(bare.added_at, before);
    EXPECT_LE(bare.added_at, after);
    EXPECT_EQ(bare.quality, models::AudioQuality{});
    EXPECT_NE(bare.quality.state, "pending");
    EXPECT_NE(bare.quality.state, "error");
}

TEST(TrackResult, AnalyzedNeedsTempoCodeAndEnergy)
{
    models::TrackResult record{.path = "x.wav"};
    record.bpm = 0.0;  // "no tempo found" still counts as a tempo
    record.camelot = "8A";
    EXPECT_FALSE(record.analyzed());
    // Tempo and code are already set here, so the missing energy alone kept the record from being
    // analyzed. Clearing the code afterwards undoes the state, which shows it is worked out from
    // the fields and not remembered.
    record.energy = 6;
    EXPECT_TRUE(record.analyzed());
    record.camelot.clear();
    EXPECT_FALSE(record.analyzed());
}

TEST(AudioQuality, ClassificationUsesTheSpectralCutoffOnly)
{
    // Designated initialisers must follow declaration order, so reordering the members of
    // AudioQuality breaks these rows at build time. The rows fix the limit: 16000 Hz is low, 18500
    // Hz itself is already good, and FLAC cut at 16000 Hz is low in spite of its lossless flag.
    struct Case {
        const char* label;
        models::AudioQuality quality;
        bool low;
        const char* status;  // nullptr: neither "low" nor "good"
    } cases[] = {
        {"pending placeholder", {.state = "pending"}, false, nullptr},
        {"error placeholder", {.state = "error", .error = "boom"}, false, nullptr},
        {"no facts", {}, false, nullptr},
        {"16 kHz", {.spectral_cutoff_hz = 16000.0}, true, "low"},
        {"19.5 kHz", {.spectral_cutoff_hz = 19500.0}, false, "good"},
        {"exactly 18.5 kHz", {.spectral_cutoff_hz = 18500.0}, false, "good"},
        {"lossless container but cut", {.codec = "FLAC", .lossless = true, .spectral_cutoff_hz = 16000.0}, true, "low"},
        // A dark recording: the scan ran but found no band to measure.
        {"valid scan without a cutoff", {.lossless = true, .state = "valid", .cutoff_confidence = 0.0}, false, "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.quality.low_quality(), c.low);
        const std::string status = c.quality.quality_status();
        // A null pointer must not reach the string comparison, which would read through it. Such
        // rows leave the exact word open and only rule out the two verdicts.
        if (c.status) {
            EXPECT_EQ(status, c.status);
        } else {
            EXPECT_NE(status, "low");
            EXPECT_NE(status, "good");
        }
        EXPECT_FALSE(c.quality.indicator().empty());
        EXPECT_FALSE(c.quality.tooltip().empty());
        EXPECT_FALSE(c.quality.label().empty());
    }
    const models::AudioQuality measured{.spectral_cutoff_hz = 16000.0, .reason = "Cắt ở 16 kHz"};
    EXPECT_NE(measured.tooltip().find("16.0 kHz"), std::string::npos);
    EXPECT_NE(measured.tooltip().find("Cắt ở 16 kHz"), std::string::npos);
}

TEST(FormatBpm, RoundsToWholeDigits)
{
    EXPECT_EQ(models::format_bpm(std::nullopt, ""), "");
    EXPECT_EQ(models::format_bpm(std::nullopt), models::DEFAULT_BPM_EMPTY);
    EXPECT_EQ(models::format_bpm(127.6, ""), "128");
    EXPECT_EQ(models::format_bpm(128.0, ""), "128");
    EXPECT_EQ(models::format_bpm(0.0, ""), "0");
    // Rounding -0.2 gives a negative zero in floating point; the text must still be a plain 0
    // without a sign.
    EXPECT_EQ(models::format_bpm(-0.2, ""), "0");
    EXPECT_EQ(models::format_bpm(124.5, ""), "124");  // ties to even
    // NaN is treated like a missing tempo and gives back the caller's placeholder.
    EXPECT_EQ(models::format_bpm(std::nan(""), "-"), "-");
}

TEST(ExportDict, BareRecordGivesAll35KeysInOrderWithNulls)
{
    const models::TrackResult bare{.path = "/music/Đã phân tích.mp3"};
    const auto row = bare.as_export_dict();
    // Both checks are fatal because the loop below indexes EXPORT_COLUMNS by position. The literal
    // 35 also catches a column added to the row and the table alike, which the first comparison
    // lets through.
    ASSERT_EQ(row.size(), std::size(models::EXPORT_COLUMNS));
    ASSERT_EQ(row.size(), 35u);
    std::size_t i = 0;
    for (const auto& [key, value] : row.items()) {
        EXPECT_EQ(key, models::EXPORT_COLUMNS[i]) << i;
        EXPECT_FALSE(value.is_structured()) << key;
        ++i;
    }
    EXPECT_EQ(row["path"], "/music/Đã phân tích.mp3");
    // Unset facts are exported as null, neither left out nor turned into zero. The row is const,
    // and the const operator[] of nlohmann's JSON needs a key that exists.
    for (const char* key : {"original_path", "bpm", "bpm_min", "energy", "duration", "confidence", "bitrate_kbps",
                            "sample_rate", "spectral_cutoff_hz", "quality_analysis_version"}) {
        EXPECT_TRUE(row[key].is_null()) << key;
    }
    EXPECT_EQ(row["musical_key"], "");
    EXPECT_EQ(row["key_ambiguous"], false);
    EXPECT_EQ(row["analyzed_frames"], 0);
}

TEST(ExportDict, ValuesKeepTheirKinds)
{
    models::TrackResult record{.path = "a.flac", .original_path = "b.flac"};
    record.bpm = 128.0;
    record.energy = 7;
    record.camelot = "8A";
    record.key_ambiguous = true;
    record.analysis_engine_version = std::string(engine_version::ANALYSIS_ENGINE_VERSION);
    record.features = {{"rms", 0.5}};
    record.quality = {.codec = "FLAC", .bitrate = 320499, .state = "valid", .spectral_cutoff_hz = 16000.0,
                      .quality_analysis_version = 3, .reason = "r"};
    const auto row = record.as_export_dict();
    EXPECT_EQ(row["original_path"], "b.flac");
    EXPECT_TRUE(row["bpm"].is_number_float());
    // The printed form shows whether a whole tempo stayed a float: an integer would read 128.
    EXPECT_EQ(row["bpm"].dump(), "128.0");
    EXPECT_TRUE(row["energy"].is_number_integer());
    // 320499 divided by 1000 is 320.499, exported as the whole number 320.
    EXPECT_EQ(row["bitrate_kbps"], 320);
    // This column holds the derived verdict, not the stored state: a cutoff of 16000 Hz gives low
    // although the state is valid.
    EXPECT_EQ(row["quality"], "low");
    EXPECT_EQ(row["quality_state"], "valid");
    EXPECT_EQ(row["quality_reason"], "r");
    EXPECT_EQ(row["quality_analysis_version"], 3);
    EXPECT_EQ(row["key_ambiguous"], true);
    EXPECT_EQ(row["analysis_engine_version"], engine_version::ANALYSIS_ENGINE_VERSION);
    EXPECT_FALSE(row.contains("features"));
    EXPECT_FALSE(row.contains("added_at"));
}

}  // namespace
