// Rules of the file actions that need no window: manual analysis values, how a batch tag edit
// completes them, and the texts that list file names.

#include "window/deck_view_action_rules.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/errors.h"

namespace {

using deck_view::apply_manual_changes;
using deck_view::apply_manual_tag;
using deck_view::batch_analysis_values;

// Catches ValueError alone, so another exception type escapes and fails the test. The "<no error>"
// text keeps an accepted call apart from an error that has an empty message.
std::string value_error(const std::function<void()>& f)
{
    try {
        f();
    } catch (const errors::ValueError& e) {
        return e.what();
    }
    return "<no error>";
}

// The fields a manual edit may replace, clear or keep are filled in here, so a wrong overwrite
// shows. The tempo is not a whole number, which makes an unwanted rounding visible as well.
models::TrackResult analysed()
{
    return models::TrackResult{.path = "/m/Song.mp3",
                               .status = "Đã phân tích",
                               .bpm = 127.96,
                               .bpm_type = "Straight",
                               .bpm_min = 127.5,
                               .bpm_max = 128.3,
                               .grid_confidence = 0.91,
                               .time_signature = "4/4",
                               .musical_key = "C Minor",
                               .camelot = "5A",
                               .energy = 7,
                               .confidence = 0.8};
}

// Both ends of each range are accepted: 40 and 260 for the tempo, 1 and 10 for the energy. The
// checks run in a fixed order, tempo, energy, then code, so 300 with energy 0 reports the tempo,
// and energy 0 with "13A" reports the energy.
TEST(ManualTag, RangesAndCodes)
{
    const std::string bpm_error = "BPM phải nằm trong khoảng 40–260.";
    const std::string energy_error = "Kivo Energy phải nằm trong khoảng 1–10.";
    struct Case {
        const char* label;
        double bpm;
        const char* code;
        double energy;
        std::string error;  // empty: accepted
    } cases[] = {
        {"lowest bounds", 40, "8A", 1, ""},
        {"highest bounds", 260, "8A", 10, ""},
        {"bpm just below", 39.99, "8A", 5, bpm_error},
        {"bpm just above", 260.01, "8A", 5, bpm_error},
        {"energy 0", 128, "8A", 0, energy_error},
        {"energy 11", 128, "8A", 11, energy_error},
        {"bpm checked first", 300, "8A", 0, bpm_error},
        {"energy before the code", 128, "13A", 0, energy_error},
        {"not a wheel code", 128, "13A", 5, "Mã Deckmark không hợp lệ: 13A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        models::TrackResult record = analysed();
        const models::TrackResult before = record;
        EXPECT_EQ(value_error([&] { apply_manual_tag(record, c.bpm, c.code, c.energy); }),
                  c.error.empty() ? "<no error>" : c.error);
        // A refused edit must leave the whole record as it was, so the values have to be checked
        // before the first field is assigned.
        if (!c.error.empty()) {
            EXPECT_TRUE(record == before);
        }
    }
}

TEST(ManualTag, AllThreeValuesReplaceTheAnalysis)
{
    models::TrackResult record = analysed();
    // The code is trimmed, loses its leading zero and is put in upper case: " 08a " becomes "8A".
    // The energy is cut to a whole number, not rounded, so 7.9 gives 7.
    apply_manual_tag(record, 128, " 08a ", 7.9);
    EXPECT_EQ(record.bpm, 128.0);
    // A typed tempo is one value for the whole track, so the lowest and highest collapse onto it.
    // What described the analysed grid (its confidence, the transition point, the time signature)
    // is cleared below, while the record's own confidence stays.
    EXPECT_EQ(record.bpm_min, 128.0);
    EXPECT_EQ(record.bpm_max, 128.0);
    EXPECT_EQ(record.bpm_type, "Manual");
    EXPECT_FALSE(record.grid_confidence);
    EXPECT_FALSE(record.bpm_transition_at);
    EXPECT_EQ(record.time_signature, "");
    EXPECT_EQ(record.camelot, "8A");
    EXPECT_EQ(record.musical_key, "A Minor");
    EXPECT_EQ(record.energy, 7);
    EXPECT_EQ(record.status, "Đã sửa Tag");
    EXPECT_EQ(record.confidence, 0.8);
    EXPECT_TRUE(record.analyzed());
}

TEST(ManualTag, ChangedValuesAloneReplaceTheirFields)
{
    // A field left out of the changes means "keep", which is how a key edit leaves 127.96 and its
    // grid alone. The musical key does follow its code: "8B" also sets "C Major".
    models::TrackResult key_only = analysed();
    apply_manual_changes(key_only, {.key = "8B"});
    EXPECT_EQ(key_only.camelot, "8B");
    EXPECT_EQ(key_only.musical_key, "C Major");
    EXPECT_EQ(key_only.bpm, 127.96) << "a key edit keeps the tempo analysis";
    EXPECT_EQ(key_only.bpm_type, "Straight");
    EXPECT_EQ(key_only.grid_confidence, 0.91);
    EXPECT_EQ(key_only.energy, 7);

    models::TrackResult energy_only = analysed();
    apply_manual_changes(energy_only, {.energy = 3});
    EXPECT_EQ(energy_only.energy, 3);
    EXPECT_EQ(energy_only.camelot, "5A");
    EXPECT_EQ(energy_only.bpm_type, "Straight");

    models::TrackResult unanalysed{.path = "/m/New.mp3"};
    apply_manual_changes(unanalysed, {});
    EXPECT_FALSE(unanalysed.bpm) << "nothing changed: nothing invented";
    EXPECT_EQ(unanalysed.camelot, "");
    EXPECT_FALSE(unanalysed.energy);
}

TEST(BatchValues, TickedValuesMustCompleteToAFullSet)
{
    const std::string incomplete = "Key/BPM/Kivo Energy chưa đủ để ghi. Hãy phân tích trước hoặc tick đủ cả ba trường.";
    const models::TrackResult unanalysed{.path = "/m/New.mp3"};
    // Analysed except for the energy, to show that one gap in the record is enough for a refusal.
    models::TrackResult no_energy = analysed();
    no_energy.energy.reset();
    // Ticked values are laid over the record's, and the result must hold all three. A ticked 128
    // over the analysed track completes with "5A" and 7 from the record; over the track without
    // energy it ends with two values and is refused.
    struct Case {
        const char* label;
        models::TrackResult record;
        edit_kit::AnalysisChanges ticked;
        std::string error;
    } cases[] = {
        {"bpm over an analysed track", analysed(), {.bpm = 128.0}, ""},
        {"bpm over an unanalysed track", unanalysed, {.bpm = 128.0}, incomplete},
        {"all three over an unanalysed track", unanalysed, {.bpm = 128.0, .key = "8A", .energy = 5}, ""},
        {"bpm over a track without energy", no_energy, {.bpm = 128.0}, incomplete},
        {"bad ticked code", analysed(), {.key = "13A"}, "Mã Deckmark không hợp lệ: 13A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(value_error([&] { batch_analysis_values(c.record, c.ticked); }),
                  c.error.empty() ? "<no error>" : c.error);
    }
    // With nothing ticked, even an unanalysed record raises no "incomplete" error. The result is
    // empty, so a caller can go on with the text fields alone.
    EXPECT_FALSE(batch_analysis_values(unanalysed, {})) << "nothing ticked: nothing to store";
}

TEST(ActionTexts, NameListsAndReports)
{
    QStringList nine;
    for (int i = 1; i <= 9; ++i) nine << QStringLiteral("t%1.mp3").arg(i);
    // Eight names are listed in full. With nine the list stops at t8.mp3 and the last line counts
    // the one left over.
    EXPECT_EQ(deck_view::delete_warning_text(nine.mid(0, 8)).count(u'•'), 8);
    EXPECT_FALSE(deck_view::delete_warning_text(nine.mid(0, 8)).contains(QStringLiteral("… và")));
    EXPECT_TRUE(deck_view::delete_warning_text(nine).endsWith(QStringLiteral("• t8.mp3\n… và 1 file khác")));
    EXPECT_TRUE(deck_view::delete_warning_text(nine).startsWith(
        QStringLiteral("Thao tác này không thể hoàn tác và không đưa vào Thùng rác:\n\n• t1.mp3")));

    // The second argument is the number of files to rename, the first only the names to show: five
    // shown of 7 leaves 2 for the last line. With 5 of 5 that line is dropped.
    EXPECT_EQ(deck_view::rename_question_text(nine.mid(0, 5), 7),
              QStringLiteral("Tên mới dự kiến:\n\n• t1.mp3\n• t2.mp3\n• t3.mp3\n• t4.mp3\n• t5.mp3\n… và 2 file khác"
                             "\n\nKhông ghi đè file trùng tên. Tiếp tục?"));
    EXPECT_FALSE(deck_view::rename_question_text(nine.mid(0, 5), 5).contains(QStringLiteral("… và")));

    QStringList errors;
    for (int i = 1; i <= 14; ++i) errors << QStringLiteral("e%1").arg(i);
    // The report has an upper limit: fourteen errors come out as twelve lines.
    EXPECT_EQ(deck_view::reported_errors_text(errors).split(u'\n').size(), 12);
    EXPECT_EQ(deck_view::error_line("/a/b/Song.mp3", QStringLiteral("hỏng")), QStringLiteral("Song.mp3: hỏng"));
    EXPECT_EQ(deck_view::copy_filter(QStringLiteral(".mp3")), QStringLiteral("Audio (*.mp3);;Tất cả file (*)"));
}

}  // namespace
