// The restore of the saved track list at start: read and sorted off the GUI thread, then
// listed a slice of rows per turn of the event loop, with the quality scans of the files whose
// stored facts are out of date.

#include "window/list_restore.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QObject>
#include <QSet>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <utility>

#include "base/file_safety.h"
#include "shared/cross_thread.h"
#include "tags/metadata.h"
#include "window/deck_view_import_rules.h"
#include "window/deck_view_rules.h"

namespace list_restore {

using deck_view::qs;
using deck_view::ss;

namespace {

const QString RESTORING_STATUS = QStringLiteral("Đang khôi phục lịch sử…");

// What the restore job reads off the GUI thread: the saved records, one per path, in the
// table's order, and what the start needs to know of their files.
struct RestoredList {
    deck_view::TrackList records;
    std::vector<char> present;  // per entry: its path names an existing regular file
    QStringList scan;           // keys whose stored quality facts are out of date
    int missing = 0;            // paths that exist neither as a file nor as a folder
    int pending = 0;            // existing paths whose record is not analysed and has no error
    int failed = 0;             // existing paths whose record is not analysed and has an error
    bool complete = true;       // the list and its journal were read completely
    history::HistoryFindings found;
    QStringList folders;  // the folders of the existing files, once each
};

RestoredList read_restored_list(const QString& history_path, int sort_column, bool sort_descending)
{
    history::HistoryRead read = history::read_history(ss(history_path));
    RestoredList out;
    out.complete = read.complete;
    out.found = read.found;
    // One track per path (the first), sorted before it is listed: each record is moved once,
    // into its place, instead of again by every growth of the list and by a reorder.
    std::vector<models::TrackResult*> unique;
    std::vector<QString> keys;
    QSet<QString> seen;
    unique.reserve(read.records.size());
    keys.reserve(read.records.size());
    seen.reserve(static_cast<qsizetype>(read.records.size()));
    for (models::TrackResult& record : read.records) {
        QString key = qs(record.path);
        if (seen.contains(key)) continue;
        seen.insert(key);
        // Saved while its job ran or waited (the program was closed or killed in a run): no
        // job runs now, so the track waits for one again.
        if (record.status == deck_view::RUNNING_STATUS)
            record.status =
                record.analyzed() ? ss(deck_view::REANALYZE_STATUS) : std::string(models::DEFAULT_TRACK_STATUS);
        unique.push_back(&record);
        keys.push_back(std::move(key));
    }
    if (unique.empty()) return out;
    const std::vector<std::size_t> order = deck_view::sorted_record_order(
        std::vector<const models::TrackResult*>(unique.begin(), unique.end()), sort_column, sort_descending);
    deck_view::TrackList& list = out.records;
    list.reserve(unique.size());
    for (std::size_t i : order) list.insert(keys[i], std::move(*unique[i]));
    out.present.reserve(list.size());
    QSet<QString> folders;
    for (const auto& [key, record] : list.entries()) {
        // One look at the file per track: thousands are restored at start-up, and on a slow or
        // sleeping disk each look can take long.
        const QFileInfo file(key);
        const bool exists = file.exists();
        const bool regular = exists && file.isFile();
        out.present.push_back(regular ? 1 : 0);
        if (!exists) {
            ++out.missing;
            continue;
        }
        // Not analysed, with an error: its analysis failed (its row says "Lỗi"); not waiting.
        if (!record.analyzed()) {
            if (record.error.empty())
                ++out.pending;
            else
                ++out.failed;
        }
        if (regular && !deck_view::quality_cache_is_current(record.quality, record.path)) out.scan << key;
        if (regular) folders.insert(file.absolutePath());
    }
    out.folders = QStringList(folders.begin(), folders.end());
    return out;
}

}  // namespace

ListRestore::ListRestore(deck_view::TrackList& results, const QString& history_path, QObject& context, Window window)
    : results_(results), history_path_(history_path), context_(context), window_(std::move(window))
{
    _restore_thread_pool = new QThreadPool(&context_);
    _restore_thread_pool->setMaxThreadCount(1);
}

void ListRestore::_history_read_incomplete(int restored, const history::HistoryFindings& found)
{
    // Told from the event loop: the window is still being built.
    const QString text = deck_view::history_read_incomplete_text(found, restored, history_path_);
    QTimer::singleShot(0, &context_, [this, text] { window_.warning(deck_view::HISTORY_READ_INCOMPLETE_TITLE, text); });
}

void ListRestore::_restore_history(int sort_column, bool sort_descending)
{
    _restore = std::make_shared<RestoreState>();
    _restore->status_before = window_.status_text();
    window_.show_status(RESTORING_STATUS);
    window_.set_lock(true);
    const auto read = [path = history_path_, column = sort_column, descending = sort_descending] {
        // Before the list is taken in, so before any copy can start: the hidden copies a kill
        // left in the folders copies and moves went to (which the list need not name) go, and
        // the names of new ones are journalled from here on.
        file_safety::open_leftover_journal(ss(path + qs(HIDDEN_COPY_JOURNAL_SUFFIX)), [](std::string_view name) {
            return metadata::is_temporary_copy_name(name);
        });
        auto list = std::make_shared<RestoredList>();
        try {
            *list = read_restored_list(path, column, descending);
        } catch (...) {
            // Out of memory while sorting or looking at the files: told as an incomplete read.
            *list = RestoredList{.complete = false};
        }
        return list;
    };
    const auto take = [this](const std::shared_ptr<RestoredList>& list) {
        if (!_restore) return;
        // Nothing can have been listed meanwhile: adding waits for the restore.
        Q_ASSERT(results_.empty());
        results_ = std::move(list->records);
        _restore->order.reserve(static_cast<qsizetype>(results_.size()));
        for (const auto& entry : results_.entries()) _restore->order << entry.first;
        _restore->present = std::move(list->present);
        _restore->scan = std::move(list->scan);
        _restore->missing = list->missing;
        _restore->pending = list->pending;
        _restore->failed = list->failed;
        if (!list->complete) _history_read_incomplete(static_cast<int>(results_.size()), list->found);
        _append_restored_rows();
    };
    // No list and no journal (the first start): there is nothing to wait for, and the window
    // starts ready instead of locked for a turn of the event loop.
    const QString journal = history_path_ + qs(history::HISTORY_JOURNAL_SUFFIX);
    if (!QFileInfo(history_path_).exists() && !QFileInfo(history_path_).isSymLink() && !QFileInfo(journal).exists()) {
        take(read());
        return;
    }
    // The job holds its inputs by value and posts its list to the context, which waits for the
    // job before it goes: the post never reaches a window that is gone.
    cross_thread::mark_deliveries();
    _restore_thread_pool->start([this, read, take] {
        const std::shared_ptr<RestoredList> list = read();
        const QStringList folders = std::exchange(list->folders, {});
        cross_thread::post(&context_, [take, list] { take(list); });
        // A kill during a tag write leaves its hidden copy beside the track, and only adding
        // the folder again would look there: the folders of the restored tracks are looked
        // at once each, while their rows are listed.
        deck_view::remove_stale_temporary_copies_in(folders, deck_view::program_started_at());
    });
}

void ListRestore::_append_restored_rows()
{
    if (!_restore) return;
    const auto total = static_cast<std::size_t>(_restore->order.size());
    if (_restore->shown < total) {
        if (_restore->turn.isValid()) {
            // The turn since the last slice began: its rows, then the layout and paint of them.
            const qint64 spent = std::max<qint64>(1, _restore->turn.nsecsElapsed());
            const auto fitting = static_cast<std::size_t>(static_cast<double>(_restore->last_slice_rows) *
                                                          RESTORE_TURN_NS / static_cast<double>(spent));
            _restore->slice_rows = std::clamp(fitting, RESTORE_MIN_SLICE_ROWS, RESTORE_MAX_SLICE_ROWS);
        }
        _restore->turn.start();
        const std::size_t end = std::min(total, _restore->shown + _restore->slice_rows);
        const std::span<const QString> keys(_restore->order.constData(), total);
        window_.append_rows(keys.subspan(_restore->shown, end - _restore->shown),
                            std::span<const char>(_restore->present).subspan(_restore->shown, end - _restore->shown));
        _restore->last_slice_rows = end - _restore->shown;
        _restore->shown = end;
    }
    if (_restore->shown < total) {
        // A timer, not a posted call: the view lays out the grown table from a zero timer of
        // its own, and that layout (and the paint after it) must come before the next slice.
        QTimer::singleShot(1, Qt::PreciseTimer, &context_, [this] { _append_restored_rows(); });
        return;
    }
    // Then the scans of files whose stored facts are out of date, as many per turn as fit in
    // half of one (the reports of the scans already started take the rest): starting a scan
    // costs tens of microseconds, and after a change of the scan's version every file of the
    // list needs one.
    if (_restore->scheduled < _restore->scan.size()) {
        QElapsedTimer slice;
        slice.start();
        // Each start draws its row; a search typed meanwhile is applied once, not per row.
        window_.with_scan_holds([&] {
            while (_restore->scheduled < _restore->scan.size() && slice.nsecsElapsed() < RESTORE_TURN_NS / 2)
                if (const models::TrackResult* record = results_.find(_restore->scan[_restore->scheduled++]))
                    window_.schedule_quality_scan(*record);
        });
    }
    if (_restore->scheduled < _restore->scan.size()) {
        QTimer::singleShot(1, Qt::PreciseTimer, &context_, [this] { _append_restored_rows(); });
        return;
    }
    _finish_restore();
}

void ListRestore::_finish_restore()
{
    const std::shared_ptr<RestoreState> restore = std::move(_restore);
    window_.set_lock(false);
    if (results_.empty()) {
        window_.show_status(restore->status_before);
    } else {
        window_.filter_rows();
        window_.prepare_saved_list();
        window_.show_status(deck_view::restore_status_text(static_cast<int>(results_.size()), restore->pending,
                                                           restore->failed, restore->missing));
    }
    // Renames held when the list was last saved are promised by their rows: they are unwritten
    // changes again, so a close lists them and the pause's first journal line makes them.
    window_.take_back_held_renames();
    if (restore->save_requested) window_.save_history();
    if (!restore->paths_to_add.isEmpty()) window_.add_paths(restore->paths_to_add);
    if (restore->analysis_requested) window_.analyze_pending();
    if (restore->player_request) restore->player_request();
    window_.restored();
}

bool ListRestore::_defer_until_restored(std::function<void()> request)
{
    if (!_restore) return false;
    _restore->player_request = std::move(request);
    return true;
}

bool ListRestore::defer_save()
{
    if (!_restore) return false;
    _restore->save_requested = true;
    return true;
}

bool ListRestore::defer_analysis()
{
    if (!_restore) return false;
    _restore->analysis_requested = true;
    return true;
}

bool ListRestore::defer_paths(const QStringList& paths)
{
    if (!_restore) return false;
    _restore->paths_to_add += paths;
    return true;
}

void ListRestore::wait_for_restore()
{
    while (_restore) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

}  // namespace list_restore
