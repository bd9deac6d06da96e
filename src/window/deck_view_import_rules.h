#pragma once
// Rules of the import side of the main window that need no widget: expanding dropped paths to
// audio files, the name likeness and matching of the automatic relink, the quality cache test,
// the name test of an earlier automatic rename, and the texts of the close question and the
// restore line. The window calls these; tests call them directly. Pure unless noted.

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/history.h"
#include "records/models.h"

namespace deck_view {

// ---- Expanding paths ----

// The audio files that `paths` name (files, and folders walked at every depth), each resolved
// to its absolute path with links resolved, each once, sorted by lower-cased file name (equal
// names keep their found order). Folder links met inside a walk are not entered, so a link
// loop cannot make the walk endless; unreadable subfolders are skipped. Missing paths and
// other files are skipped, and so are the temporary copies of the tag writer and the file
// copier that a crash left behind (metadata::is_temporary_copy_name). Reads the file system.
QStringList expand_audio_paths(const QStringList& paths);

// What one walk of `paths` finds: `audio_files` exactly as expand_audio_paths gives them, and
// `temporary_copies`, the entries met inside the walked folders that carry the name of a
// temporary copy of the tag writer or the file copier (metadata::is_temporary_copy_name) with an
// audio extension, as found (links not resolved). Paths given directly add no copy. Reads the
// file system.
struct PathExpansion {
    QStringList audio_files;
    QStringList temporary_copies;
};
PathExpansion expand_audio_paths_and_leftovers(const QStringList& paths);

// What the dialogs that pick audio files offer: the audio extensions, then every file.
inline const QString AUDIO_FILTER =
    QStringLiteral("Audio (*.mp3 *.wav *.flac *.m4a *.mp4 *.aac *.ogg *.oga *.opus *.aiff *.aif);;Tất cả file (*)");
// Where those dialogs open: the home folder's "Music" when there is one, else the home folder.
// Reads the file system.
QString music_folder();

// ---- Leftovers of an earlier run ----

// The wall-clock moment this program started (its static initialisation, before any window
// or write), to millisecond precision.
QDateTime program_started_at();

// Removes those of `candidates` that are temporary copies an earlier run left: a regular file
// (no link, no folder) with the name of the tag writer's or the file copier's copy and an audio
// extension, whose content and status both last changed before `started_at`. The status time
// counts because the copier gives its copy the source's modification time before it puts the
// copy in place, so a copy of this run can carry an old one. Everything else is left alone, and
// so is a copy that cannot be removed. Returns how many were removed. File I/O.
int remove_stale_temporary_copies(const QStringList& candidates, const QDateTime& started_at);
// The same for the entries of each of `folders` (not their subfolders). File I/O.
int remove_stale_temporary_copies_in(const QStringList& folders, const QDateTime& started_at);

// ---- Relinking ----

inline constexpr double RELINK_NAME_WEIGHT = 0.72;
inline constexpr double RELINK_DURATION_WEIGHT = 0.28;
// Tolerance of the duration score: the larger of 2 s and 2.5 % of the record's length.
inline constexpr double RELINK_DURATION_TOLERANCE_SECONDS = 2.0;
inline constexpr double RELINK_DURATION_TOLERANCE_SHARE = 0.025;
// One signature inside the other: an edit or mix suffix on the same title.
inline constexpr double RELINK_CONTAINED_SCORE = 0.97;
inline constexpr double RELINK_COVERAGE_WEIGHT = 0.78;
inline constexpr double RELINK_JACCARD_WEIGHT = 0.22;
inline constexpr int RELINK_RANKED_CANDIDATES = 8;
inline constexpr double RELINK_MIN_SCORE = 0.7;
inline constexpr double RELINK_SURE_SCORE = 0.97;
inline constexpr double RELINK_MIN_LEAD = 0.06;
// Confidence from which no confirmation is asked.
inline constexpr double RELINK_CONFIRM_BELOW = 0.9;
inline constexpr int RELINK_LISTED_RESULTS = 8;

// Words a-z / 0-9 of the file name (no folder, no last suffix), folded, with bracketed parts,
// wheel codes, tempo-like numbers and the words bpm/tempo/key/energy taken out.
QString relink_name_signature(const QString& path);
// Ratcliff/Obershelp ratio: twice the matched characters over both lengths (1.0 for two empty texts).
double sequence_ratio(const QString& a, const QString& b);
// Name likeness of two file paths, 0..1.
double relink_name_score(const QString& missing_path, const QString& candidate);
// The same score from two names' signatures (relink_name_signature), for callers that
// compare one name with many.
double signature_score(const QString& left, const QString& right);
// Duration likeness, 0..1; none when either duration is unknown or the record's is not positive.
std::optional<double> relink_duration_score(std::optional<double> record_duration,
                                            std::optional<double> candidate_duration);
// 0.72 name + 0.28 duration, or the name score alone without a duration score.
double relink_combined_score(double name_score, std::optional<double> duration_score);

struct RelinkMissing {
    QString key;                     // path key of the missing record
    QString path;                    // its path text
    std::optional<double> duration;  // its stored duration
};
// Candidate durations are read through this (seconds or none); called only when needed.
using DurationReader = std::function<std::optional<double>(const QString& path)>;
// Missing key -> chosen candidate. `tracked_live_paths` are the resolved paths of listed
// tracks whose files exist; such files are never offered. A candidate is given at most once,
// missing records choosing in their order.
std::vector<std::pair<QString, QString>> find_relink_matches(const std::vector<RelinkMissing>& missing,
                                                             const QStringList& candidates,
                                                             const QStringList& tracked_live_paths,
                                                             const DurationReader& read_duration);

// ---- Track statuses ----

// A track that waits for a new analysis.
inline const QString REANALYZE_STATUS = QStringLiteral("Chờ phân tích lại");
// Set on a track when its job is started.
inline constexpr std::string_view RUNNING_STATUS = "Đang phân tích…";

// ---- Quality cache ----

// True when `quality` was made by the current quality scan, is not a result that scan no
// longer gives (quality::stored_cutoff_is_stale), and its stored size and modification
// time (ns) equal those of the file at `path` now. Reads the file status.
bool quality_cache_is_current(const models::AudioQuality& quality, const std::string& path);

// ---- Earlier automatic rename ----

// True when `stem` is `candidate` itself or `candidate` followed by " (<digits>)", the form
// the renamer gives a name that was taken. Exact, case-sensitive.
bool stem_matches_rename(const QString& stem, const QString& candidate);

// ---- Texts ----

// The close question for the pending file names (at most 6 listed).
QString close_question_text(const QStringList& file_names);
// What the status line says, in place of the batch's progress, while a close waits for the
// batch's writes: "Sẽ đóng khi ghi xong N file" (short: the line is narrow and elides).
QString close_after_writes_text(int left);

// "Đã khôi phục lịch sử · N bài[ · P bài cần phân tích][ · F bài lỗi][ · M file không còn ở
// vị trí cũ]": P tracks wait for an analysis, F tracks' analysis failed (as the run's end says).
QString restore_status_text(int restored, int pending, int failed, int missing);
// End of an analysis run: "Hoàn tất · N bài đã phân tích", then " · F bài lỗi" when F
// listed tracks carry an error (a failed analysis, a failed automatic fix, a lost file), then
// the tracks whose files hold no tags (WITHOUT_TAGS_TEXT) when there are any.
QString analysis_end_text(int analysed, int failed, int without_tags = 0);
// " · N bài không ghi tag (file AAC trần không chứa tag)": what a run or a save adds for the
// files it could only rename.
QString without_tags_text(int count);
// `text` followed by " · đang quét chất lượng, còn N bài" while N quality scans are queued
// or running; `text` itself when none is.
QString with_quality_scans(const QString& text, int pending_scans);
// Result box of the relink: up to 8 "✓ old  →  new" lines and the unresolved count.
QString relink_result_text(const std::vector<std::pair<QString, QString>>& repaired, int unresolved);
// Title and text of the one-time box after a read of the saved list at `history_path` that
// was not complete: what was found, how many tracks came back of how many the list held, and
// where the part that could not be read is kept by the next save.
inline const QString HISTORY_READ_INCOMPLETE_TITLE = QStringLiteral("Danh sách bài chưa đọc được trọn vẹn");
QString history_read_incomplete_text(const history::HistoryFindings& found, int restored, const QString& history_path);

// ---- Promotion link ----

// The address text, trimmed, when `value` has no control characters and parses as an https
// address on one of `trusted_hosts` (compared lower-cased, a trailing dot removed) without
// user name, password or port; otherwise none.
std::optional<QString> validated_promotion_url(const QString& value, const QStringList& trusted_hosts);

}  // namespace deck_view
