#pragma once
// Rules of the window's file actions that need no widget: error lines and report texts, the
// question texts that list file names, the manual analysis values and how a batch completes
// them. The window calls these; tests call them directly. Pure unless noted.

#include <QString>
#include <QStringList>
#include <optional>
#include <string>
#include <string_view>

#include "dialogs/edit_kit.h"
#include "records/models.h"

namespace deck_view {

// Most error lines one report shows.
inline constexpr int MAX_REPORTED_ERRORS = 12;
// Names listed by the rename question and the deletion warning.
inline constexpr int RENAME_PREVIEW_NAMES = 5;
inline constexpr int DELETE_LISTED_NAMES = 8;

// "<file name>: <message>".
QString error_line(const std::string& path, const QString& message);

// The report warning's text: the first MAX_REPORTED_ERRORS lines joined by line feeds.
QString reported_errors_text(const QStringList& errors);

// "• name" lines for the first `listed` names, then "… và N file khác" for the rest.
QString bulleted_names(const QStringList& names, int listed);
// The same for a list of `total` names of which only the first ones are given in `names`.
QString bulleted_names(const QStringList& names, int listed, qsizetype total);

// The new-name question of the pattern rename for the preview names of the first five tracks
// and the number of tracks.
QString rename_question_text(const QStringList& preview_names, int total);

// The deletion warning for the names of the tracks to delete.
QString delete_warning_text(const QStringList& names);

// Names listed by the note on names a batch rename shortened.
inline constexpr int SHORTENED_LISTED_NAMES = 8;
// The status line's addition after a batch rename that shortened `count` names (none: "").
QString shortened_status_text(qsizetype count);
// The note that tells which new names were shortened, for the new file names.
QString shortened_names_text(const QStringList& names);

// Save dialog filter for a suffix with its dot: "Audio (*.mp3);;Tất cả file (*)".
QString copy_filter(const QString& suffix);

// Statuses of a track whose analysis failed: its first one, or a new one of a track that had
// been analysed. The error then holds the analysis's reason.
inline constexpr std::string_view ANALYSIS_FAILED_STATUS = "Lỗi";
inline constexpr std::string_view REANALYSIS_FAILED_STATUS = "Lỗi phân tích lại";

// Whether the record carries the failure of its last analysis (kept until it is analysed
// again: no file action makes an analysis succeed).
bool analysis_failed(const models::TrackResult& result);

// After a file action on the track: `after` is the record as the action left it (a new
// status, an error of its write cleared); when `before` carried a failed analysis, `after`
// keeps that status and reason.
void keep_analysis_failure(const models::TrackResult& before, models::TrackResult& after);

// Checks and stores the analysis values the user changed: a BPM replaces the tempo analysis
// (type "Manual"), a key replaces the wheel code and key text, an energy the rating; fields
// of values not given keep the analysis. Status "Đã sửa Tag", error emptied (settled as a
// write: a failed analysis stays marked). All values are
// checked before anything changes: errors::ValueError "BPM phải nằm trong khoảng 40–260.",
// "Kivo Energy phải nằm trong khoảng 1–10." or "Mã Deckmark không hợp lệ: <code>".
void apply_manual_changes(models::TrackResult& result, const edit_kit::AnalysisChanges& changes);

// The three values as given (BPM compared as passed, energy cut toward zero after its check).
void apply_manual_tag(models::TrackResult& result, double bpm, const std::string& camelot, double energy);

// What a batch tag edit stores for one track: the ticked values, or nothing when none are
// ticked. The track's own values must complete the ticked ones to a full key, BPM and
// energy in range; else errors::ValueError "Key/BPM/Kivo Energy chưa đủ để ghi. Hãy phân tích
// trước hoặc tick đủ cả ba trường.", and a bad ticked code the wheel code error.
std::optional<edit_kit::AnalysisChanges> batch_analysis_values(const models::TrackResult& result,
                                                               const edit_kit::AnalysisChanges& ticked);

}  // namespace deck_view
