#pragma once
// What the restore of the saved track list keeps between its slices, shared with the requests
// that wait for its end (adding tracks, an analysis, a save, the player).

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <functional>
#include <vector>

#include "window/deck_view.h"

namespace deck_view {

// GUI-thread time a turn of the event loop that appends restored rows aims at: the rows, and
// the layout and paint of the grown table that follow them (about as long again). Short
// enough for the window to repaint and take input between slices, long enough that 20 000
// rows need few turns. Each slice is sized by the rows per time the turn before it managed,
// so a loaded machine gets smaller slices rather than longer turns.
inline constexpr qint64 RESTORE_TURN_NS = 50'000'000;
inline constexpr std::size_t RESTORE_FIRST_SLICE_ROWS = 400;
inline constexpr std::size_t RESTORE_MIN_SLICE_ROWS = 50;
inline constexpr std::size_t RESTORE_MAX_SLICE_ROWS = 20'000;

// What the restore keeps between its slices.
struct DeckView::RestoreState {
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
    // that is gone asks for it and can move it to a new path, which must not happen to a list
    // still being laid out.
    std::function<void()> player_request;
};

}  // namespace deck_view
