#pragma once
// Missing files and relinking: marking a track whose file is gone, the choice the user gets
// for it, finding one file again by hand and many at once in a folder. It owns no records: it
// works on the window's list and asks the window for the selection, the boxes and the steps
// that draw, re-key, scan and save a track. GUI thread only.

#include <QHash>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "records/models.h"
#include "window/deck_view_track_list.h"

namespace relinking {

// What the relinking asks of the window. The window fills every one.
struct Window {
    std::function<std::vector<models::TrackResult>()> selected_results;
    // Whether the row of `key` is drawn as a track whose file is missing; none without a row.
    std::function<std::optional<bool>(const QString& key)> row_shows_missing;
    std::function<void(const QString& key, const models::TrackResult& record)> render_row_of;
    // Moves the record listed under `old_key` to the key of `record.path`; false (nothing
    // changed) when that key belongs to another listed track.
    std::function<bool(const QString& old_key, const models::TrackResult& record)> replace_result_key;
    std::function<void(const models::TrackResult& record)> schedule_quality_scan;
    std::function<void()> save_history;
    std::function<void(const QString& text)> show_status;
    // The boxes. The missing-file box: 0 "Tìm file", 1 "Tự động tìm", anything else cancels.
    std::function<int(const QString& path)> relocate_choice;
    // A file to open, a folder; "" when cancelled.
    std::function<QString(const QString& caption, const QString& folder, const QString& filter)> open_file;
    std::function<QString(const QString& caption, const QString& folder)> choose_folder;
    // A Yes/No question whose default is No; true for Yes.
    std::function<bool(const QString& title, const QString& text)> confirm;
    std::function<void(const QString& title, const QString& text)> information;
    std::function<void(const QString& title, const QString& text)> warning;
};

class Relinking {
   public:
    Relinking(deck_view::TrackList& results, Window window) : results_(results), window_(std::move(window)) {}

    // Marks the track under `key` as missing. With `draw` false the row is not drawn; true is
    // returned when it needs drawing.
    bool _mark_missing(const QString& key, bool draw = true);
    // `selected` less the tracks whose files are gone (marked missing; one alone is offered to
    // be found), taken afresh by key; empty, the status line saying so, when none is left.
    std::vector<models::TrackResult> _resolve_missing_selection(const std::vector<models::TrackResult>& selected,
                                                                const QString& action_label);
    // `relocated_key`, when given, receives the track's key after the box (new when moved).
    bool _offer_relocate(const QString& key, QString* relocated_key = nullptr);
    bool _relocate_selected_missing_file(QString* relocated_key = nullptr);
    void open_old_selected_folder();
    // Old key -> new key of every track the pass relinked.
    QHash<QString, QString> _relink_selected_missing_files();
    double _relink_confidence(const models::TrackResult& result, const QString& candidate) const;

   private:
    deck_view::TrackList& results_;
    Window window_;
};

}  // namespace relinking
