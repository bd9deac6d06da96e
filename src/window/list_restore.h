#pragma once
// The restore of the saved track list at start: read and sorted off the GUI thread, then
// listed a slice of rows per turn of the event loop, with the quality scans of the files whose
// stored facts are out of date. It keeps what waits for its end (a save, an analysis, added
// paths, the player's request), fills the window's records and asks the window for the rows,
// the lock of its bars, the status line, the filter and the saved list. GUI thread only,
// except where the read runs.

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "records/history.h"
#include "records/models.h"
#include "window/deck_view_track_list.h"

class QObject;
class QThreadPool;

namespace list_restore {

// GUI-thread time a turn of the event loop that appends restored rows aims at: the rows, and
// the layout and paint of the grown table that follow them (about as long again). Short
// enough for the window to repaint and take input between slices, long enough that 20 000
// rows need few turns. Each slice is sized by the rows per time the turn before it managed,
// so a loaded machine gets smaller slices rather than longer turns.
inline constexpr qint64 RESTORE_TURN_NS = 50'000'000;
inline constexpr std::size_t RESTORE_FIRST_SLICE_ROWS = 400;
inline constexpr std::size_t RESTORE_MIN_SLICE_ROWS = 50;
inline constexpr std::size_t RESTORE_MAX_SLICE_ROWS = 20'000;

// The journal of the hidden names of copies and moves to other folders: "<list>.copies",
// beside the saved list (see file_safety::open_leftover_journal).
inline constexpr std::string_view HIDDEN_COPY_JOURNAL_SUFFIX = ".copies";

// What the restore asks of the window. The window fills every one.
struct Window {
    // Appends a row for each key, `present` holding per key whether its file exists.
    std::function<void(std::span<const QString> keys, std::span<const char> present)> append_rows;
    // Disables (or enables again) what must wait for the restore: the action bars, the sort.
    std::function<void(bool locked)> set_lock;
    std::function<QString()> status_text;
    std::function<void(const QString& text)> show_status;
    // Runs `body` with the table's filter and the count of running scans held: each start of
    // a scan draws its row, and the filter and the count follow once, after it.
    std::function<void(const std::function<void()>& body)> with_scan_holds;
    std::function<void(const models::TrackResult& record)> schedule_quality_scan;
    // The table filtered by the search box's text.
    std::function<void()> filter_rows;
    // The saved-list writer learns the restored list (its later saves write what changed).
    std::function<void()> prepare_saved_list;
    // The renames held when the list was last saved are unwritten changes again.
    std::function<void()> take_back_held_renames;
    std::function<void()> save_history;
    std::function<void(const QStringList& paths)> add_paths;
    std::function<void()> analyze_pending;
    // The restore has ended (the window tells its listeners).
    std::function<void()> restored;
    std::function<void(const QString& title, const QString& text)> warning;
};

class ListRestore {
   public:
    // The read runs on a pool of its own, a child of `context` (a QObject on the GUI thread
    // that outlives the restore and waits for the read before it goes); its list is posted to
    // `context`.
    ListRestore(deck_view::TrackList& results, const QString& history_path, QObject& context, Window window);

    // Starts reading the saved list on the restore pool and returns at once: the window is
    // shown painted while the list is read, and its rows arrive a slice per turn of the event
    // loop, in the table's order by `sort_column`. Until the last row is in (restoring() true)
    // the list is not saved (that would replace the saved list by what is loaded so far; a
    // requested save runs at the end), added paths and a requested analysis wait for the end,
    // and the table and the action bars are disabled.
    void _restore_history(int sort_column, bool sort_descending);
    // Appends the next slice of restored rows; the last slice ends the restore.
    void _append_restored_rows();
    void _finish_restore();
    // While the restore runs: keeps `request` (the player's latest, replacing an earlier one)
    // to run when it ends, and returns true; false when no restore runs.
    bool _defer_until_restored(std::function<void()> request);
    // While the restore runs: keeps the request for its end and returns true; false when no
    // restore runs.
    bool defer_save();
    bool defer_analysis();
    bool defer_paths(const QStringList& paths);
    bool restoring() const { return _restore != nullptr; }
    // Runs the event loop until the restore has ended (tests and benchmarks wait for it).
    void wait_for_restore();
    // Tells the user once that the saved list could not be read completely.
    void _history_read_incomplete(int restored, const history::HistoryFindings& found);

    // Reads the saved list at start (one thread; waited for when the window goes).
    QThreadPool* _restore_thread_pool = nullptr;

   private:
    // What the restore keeps between its slices.
    struct RestoreState {
        QStringList order;          // the restored keys, in the order their rows are appended
        std::vector<char> present;  // as RestoredList::present, by key of `order`
        QStringList scan;
        int missing = 0;
        int pending = 0;
        int failed = 0;
        std::size_t shown = 0;  // rows appended so far
        std::size_t slice_rows = RESTORE_FIRST_SLICE_ROWS;
        QElapsedTimer turn;  // since the start of the last slice
        std::size_t last_slice_rows = 0;
        qsizetype scheduled = 0;  // scans of `scan` started so far
        QString status_before;    // the status line's text before the restore
        // Requests that wait for the end of the restore.
        bool save_requested = false;
        bool analysis_requested = false;
        QStringList paths_to_add;
        // The player's last request (play, pause, next, a double-clicked row): playing a file
        // that is gone asks for it and can move it to a new path, which must not happen to a
        // list still being laid out.
        std::function<void()> player_request;
    };

    deck_view::TrackList& results_;
    const QString& history_path_;
    QObject& context_;
    Window window_;
    // Set from the start of the restore until its end.
    std::shared_ptr<RestoreState> _restore;
};

}  // namespace list_restore
