// Records live by value in `results`; a pointer from results.find() is used only until the
// next insert or erase, and never across a call that can run events (waits, the window's steps).

#include "window/change_writing.h"

#include <QApplication>
#include <QFileInfo>
#include <algorithm>
#include <optional>
#include <vector>

#include "window/deck_view_action_rules.h"
#include "window/deck_view_import_rules.h"
#include "window/deck_view_rules.h"

namespace change_writing {

namespace {

using deck_view::qs;

QString file_name_of(const QString& path)
{
    return QFileInfo(path).fileName();
}

}  // namespace

ChangeWriting::ChangeWriting(deck_view::TrackList& results, pending_changes::PendingChanges& pending,
                             track_writes::TrackWrites& writes, quality_scans::QualityScans& scans,
                             const analysis_queue::AnalysisQueue& queue, Window window)
    : results_(results), pending_(pending), writes_(writes), scans_(scans), queue_(queue), window_(std::move(window))
{
}

void ChangeWriting::_show_write_progress(int done, int total)
{
    writes_.set_batch_progress(done, total);
    if (done < total && _write_progress_shown.isValid() && _write_progress_shown.elapsed() < PROGRESS_STEP_MS) return;
    _write_progress_shown.start();
    window_.show_status(writes_.closing_after_writes()
                            ? deck_view::close_after_writes_text(writes_.writes_left())
                            : QStringLiteral("Đang lưu ") + QString::number(done) + QStringLiteral("/") +
                                  QString::number(total) + QStringLiteral("…"));
}

std::pair<int, QStringList> ChangeWriting::_save_changes_for_results(const QStringList& keys, int* without_tags)
{
    scans_._wait_for_quality_scans(keys);
    // What the window knows of each track; the writes own their own copies.
    struct Item {
        QString old_key;
        models::TrackResult record;
        track_writes::AutoFixPlan plan;
        QString error;  // the track's error line, if any
        bool missing = false;
    };
    std::vector<Item> items;
    items.reserve(static_cast<std::size_t>(keys.size()));
    for (const QString& old_key : keys) {
        // Taken afresh: the wait above may have changed or removed the record.
        const models::TrackResult* listed = results_.find(old_key);
        if (!listed) continue;
        Item& item = items.emplace_back();
        item.old_key = old_key;
        item.record = *listed;
        if (!deck_view::is_existing_regular_file(listed->path)) {
            item.missing = true;
            item.error = file_name_of(old_key) + QStringLiteral(": Không tìm thấy file");
        }
    }
    int saved = 0;
    int done = 0;
    const int total =
        static_cast<int>(std::count_if(items.begin(), items.end(), [](const Item& i) { return !i.missing; }));
    const auto plan = [&](int index) -> std::optional<track_writes::TrackWrites::BatchItem> {
        Item& item = items[static_cast<std::size_t>(index)];
        if (item.missing) return std::nullopt;
        // Taken afresh: the window may have turned since (a quality scan's news of the track).
        if (const models::TrackResult* listed = results_.find(item.old_key)) item.record = *listed;
        item.plan = window_.plan_auto_fix(item.record, item.record);
        return track_writes::TrackWrites::BatchItem{item.plan, item.record};
    };
    const auto settle = [&](int index, const models::TrackResult& written,
                            const track_writes::AutoFixOutcome& outcome) {
        Item& item = items[static_cast<std::size_t>(index)];
        const QStringList& entries = outcome.entries;
        models::TrackResult record = written;
        const QString& old_key = item.old_key;
        // A write is no analysis: a track whose analysis failed stays marked.
        if (const models::TrackResult* listed = results_.find(old_key))
            deck_view::keep_analysis_failure(*listed, record);
        const QString new_key = qs(record.path);
        if (new_key != old_key) {
            window_.replace_result_key(old_key, record);
        } else {
            results_.insert(old_key, record);
            // Settles an intended rename that failed (its journal line names the new name).
            if (std::any_of(entries.begin(), entries.end(),
                            [](const QString& e) { return e.startsWith(QStringLiteral("Tên file: ")); }))
                window_.save_history_change(old_key, old_key);
            window_.render_row_of(old_key, record);
        }
        if (!entries.isEmpty()) {
            pending_._mark_pending_file_change(record);
            item.error = file_name_of(new_key) + QStringLiteral(": ") + entries.join(QStringLiteral("; "));
        } else {
            pending_._clear_pending_file_change(record, old_key);
            ++saved;
            if (outcome.tags_not_held && without_tags) ++*without_tags;
        }
        _show_write_progress(++done, total);
    };
    // Each renamed file re-keys and draws its row: with a search text set, every draw would
    // filter the whole table again. The table is filtered once, when the batch is in.
    window_.with_row_filter_held([&] {
        _show_write_progress(0, total);
        writes_.write_auto_fix_batch(static_cast<int>(items.size()), plan, settle);
    });
    QStringList errors;
    for (const Item& item : items)
        if (!item.error.isEmpty()) errors << item.error;
    return {saved, errors};
}

void ChangeWriting::_wait_for_writes_before_close()
{
    if (writes_.writer().in_flight() == 0) return;
    window_.show_status(QStringLiteral("Đang ghi nốt ") + QString::number(writes_.writer().in_flight()) +
                        QStringLiteral(" file trước khi đóng…"));
    writes_.wait_idle();
}

void ChangeWriting::_show_input_held(bool held)
{
    QWidget* content = window_.content();
    if (!content) return;
    if (held) {
        QWidget* focused = QApplication::focusWidget();
        _focus_before_input_hold = focused && content->isAncestorOf(focused) ? focused : nullptr;
        content->setEnabled(false);
        return;
    }
    content->setEnabled(true);
    // Only when the focus has not gone to another window meanwhile (a dialog the batch opened).
    if (_focus_before_input_hold && window_.focus_is_here()) _focus_before_input_hold->setFocus(Qt::OtherFocusReason);
    _focus_before_input_hold = nullptr;
}

QStringList ChangeWriting::_held_rename_keys() const
{
    return pending_._held_rename_keys(results_,
                                      [this](const QString& key) { return queue_.active_workers.contains(key); });
}

void ChangeWriting::_resume_held_renames()
{
    if (!writes_.renames_may_go()) return;
    // A batch that waits for its writes holds its records as it knows them (a close writes the
    // held renames of its tracks itself): after it.
    if (writes_.hold_while_waiting([this] { _resume_held_renames(); })) return;
    const QStringList keys = _held_rename_keys();
    for (const QString& key : keys) {
        models::TrackResult record = *results_.find(key);
        track_writes::AutoFixPlan plan = window_.plan_auto_fix(record, record);
        // The tags were written when the rename was held; only a failed write is tried again.
        if (!qs(record.error).startsWith(QStringLiteral("Tag: "))) plan.write_tags = [](models::TrackResult&) {};
        // Out of the set until the outcome is in, as a fix after an analysis is: a close meanwhile
        // must not write the track a second time.
        pending_.remove(key);
        writes_.write_auto_fix(
            plan, record, [this, key](const models::TrackResult& written, const track_writes::AutoFixOutcome& outcome) {
                _held_rename_written(key, written, outcome);
            });
    }
}

void ChangeWriting::_held_rename_written(const QString& key, const models::TrackResult& written,
                                         const track_writes::AutoFixOutcome& outcome)
{
    const models::TrackResult* listed = results_.find(key);
    if (!listed) {
        window_.schedule_history_save();  // removed from the list meanwhile
        return;
    }
    // The record as it is now, with the new name and the fix's outcome.
    models::TrackResult record = *listed;
    record.path = written.path;
    record.auto_rename = written.auto_rename;
    record.status = written.status;
    record.error = written.error;
    QString now = key;
    if (qs(record.path) != key && window_.replace_result_key(key, record)) {
        now = qs(record.path);
    } else {
        record.path = listed->path;  // a key listed meanwhile under the new name keeps it
        results_.insert(key, record);
        window_.save_history_change(key, key);
        window_.render_row_of(key, record);
    }
    const models::TrackResult& stored = *results_.find(now);
    if (outcome.entries.isEmpty())
        pending_._clear_pending_file_change(stored, key);
    else
        pending_._mark_pending_file_change(stored);
    if (!deck_view::quality_cache_is_current(stored.quality, stored.path)) scans_._schedule_quality_scan(stored);
    window_.save_history_after_job();
    window_.details_follow(now);
}

}  // namespace change_writing
