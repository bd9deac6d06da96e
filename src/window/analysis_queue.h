#pragma once
// The analysis queue: which listed tracks wait for an analysis, the jobs started for them,
// each result taken into the records (directly, or through the automatic fix the writer
// carries out), the run's counts and its end. It works on the window's records, its
// pending-change set and its writes, and asks the window for the rows, the boxes, the saves,
// the bar and the status line. GUI thread only, except where the jobs run.

#include <QHash>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <functional>
#include <vector>

#include "jobs/worker.h"
#include "records/models.h"
#include "window/deck_view_track_list.h"
#include "window/pending_changes.h"
#include "window/track_writes.h"

class QObject;
class QThreadPool;

namespace analysis_queue {

// Rows a start of an analysis draws in its own turn; the rest follow, this many a turn (each
// row some 30 µs: the thousands of a moved library and a large batch took that turn past
// 100 ms).
inline constexpr qsizetype ROWS_DRAWN_PER_TURN = 250;

// Whether `record` waits for an analysis: never analysed, or marked for a new one.
bool needs_analysis(const models::TrackResult& record);

// What the queue asks of the window. The window fills every one.
struct Window {
    // While the saved list is restored: keeps the analysis request for the restore's end, says
    // so and returns true; false when no restore runs.
    std::function<bool()> defer_until_restored;
    std::function<std::vector<models::TrackResult>()> selected_results;
    // Runs `body` with the table's filter held: the rows it renders are filtered once, after it.
    std::function<void(const std::function<void()>& body)> with_row_filter_held;
    std::function<bool(const QString& key)> has_row;
    std::function<void(const QString& key, const models::TrackResult& record)> render_row_of;
    // Draws the row from the event loop, with what its record holds then.
    std::function<void(const QString& key)> draw_row_later;
    // The row of `old_key` belongs to `new_key` now (the record was moved already).
    std::function<void(const QString& old_key, const QString& new_key)> move_row_key;
    // Moves the record listed under `old_key` to the key of `record.path`; false (nothing
    // changed) when that key belongs to another listed track.
    std::function<bool(const QString& old_key, const models::TrackResult& record)> replace_result_key;
    // Marks the track missing; with `draw` false its row is not drawn and true says it needs it.
    std::function<bool(const QString& key, bool draw)> mark_missing;
    // The missing-file box for one track; true when it was found again.
    std::function<bool(const QString& key)> offer_relocate;
    // The quality scan of the track: waited for before the fix changes the file (not begun:
    // taken out of the pool), and started afresh.
    std::function<void(const QString& key)> settle_scan_of;
    std::function<void(const models::TrackResult& record)> schedule_quality_scan;
    // Whether a result is fixed (tags written, file renamed) as it comes in, and how.
    std::function<bool()> auto_fix;
    std::function<track_writes::AutoFixPlan(const models::TrackResult& previous, const models::TrackResult& analyzed)>
        plan_auto_fix;
    std::function<void()> save_history;
    std::function<void()> schedule_history_save;
    std::function<void(const QString& old_key, const QString& key)> save_history_change;
    std::function<void()> save_history_after_job;
    // The card follows the track under `key` when it is the first selected one.
    std::function<void(const QString& key)> details_follow;
    std::function<void(const QString& text)> show_status;
    // The status line with the count of running quality scans.
    std::function<void(const QString& text)> show_analysis_status;
    // A job's progress, 0..100 (as the job reports it).
    std::function<void(const QString& key, int percent)> show_job_progress;
    // The run's bar and buttons: a run starts (or grows), advances, ends (the list saved and
    // the buttons back before the end's text) and its bar goes after the end's text.
    std::function<void(int done, int total)> run_started;
    std::function<void(int done, int total)> run_advanced;
    std::function<void()> run_ending;
    std::function<void()> run_ended;
};

class AnalysisQueue {
   public:
    // The jobs run on `pool` and report to `context` (a QObject on the GUI thread that outlives
    // every report it is given).
    AnalysisQueue(deck_view::TrackList& results, pending_changes::PendingChanges& pending,
                  track_writes::TrackWrites& writes, QThreadPool& pool, QObject& context, Window window);

    // The engine entry the jobs call (tests, benchmarks); none: the default entry.
    void set_analyze_function(worker::AnalyzeFunction analyze) { _analyze_function = std::move(analyze); }

    // Starts a job for each listed track that waits for an analysis and whose file is there
    // (the others are marked missing); a run under way grows by them.
    void analyze_pending();
    void _analysis_finished(const QString& original_key, const QVariant& analyzed);
    void _analysis_failed(const QString& original_key, const QString& message);
    // The GUI step of the fix that followed the analysis of the track listed under
    // `original_key`.
    void _auto_fix_written(const QString& original_key, const models::TrackResult& written,
                           const track_writes::AutoFixOutcome& outcome);
    void _advance_queue();
    // Ends the run when no job and no write of it is left.
    void _end_run_if_idle();
    // Marks the selected tracks for a new analysis and starts it; the missing one is offered to
    // be found when it is the only one.
    void reanalyze_selected();

    // Running jobs by the key they were started for; not empty: an analysis is running.
    QHash<QString, QPointer<worker::WorkerSignals>> active_workers;
    int queue_total = 0;
    int queue_done = 0;

   private:
    deck_view::TrackList& results_;
    pending_changes::PendingChanges& pending_;
    track_writes::TrackWrites& writes_;
    QThreadPool& pool_;
    QObject& context_;
    Window window_;
    worker::AnalyzeFunction _analyze_function;
};

}  // namespace analysis_queue
