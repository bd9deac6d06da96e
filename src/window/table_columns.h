#pragma once
// The track table's column state as the settings store keeps it: the sort column and direction,
// the columns' widths, their visual order and the header's saved state, read back at start and
// written as the user changes them. It works on the table's horizontal header and the settings,
// never on the rows: the sort itself and the row work are the window's. GUI thread only.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <optional>
#include <string_view>

#include "window/deck_view_constants.h"

class QHeaderView;

namespace table_columns {

// The settings store, as far as the column state reads and writes it.
struct Settings {
    std::function<QVariant(std::string_view key, const QVariant& default_value)> value;
    std::function<void(std::string_view key, const QVariant& value)> set_value;
    std::function<void(std::string_view key)> remove;
};

class TableColumns {
   public:
    explicit TableColumns(Settings settings);

    // The track table's horizontal header, given as soon as the table is built: only the sort
    // state and the fixed widths' step may run before.
    void set_header(QHeaderView* header) { header_ = header; }

    // Sort state: read (validated) at start, before any widget exists, and stored on each choice.
    void _load_table_sort_state();
    void _save_table_sort_state();

    // Slot of the header's sectionResized: a TRACK width within the stored range is stored and
    // marked as the user's; the whole widths list is stored on every resize outside the fit.
    void _remember_track_column_width(int logical_index, int old_size, int new_size);
    // Every column's current width, joined as TABLE_COLUMN_WIDTHS_SETTING stores them.
    QString _column_widths_text() const;
    // The stored widths list, when no header state was restored; a list that does not fit the
    // columns is removed from the store.
    void _restore_track_column_widths();
    void _normalize_fixed_table_columns();

    // The header's current visual order as column keys (`header` none: the table's header).
    QStringList _current_track_column_order(QHeaderView* header = nullptr) const;
    static QStringList _column_layout_values(const QVariant& raw_value);
    static std::optional<QByteArray> _settings_byte_array(const QVariant& raw_value);
    // Slot of the header's sectionMoved (its arguments are not used): the order is stored, or
    // removed from the store when it is the default one.
    void _remember_track_column_order(int logical_index, int old_visual, int new_visual);
    void _restore_track_column_layout(QHeaderView* header);
    // True when a stored header state was applied; a refused one is removed from the store.
    bool _restore_track_table_header_state(QHeaderView* header);
    // The default order and widths back in the header, and the stored order and TRACK width
    // gone (the window fits the columns and says so afterwards).
    void reset_track_column_layout();

    int _table_sort_column = deck_view::TRACK_COLUMN_INDEX;
    bool _table_sort_descending = true;
    // Whether a stored or clicked sort choice exists.
    bool _sort_interaction_started = false;
    // Set while the window's fit sets the TRACK width: that width is not the user's.
    bool _table_fit_guard = false;
    // Set while program code moves header sections: those moves are not the user's order.
    bool _column_layout_guard = false;
    bool _track_width_user_set = false;

   private:
    Settings settings_;
    QHeaderView* header_ = nullptr;
};

}  // namespace table_columns
