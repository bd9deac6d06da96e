/*
 * Carries the track table's sort choice, column widths and column order between the header and the
 * settings store. Changes flow out through the two remember slots, while the load and restore
 * methods bring stored values back and apply only what the checks accept. Two flags keep program
 * changes out of the store: one silences the width slot, the other the order slot, and neither
 * covers the other's signals. Widths are kept by logical index and the order as column keys by
 * visual position, so moving a column does not disturb the widths.
 */
#include "window/table_columns.h"

#include <QHeaderView>
#include <QScopedValueRollback>
#include <vector>

#include "window/deck_view_rules.h"

namespace table_columns {

// The column model, its settings keys and the stored forms' rules are the window's.
using namespace deck_view;

TableColumns::TableColumns(Settings settings) : settings_(std::move(settings)) {}

// ======================================================================================
// Sort state
// ======================================================================================

void TableColumns::_load_table_sort_state()
{
    // An invalid QVariant as the default lets the rule tell a choice never stored from a stored
    // one.
    const QVariant column = settings_.value(TABLE_SORT_COLUMN_SETTING, QVariant());
    const QVariant direction = settings_.value(TABLE_SORT_DIRECTION_SETTING, QVariant());
    const SortState state = sort_state_from_settings(column, direction);
    _table_sort_column = state.column;
    _table_sort_descending = state.descending;
    _sort_interaction_started = state.interaction_started;
}

void TableColumns::_save_table_sort_state()
{
    // The interaction flag is not written: the next load derives it from these two values.
    settings_.set_value(TABLE_SORT_COLUMN_SETTING, _table_sort_column);
    settings_.set_value(TABLE_SORT_DIRECTION_SETTING, _table_sort_descending);
}

// ======================================================================================
// Column widths
// ======================================================================================

void TableColumns::_remember_track_column_width(int logical_index, int /*old_size*/, int new_size)
{
    // During the window's fit nothing is stored, neither the TRACK width nor the list.
    if (_table_fit_guard || logical_index < 0 || logical_index >= header_->count()) return;
    // A TRACK width outside the range skips its own key and the user mark, yet still goes into the
    // list below.
    if (logical_index == TRACK_COLUMN_INDEX && new_size >= TRACK_COLUMN_MIN_SAVED_WIDTH &&
        new_size <= TRACK_COLUMN_MAX_SAVED_WIDTH) {
        settings_.set_value(TRACK_COLUMN_WIDTH_KEY, new_size);
        settings_.set_value(TRACK_COLUMN_WIDTH_CUSTOMIZED_KEY, true);
        _track_width_user_set = true;
    }
    settings_.set_value(TABLE_COLUMN_WIDTHS_SETTING, _column_widths_text());
}

QString TableColumns::_column_widths_text() const
{
    std::vector<int> widths;
    // Goes by logical index, so the text does not depend on how the columns are arranged at the
    // moment.
    for (int column = 0; column < header_->count(); ++column) widths.push_back(header_->sectionSize(column));
    return join_column_widths(widths);
}

void TableColumns::_restore_track_column_widths()
{
    std::vector<bool> hidden;
    for (int column = 0; column < header_->count(); ++column) hidden.push_back(header_->isSectionHidden(column));
    const ColumnWidthsPlan plan =
        column_widths_plan(settings_.value(TABLE_COLUMN_WIDTHS_SETTING, QString()), header_->count(), hidden);
    // Remove clears a stored list that cannot be used, and Apply goes on to the header. Any other
    // action leaves both store and header alone.
    if (plan.action == ColumnWidthsPlan::Action::Remove) {
        settings_.remove(TABLE_COLUMN_WIDTHS_SETTING);
        return;
    }
    if (plan.action != ColumnWidthsPlan::Action::Apply) return;
    for (int column = 0; column < header_->count(); ++column) {
        // A hidden column's stored 0 is the width the table reports while it is hidden, not a
        // size to give it when shown.
        if (hidden[column]) continue;
        header_->resizeSection(column, plan.widths[column]);
    }
}

void TableColumns::_normalize_fixed_table_columns()
{
    if (!header_) return;
    for (const auto& fixed : TABLE_FIXED_COLUMN_WIDTHS)
        if (header_->sectionSize(fixed.column) != fixed.width) header_->resizeSection(fixed.column, fixed.width);
}

void TableColumns::reset_track_column_layout()
{
    {
        // Each moveSection emits sectionMoved, and without the guard its slot would store the
        // half-finished orders.
        QScopedValueRollback<bool> guard(_column_layout_guard, true);
        // Settles the positions from the left. From the visual order 2, 0, 1, column 0 moves to
        // the front (0, 2, 1), then column 1 to the second place (0, 1, 2), and column 2 is
        // already right.
        for (int logical = 0; logical < header_->count(); ++logical) {
            const int visual = header_->visualIndex(logical);
            if (visual >= 0 && visual != logical) header_->moveSection(visual, logical);
        }
        for (const auto& fixed : TABLE_FIXED_COLUMN_WIDTHS) header_->resizeSection(fixed.column, fixed.width);
        header_->resizeSection(TRACK_COLUMN_INDEX, TRACK_COLUMN_DEFAULT_WIDTH);
    }
    // Has to follow the resizing: the guard above does not stop the width slot, which can store
    // the default TRACK width as the user's own. Clearing the key and the mark last undoes that.
    settings_.remove(TABLE_COLUMN_ORDER_SETTING);
    settings_.remove(TRACK_COLUMN_WIDTH_KEY);
    settings_.set_value(TRACK_COLUMN_WIDTH_CUSTOMIZED_KEY, false);
    _track_width_user_set = false;
}

// ======================================================================================
// Column order and header state
// ======================================================================================

QStringList TableColumns::_column_layout_values(const QVariant& raw_value)
{
    return column_layout_values(raw_value);
}

std::optional<QByteArray> TableColumns::_settings_byte_array(const QVariant& raw_value)
{
    return settings_byte_array(raw_value);
}

QStringList TableColumns::_current_track_column_order(QHeaderView* header) const
{
    if (!header) header = header_;
    QStringList keys;
    // Walks the positions from left to right and turns each into its column's key; a section
    // beyond the key table is left out.
    for (int visual = 0; visual < header->count(); ++visual) {
        const int logical = header->logicalIndex(visual);
        if (logical >= 0 && logical < TABLE_COLUMN_COUNT) keys << qs(TABLE_COLUMN_KEYS[logical]);
    }
    return keys;
}

void TableColumns::_remember_track_column_order(int, int, int)
{
    // Restoring and resetting pass through orders that nobody chose, so those moves must not reach
    // the store.
    if (_column_layout_guard) return;
    const QStringList order = _current_track_column_order();
    QStringList default_order;
    for (const auto key : TABLE_COLUMN_KEYS) default_order << qs(key);
    if (order == default_order)
        settings_.remove(TABLE_COLUMN_ORDER_SETTING);
    else
        settings_.set_value(TABLE_COLUMN_ORDER_SETTING, order.join(u','));
}

void TableColumns::_restore_track_column_layout(QHeaderView* header)
{
    const QStringList keys = _column_layout_values(settings_.value(TABLE_COLUMN_ORDER_SETTING, QString()));
    if (!column_order_accepted(keys)) {
        // An empty list means there is nothing to remove; only a stored order that was refused is
        // erased.
        if (!keys.isEmpty()) settings_.remove(TABLE_COLUMN_ORDER_SETTING);
        return;
    }
    QScopedValueRollback<bool> guard(_column_layout_guard, true);
    // Positions left of `target` are already final. The wanted column comes from further right, so
    // moving it in shifts only the columns between and leaves the settled ones in place.
    for (int target = 0; target < keys.size(); ++target) {
        int logical = -1;
        for (int i = 0; i < TABLE_COLUMN_COUNT; ++i)
            if (keys[target] == qs(TABLE_COLUMN_KEYS[i])) logical = i;
        const int visual = header->visualIndex(logical);
        if (visual >= 0 && visual != target) header->moveSection(visual, target);
    }
}

bool TableColumns::_restore_track_table_header_state(QHeaderView* header)
{
    const auto bytes = _settings_byte_array(settings_.value(TABLE_HEADER_STATE_SETTING, QVariant()));
    // No usable bytes means false with the store untouched. Bytes that the header itself refuses
    // are erased below, so the next start does not try them again.
    if (!bytes) return false;
    if (header->restoreState(*bytes)) return true;
    settings_.remove(TABLE_HEADER_STATE_SETTING);
    return false;
}

}  // namespace table_columns
