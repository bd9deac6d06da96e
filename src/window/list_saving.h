#pragma once
// Saving the window's track list: the whole list handed to the saved-list writer, a change put
// into its journal at once, the timer that gathers the saves of a run, what a save's end is
// told to, and the close after which every report saves at once. It works on the window's
// records and asks the window whether a restore runs and to tell the user. GUI thread only.

#include <QString>
#include <functional>
#include <vector>

#include "records/models.h"
#include "window/deck_view_saved_list.h"
#include "window/deck_view_track_list.h"

class QObject;
class QTimer;

namespace list_saving {

// What the saving asks of the window. The window fills every one.
struct Window {
    // While the saved list is restored: keeps the save request for the restore's end and
    // returns true; false when no restore runs.
    std::function<bool()> defer_until_restored;
    // A save handed to the writer ended (the rename pause hears of it).
    std::function<void(bool ok)> save_ended;
    std::function<void(const QString& title, const QString& text)> warning;
};

class ListSaving {
   public:
    // The list is saved to `history_path` (the window's, read at each save). The writer is a
    // child of `context` (a QObject on the GUI thread that outlives every save it is given),
    // which also receives its reports.
    ListSaving(deck_view::TrackList& results, const QString& history_path, QObject& context, Window window);

    void _save_history();
    // Starts the save timer, or restarts it within the span that unsaved results may wait:
    // a steady stream of job reports delays the save at most until that span is over.
    void _schedule_history_save(int delay_ms = 750);
    // Puts the record now listed under `key`, moved from `old_key` (or the same key), into the
    // saved list at once: through the list's journal, or by a whole save when the journal
    // cannot be written. For results and for changes that moved a file on disk, which must
    // not wait for the timer.
    void _save_history_change(const QString& old_key, const QString& key);
    std::vector<models::TrackResult> _history_records() const;
    // Tells the user once per window where the list could not be written (the writer
    // decides when saves have failed often enough).
    void _history_save_failed();
    // A save handed to the writer ended: counted, and told to the rename pause.
    void _history_save_ended(bool ok);
    // After a job's report: at once when the close was accepted (the program is about to
    // end), else on the save timer.
    void _save_history_after_job();

    // The writer of the saved list; owned by the context.
    deck_view::SavedListWriter* saved_list = nullptr;
    // Owned by saved_list.
    QTimer* history_save_timer = nullptr;
    // Save requests of _save_history whose records reached the disk (tests read it).
    int history_saves = 0;
    // Set once a close was accepted: later results save at once, since no timer will run.
    bool close_accepted = false;

   private:
    deck_view::TrackList& results_;
    const QString& history_path_;
    QObject& context_;
    Window window_;
};

}  // namespace list_saving
