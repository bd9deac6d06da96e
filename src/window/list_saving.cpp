// Saving the track list: the whole list, the journal, the timer and the close.

#include "window/list_saving.h"

#include <QObject>
#include <QTimer>

namespace list_saving {

ListSaving::ListSaving(deck_view::TrackList& results, const QString& history_path, QObject& context, Window window)
    : results_(results), history_path_(history_path), context_(context), window_(std::move(window))
{
    saved_list = new deck_view::SavedListWriter(&context_);
    history_save_timer = saved_list->timer();
    QObject::connect(history_save_timer, &QTimer::timeout, &context_, [this] { _save_history(); });
    QObject::connect(saved_list, &deck_view::SavedListWriter::save_ended, &context_,
                     [this](bool ok) { _history_save_ended(ok); });
    QObject::connect(saved_list, &deck_view::SavedListWriter::retry_due, &context_, [this] { _save_history(); });
    QObject::connect(saved_list, &deck_view::SavedListWriter::keeps_failing, &context_,
                     [this] { _history_save_failed(); });
}

void ListSaving::_save_history_after_job()
{
    if (close_accepted)
        _save_history();
    else
        _schedule_history_save();
}

std::vector<models::TrackResult> ListSaving::_history_records() const
{
    std::vector<models::TrackResult> records;
    records.reserve(results_.size());
    for (const auto& entry : results_.entries()) records.push_back(entry.second);
    return records;
}

void ListSaving::_save_history()
{
    // Before the restore has listed every record, a save would replace the saved list by the
    // part loaded so far: it runs when the restore ends.
    if (window_.defer_until_restored()) return;
    // The GUI thread only hands the records over (copying those that changed); the saved-list
    // worker writes them, and the writer counts what reached the disk and what failed.
    saved_list->save_async(history_path_, results_);
}

void ListSaving::_save_history_change(const QString& old_key, const QString& key)
{
    const models::TrackResult* record = results_.find(key);
    if (!record) return;
    if (saved_list->journal(history_path_, old_key, *record)) return;
    _save_history();
}

void ListSaving::_history_save_failed()
{
    // Told from the event loop: saves run in the middle of taking results in, where a box's
    // own event loop must not run.
    QTimer::singleShot(0, &context_, [this] {
        window_.warning(QStringLiteral("Không lưu được danh sách bài"),
                        QStringLiteral("Không ghi được danh sách bài vào:\n") + history_path_ +
                            QStringLiteral("\n\nDanh sách vẫn còn trong cửa sổ này, nhưng sẽ mất khi thoát nếu "
                                           "chỗ lưu này vẫn không ghi được (ổ đĩa đầy, không có quyền ghi, "
                                           "hoặc tên file đang bị một thư mục chiếm)."));
    });
}

void ListSaving::_schedule_history_save(int delay_ms)
{
    saved_list->schedule(delay_ms);
}

void ListSaving::_history_save_ended(bool ok)
{
    if (ok) ++history_saves;
    window_.save_ended(ok);
}

}  // namespace list_saving
