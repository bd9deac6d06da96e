// The table's way into the preview player: the double click that plays a row's track. The
// player itself is preview_player.h.

#include <QTableWidget>

#include "widgets/widgets.h"
#include "window/deck_view.h"

namespace deck_view {

// ======================================================================================
// Preview playback
// ======================================================================================

void DeckView::_play_double_clicked(QTableWidgetItem* item)
{
    if (!item) return;
    const int row = item->row();
    if (row < 0) return;
    if (restoring()) {
        // By its track: rows still arrive, and the item's row is not where the track ends up.
        const QString key = item->data(Qt::UserRole).toString();
        _list_restore->_defer_until_restored([this, key] {
            if (const auto it = row_by_path.constFind(key); it != row_by_path.constEnd())
                _play_double_clicked(table->item(*it, TRACK_COLUMN_INDEX));
        });
        return;
    }
    table->selectRow(row);
    QString key = item->data(Qt::UserRole).toString();
    if (key.isEmpty()) key = _row_key(row);
    const models::TrackResult* found = results.find(key);
    if (!found) return;
    const models::TrackResult record = *found;  // the missing-file box may change the list
    _preview_player->_play_result(record, false);
}

}  // namespace deck_view
