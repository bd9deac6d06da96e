// Display settings and the table's way into the preview player: the workflow choices that are
// stored on every change, and the double click that plays a row's track. The player itself
// is preview_player.h.

#include <QComboBox>
#include <QScopedValueRollback>
#include <QSignalBlocker>
#include <QTableWidget>

#include "widgets/widgets.h"
#include "window/deck_view.h"

namespace deck_view {

// ======================================================================================
// Display and workflow settings
// ======================================================================================

bool DeckView::_load_auto_fix_setting()
{
    QVariant stored = _setting(AUTO_FIX_KEY);
    if (!stored.isValid()) {
        _set_setting(AUTO_FIX_KEY, false);
        _set_setting(AUTO_FIX_INITIALIZED_KEY, true);
        stored = false;
    }
    return setting_enabled(stored, false);
}

void DeckView::_update_auto_fix_label(bool checked)
{
    lower_ui.auto_fix_check->setText(checked ? QStringLiteral("Tự động sửa: Bật") : QStringLiteral("Tự động sửa: Tắt"));
}

void DeckView::_set_checked_silently(QCheckBox* box, bool checked)
{
    // QSignalBlocker restores the earlier blocking state, also when setChecked throws.
    const QSignalBlocker blocker(box);
    box->setChecked(checked);
}

void DeckView::_apply_auto_feature_state()
{
    actions_ui.auto_analyze_check->setEnabled(true);
    actions_ui.auto_analyze_check->setText(QStringLiteral("Tự phân tích"));
    actions_ui.auto_analyze_check->setToolTip(QStringLiteral("Tự bắt đầu phân tích ngay sau khi thêm file nhạc."));
    _set_checked_silently(actions_ui.auto_analyze_check, _auto_analyze_preference);
    lower_ui.auto_fix_check->setEnabled(true);
    _set_checked_silently(lower_ui.auto_fix_check, _auto_fix_preference);
    _update_auto_fix_label(_auto_fix_preference);
    lower_ui.auto_fix_check->setToolTip(QStringLiteral(
        "Bật dấu ✓: sau khi phân tích, app tự ghi Key/BPM/Kivo Energy và đổi tên theo mẫu đang chọn. Tắt dấu ✓: "
        "app chỉ hiển thị kết quả, không sửa file."));
}

void DeckView::_on_auto_analyze_toggled(bool checked)
{
    _auto_analyze_preference = checked;
}

void DeckView::_on_auto_fix_toggled(bool checked)
{
    _auto_fix_preference = checked;
    _update_auto_fix_label(checked);
    _set_setting(AUTO_FIX_KEY, checked);
}

void DeckView::_update_write_tags_label(bool /*enabled*/)
{
    sidebar_ui.write_tags_check->setText(QStringLiteral("Ghi Key · BPM · Kivo Energy"));
}

void DeckView::_save_energy_target()
{
    _set_setting(ENERGY_TAG_TARGET_KEY, _energy_target());
}

void DeckView::_save_energy_format()
{
    _set_setting(ENERGY_FORMAT_SETTING, _energy_format());
    _refresh_energy_display();
}

void DeckView::_refresh_energy_display()
{
    // The energy text is not part of what the search matches, so the repaint leaves the
    // filter's verdict alone: it runs once per row otherwise.
    {
        QScopedValueRollback<bool> deferred(_defer_row_filter, true);
        for (const auto& [key, record] : results.entries()) _render_row_of(key, record);
    }
    show_selected_details();
}

void DeckView::_save_rename_pattern()
{
    _set_setting(RENAME_PATTERN_SETTING, sidebar_ui.pattern_combo->currentText());
}

void DeckView::_save_key_format()
{
    _set_setting(RENAME_KEY_FORMAT_KEY, _rename_key_format());
}

void DeckView::show_energy_help()
{
    _prompts.information(this, QStringLiteral("Nơi ghi Kivo Energy"), qs(ENERGY_HELP_TEXT));
}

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
