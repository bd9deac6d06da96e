// The analysis queue: the run's jobs, the results taken in, the counts and the end.
//
// Records live by value in the window's list; a pointer from results_.find() is used only
// until the next insert or erase, and never across a call that can run events.

#include "window/analysis_queue.h"

#include <QObject>
#include <QStringList>
#include <QThreadPool>
#include <algorithm>

#include "window/deck_view_action_rules.h"
#include "window/deck_view_import_rules.h"
#include "window/deck_view_rules.h"

namespace analysis_queue {

using deck_view::is_existing_regular_file;
using deck_view::qs;
using deck_view::ss;
using track_writes::AutoFixOutcome;
using track_writes::AutoFixPlan;

bool needs_analysis(const models::TrackResult& r)
{
    return !r.analyzed() || qs(r.status) == deck_view::REANALYZE_STATUS;
}

AnalysisQueue::AnalysisQueue(deck_view::TrackList& results, pending_changes::PendingChanges& pending,
                             track_writes::TrackWrites& writes, QThreadPool& pool, QObject& context, Window window)
    : results_(results), pending_(pending), writes_(writes), pool_(pool), context_(context), window_(std::move(window))
{
}

void AnalysisQueue::analyze_pending()
{
    if (window_.defer_until_restored()) return;
    QStringList candidates;
    for (const auto& [key, record] : results_.entries())
        if (needs_analysis(record) && !active_workers.contains(key)) candidates << key;

    int missing = 0;
    QStringList pending;
    qsizetype drawn = 0;
    // A moved library marks thousands of rows at once: the search filters them once.
    window_.with_row_filter_held([&] {
        for (const QString& key : candidates) {
            if (is_existing_regular_file(ss(key))) {
                pending << key;
                continue;
            }
            ++missing;
            if (window_.mark_missing(key, drawn < ROWS_DRAWN_PER_TURN)) window_.draw_row_later(key);
            ++drawn;
        }
    });
    if (pending.isEmpty()) {
        window_.save_history();
        window_.show_status(missing > 0 ? QStringLiteral("Không có file còn tồn tại cần phân tích")
                                        : QStringLiteral("Không có bài mới cần phân tích"));
        return;
    }

    // A run started while another is busy adds to it: one bar, one total, and the run ends
    // when no job is left.
    if (active_workers.isEmpty()) {
        queue_total = static_cast<int>(pending.size());
        queue_done = 0;
    } else {
        queue_total += static_cast<int>(pending.size());
    }
    window_.run_started(queue_done, queue_total);

    const worker::AnalyzeFunction analyze = _analyze_function ? _analyze_function : worker::default_analyze();
    window_.with_row_filter_held([&] {
        for (const QString& key : pending) {
            models::TrackResult* record = results_.find(key);
            record->status = deck_view::RUNNING_STATUS;
            if (drawn++ < ROWS_DRAWN_PER_TURN)
                window_.render_row_of(key, *record);
            else
                window_.draw_row_later(key);
            auto* job = new worker::AnalysisWorker(record->path, analyze);
            worker::WorkerSignals* holder = job->signal_holder();
            QObject::connect(holder, &worker::WorkerSignals::progress, &context_,
                             [this](const QString& k, int percent) { window_.show_job_progress(k, percent); });
            QObject::connect(holder, &worker::WorkerSignals::finished, &context_,
                             [this](const QString& k, const QVariant& analyzed) { _analysis_finished(k, analyzed); });
            QObject::connect(holder, &worker::WorkerSignals::failed, &context_,
                             [this](const QString& k, const QString& message) { _analysis_failed(k, message); });
            active_workers.insert(key, holder);
            pool_.start(job);
        }
    });
    window_.show_analysis_status(QStringLiteral("Đang phân tích ") + QString::number(queue_total) +
                                 QStringLiteral(" bài"));
}

void AnalysisQueue::_analysis_finished(const QString& original_key, const QVariant& payload)
{
    // A batch waits for its file write: its records stay as it knows them until it ends.
    if (writes_.hold_while_waiting([this, original_key, payload] { _analysis_finished(original_key, payload); }))
        return;
    models::TrackResult analyzed = payload.value<models::TrackResult>();
    // The automatic fix writes this file: first let its own scan end (and nothing else), while
    // the record is still listed, so a close or save that runs meanwhile still finds the track.
    // Without the fix the file is not touched and the scan reports in its own time.
    if (window_.auto_fix()) window_.settle_scan_of(original_key);

    const models::TrackResult* listed = results_.find(original_key);
    if (!listed || !window_.has_row(original_key)) {
        // The track left the list (or was re-keyed) while it was analysed: free its slot.
        active_workers.remove(original_key);
        window_.schedule_history_save();
        _advance_queue();
        return;
    }
    const models::TrackResult old_result = *listed;
    pending_.remove(original_key);
    // The engine reports the resolved path; never let that land on another listed track.
    const QString reported = qs(analyzed.path);
    if (reported != original_key && results_.contains(reported)) analyzed.path = old_result.path;
    analyzed.original_path = old_result.original_path ? old_result.original_path : analyzed.path;
    analyzed.quality = old_result.quality;
    analyzed.added_at = old_result.added_at;
    analyzed.auto_rename = old_result.auto_rename;

    if (window_.auto_fix()) {
        // The writer writes and renames while the queue goes on, and _auto_fix_written takes
        // the outcome in. Until then the track stays listed as being analysed and counts as a
        // job of the run: a list saved meanwhile, and a kill, leave it to be analysed again
        // rather than analysed but never fixed. The journal names a rename before it happens.
        const AutoFixPlan plan = window_.plan_auto_fix(old_result, analyzed);
        writes_.write_auto_fix(plan, analyzed,
                               [this, original_key](const models::TrackResult& written, const AutoFixOutcome& outcome) {
                                   _auto_fix_written(original_key, written, outcome);
                               });
        _advance_queue();
        return;
    }
    pending_._mark_pending_file_change(analyzed);

    const QString new_key = qs(analyzed.path);
    results_.erase(original_key);
    results_.insert(new_key, analyzed);
    window_.move_row_key(original_key, new_key);
    // The result goes to the journal before anything else runs: a list still naming the old
    // file would lose it, and a renamed file, to a kill. The whole list follows on the timer.
    window_.save_history_change(original_key, new_key);
    window_.render_row_of(new_key, *results_.find(new_key));
    // A file the analysis left as it was (no automatic fix, or one that wrote nothing) keeps
    // the facts of its last scan: the same size and time are the same file.
    if (is_existing_regular_file(analyzed.path) &&
        !deck_view::quality_cache_is_current(analyzed.quality, analyzed.path))
        window_.schedule_quality_scan(*results_.find(new_key));
    active_workers.remove(original_key);
    window_.save_history_after_job();

    // The first selected track only, not copies of every selected one: with all rows selected
    // that copied the whole list at each result.
    window_.details_follow(new_key);
    _advance_queue();
}

void AnalysisQueue::_auto_fix_written(const QString& original_key, const models::TrackResult& written,
                                      const AutoFixOutcome& outcome)
{
    active_workers.remove(original_key);
    models::TrackResult* listed = results_.find(original_key);
    if (!listed || !window_.has_row(original_key)) {
        // Removed from the list meanwhile: nothing lists the file any more.
        window_.schedule_history_save();
        _end_run_if_idle();
        return;
    }
    // The analysed record as written; a scan that reported meanwhile keeps its facts.
    models::TrackResult record = written;
    record.quality = listed->quality;
    if (!record.duration) record.duration = listed->duration;
    const QString new_key = qs(record.path);
    // Either call writes the line that settles the intended rename (or its failure).
    QString key = original_key;
    if (new_key != original_key && window_.replace_result_key(original_key, record)) {
        key = new_key;
    } else {
        record.path = listed->path;  // a key listed meanwhile under the new name keeps it
        results_.insert(original_key, record);
        window_.save_history_change(original_key, original_key);
        window_.render_row_of(original_key, record);
    }
    if (outcome.entries.isEmpty())
        pending_._clear_pending_file_change(*results_.find(key), original_key);
    else
        pending_._mark_pending_file_change(*results_.find(key));
    if (is_existing_regular_file(ss(key))) window_.schedule_quality_scan(*results_.find(key));
    window_.save_history_after_job();
    window_.details_follow(key);
    _end_run_if_idle();
}

void AnalysisQueue::_analysis_failed(const QString& original_key, const QString& message)
{
    if (writes_.hold_while_waiting([this, original_key, message] { _analysis_failed(original_key, message); })) return;
    // The slot is freed first: a row drawn while its job is listed shows it as still running.
    // A report whose record is gone still frees its slot and counts.
    active_workers.remove(original_key);
    if (models::TrackResult* record = results_.find(original_key)) {
        record->status = record->analyzed() ? std::string(deck_view::REANALYSIS_FAILED_STATUS)
                                            : std::string(deck_view::ANALYSIS_FAILED_STATUS);
        record->error = ss(message);
        window_.render_row_of(original_key, *record);
        window_.details_follow(original_key);
    }
    window_.save_history_after_job();
    _advance_queue();
}

void AnalysisQueue::_advance_queue()
{
    ++queue_done;
    window_.run_advanced(queue_done, queue_total);
    window_.show_analysis_status(QStringLiteral("Đã xử lý ") + QString::number(queue_done) + QStringLiteral("/") +
                                 QString::number(queue_total));
    _end_run_if_idle();
}

void AnalysisQueue::_end_run_if_idle()
{
    // The run ends when its last job has reported and its last fix is written, whatever runs
    // were merged into it.
    if (!active_workers.isEmpty()) return;
    window_.run_ending();
    int analysed = 0;
    int failed = 0;
    int without_tags = 0;
    for (const auto& entry : results_.entries()) {
        if (entry.second.analyzed()) ++analysed;
        if (!entry.second.error.empty()) ++failed;
        if (track_writes::tags_not_held(entry.second)) ++without_tags;
    }
    window_.show_analysis_status(deck_view::analysis_end_text(analysed, failed, without_tags));
    window_.run_ended();
}

void AnalysisQueue::reanalyze_selected()
{
    const auto selected = window_.selected_results();
    if (selected.empty() || !active_workers.isEmpty()) return;
    QStringList missing;
    window_.with_row_filter_held([&] {
        for (const auto& copy : selected) {
            const QString key = qs(copy.path);
            models::TrackResult* record = results_.find(key);
            if (!record) continue;
            if (!is_existing_regular_file(record->path)) {
                window_.mark_missing(key, true);
                missing << key;
                continue;
            }
            record->status = ss(deck_view::REANALYZE_STATUS);
            record->error.clear();
            window_.render_row_of(key, *record);
        }
    });
    window_.save_history();
    if (missing.size() == 1 && window_.offer_relocate(missing.front())) {
        reanalyze_selected();
        return;
    }
    if (missing.size() == static_cast<qsizetype>(selected.size())) {
        window_.show_status(QStringLiteral("Không thể phân tích lại: file đã bị di chuyển hoặc xóa"));
        return;
    }
    analyze_pending();
}

}  // namespace analysis_queue
