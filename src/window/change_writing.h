#pragma once
// The writing of the tracks' changes: the pending changes of given tracks written as one batch
// and taken back into the records, the batch's progress on the status line, the renames held
// while the list could not be saved and their resumption, and the window's input held while a
// wait for the writer runs. It works on the window's records, its pending-change set, its
// writes, the quality scans and the analysis queue, and asks the window for the rows, the
// saves, the card, the status line and its content widget. GUI thread only; the files are
// written on the writer thread of the writes, and the waits for it turn the event loop.

#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <utility>

#include "records/models.h"
#include "window/analysis_queue.h"
#include "window/deck_view_track_list.h"
#include "window/pending_changes.h"
#include "window/quality_scans.h"
#include "window/track_writes.h"

namespace change_writing {

// The batch progress on the status line is redrawn at most this often (each redraw costs a
// layout of the status bar).
inline constexpr qint64 PROGRESS_STEP_MS = 60;

// What the writing asks of the window. The window fills every one.
struct Window {
    // Runs `body` with the table's filter held: the rows it renders are filtered once, after it.
    std::function<void(const std::function<void()>& body)> with_row_filter_held;
    std::function<void(const QString& key, const models::TrackResult& record)> render_row_of;
    // Moves the record listed under `old_key` to the key of `record.path`; false (nothing
    // changed) when that key belongs to another listed track.
    std::function<bool(const QString& old_key, const models::TrackResult& record)> replace_result_key;
    std::function<track_writes::AutoFixPlan(const models::TrackResult& previous, const models::TrackResult& analyzed)>
        plan_auto_fix;
    std::function<void()> schedule_history_save;
    std::function<void(const QString& old_key, const QString& key)> save_history_change;
    std::function<void()> save_history_after_job;
    // The card follows the track under `key` when it is the first selected one.
    std::function<void(const QString& key)> details_follow;
    std::function<void(const QString& text)> show_status;
    // The window's content (greyed while input is held; none before it is built), and whether
    // the focus is in no window or in this one.
    std::function<QWidget*()> content;
    std::function<bool()> focus_is_here;
};

class ChangeWriting {
   public:
    ChangeWriting(deck_view::TrackList& results, pending_changes::PendingChanges& pending,
                  track_writes::TrackWrites& writes, quality_scans::QualityScans& scans,
                  const analysis_queue::AnalysisQueue& queue, Window window);

    // "Đang lưu n/total…" on the status line, at most every PROGRESS_STEP_MS and at the end;
    // with a close waiting for the batch, how many files are left before it instead.
    void _show_write_progress(int done, int total);
    // Writes the pending changes of the tracks listed under `keys` (each looked up afresh);
    // returns the files written and the error lines, and counts into `without_tags` the files
    // written without tags because they hold none. Turns the event loop (user input excepted).
    std::pair<int, QStringList> _save_changes_for_results(const QStringList& keys, int* without_tags = nullptr);
    // Lets the writes handed to the writer end, saying so on the status line.
    void _wait_for_writes_before_close();
    // While a wait for the writer drops the user's keys and clicks: the window's content greyed
    // (its widgets off), so nothing looks as if it took them; afterwards the focus goes back.
    void _show_input_held(bool held);

    // The keys of the tracks whose rename is held (pending_changes.h), with the analysis queue's
    // jobs as the jobs under way.
    QStringList _held_rename_keys() const;
    // Hands the renames held while the list could not be saved to the file writer: the tracks
    // with unwritten changes whose record carries the held-rename note.
    void _resume_held_renames();
    // The GUI step of a held rename of the track listed under `key`.
    void _held_rename_written(const QString& key, const models::TrackResult& written,
                              const track_writes::AutoFixOutcome& outcome);

   private:
    deck_view::TrackList& results_;
    pending_changes::PendingChanges& pending_;
    track_writes::TrackWrites& writes_;
    quality_scans::QualityScans& scans_;
    const analysis_queue::AnalysisQueue& queue_;
    Window window_;
    QElapsedTimer _write_progress_shown;
    QPointer<QWidget> _focus_before_input_hold;
};

}  // namespace change_writing
