/*
 * Reads the sidebar's combos into usable values and writes the user's choices to the settings
 * store. Key format and energy choices are stored through the same readers that serve the display,
 * so the store gets the effective value, fallback included, rather than the raw combo data. The
 * two automation preferences are kept in members: the toggle slots update them, and
 * _apply_auto_feature_state copies them back into the boxes. A new energy format also redraws the
 * listed rows and the selected track's details through the window's callbacks.
 */
#include "window/display_settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QSignalBlocker>

#include "widgets/widgets.h"
#include "window/deck_view_constants.h"
#include "window/deck_view_rules.h"

namespace display_settings {

using deck_view::qs;

namespace {

// The current item's data as text: empty when the combo has no current item.
QString current_data_text(const QComboBox* combo)
{
    // With no current item currentData() is invalid, and its text is "".
    return combo ? combo->currentData().toString() : QString();
}

}  // namespace

// Binds references only, so the list and the three structs must outlive this object. No widget is
// touched here, because the pointers may still be null.
DisplaySettings::DisplaySettings(const deck_view::TrackList& results, const deck_view::SidebarUi& sidebar,
                                 const deck_view::LowerUi& lower, const deck_view::ActionsUi& actions,
                                 Settings settings, Window window)
    : results_(results),
      sidebar_(sidebar),
      lower_(lower),
      actions_(actions),
      settings_(std::move(settings)),
      window_(std::move(window))
{
}

// ---- Readers ----

QString DisplaySettings::_rename_key_format() const
{
    // A null combo, no current item and an item without data all read as empty text here, and all
    // give "camelot".
    const QString data = current_data_text(sidebar_.key_format_combo);
    return data.isEmpty() ? QStringLiteral("camelot") : data;
}

QString DisplaySettings::_energy_target() const
{
    const QString data = current_data_text(sidebar_.energy_target_combo);
    return data.isEmpty() ? QStringLiteral("energy") : data;
}

QString DisplaySettings::_energy_format() const
{
    // Empty text is passed on as it is: the choice of a format for it belongs to
    // energy_format_from_data.
    return deck_view::energy_format_from_data(current_data_text(sidebar_.energy_format_combo));
}

QString DisplaySettings::_format_energy_display(std::optional<int> score, bool detailed) const
{
    return deck_view::format_energy_display(score, _energy_format(), detailed);
}

// ---- Automation boxes and the stored choices ----

bool DisplaySettings::_load_auto_fix_setting()
{
    // The invalid default tells a choice that was never stored from a stored false. The result is
    // only returned; _auto_fix_preference keeps its value until the caller assigns it.
    QVariant stored = settings_.value(deck_view::AUTO_FIX_KEY, QVariant());
    if (!stored.isValid()) {
        settings_.set_value(deck_view::AUTO_FIX_KEY, false);
        settings_.set_value(deck_view::AUTO_FIX_INITIALIZED_KEY, true);
        stored = false;
    }
    return deck_view::setting_enabled(stored, false);
}

void DisplaySettings::_update_auto_fix_label(bool checked)
{
    lower_.auto_fix_check->setText(checked ? QStringLiteral("Tự động sửa: Bật") : QStringLiteral("Tự động sửa: Tắt"));
}

void DisplaySettings::_set_checked_silently(QCheckBox* box, bool checked)
{
    // QSignalBlocker restores the earlier blocking state, also when setChecked throws.
    const QSignalBlocker blocker(box);
    box->setChecked(checked);
}

void DisplaySettings::_apply_auto_feature_state()
{
    actions_.auto_analyze_check->setEnabled(true);
    actions_.auto_analyze_check->setText(QStringLiteral("Tự phân tích"));
    actions_.auto_analyze_check->setToolTip(QStringLiteral("Tự bắt đầu phân tích ngay sau khi thêm file nhạc."));
    _set_checked_silently(actions_.auto_analyze_check, _auto_analyze_preference);
    lower_.auto_fix_check->setEnabled(true);
    _set_checked_silently(lower_.auto_fix_check, _auto_fix_preference);
    // The blocked signals keep the toggle slot from running, so the label has to be brought in
    // line by hand.
    _update_auto_fix_label(_auto_fix_preference);
    lower_.auto_fix_check->setToolTip(QStringLiteral(
        "Bật dấu ✓: sau khi phân tích, app tự ghi Key/BPM/Kivo Energy và đổi tên theo mẫu đang chọn. Tắt dấu ✓: "
        "app chỉ hiển thị kết quả, không sửa file."));
}

void DisplaySettings::_on_auto_analyze_toggled(bool checked)
{
    _auto_analyze_preference = checked;
}

void DisplaySettings::_on_auto_fix_toggled(bool checked)
{
    _auto_fix_preference = checked;
    _update_auto_fix_label(checked);
    settings_.set_value(deck_view::AUTO_FIX_KEY, checked);
}

void DisplaySettings::_update_write_tags_label(bool /*enabled*/)
{
    sidebar_.write_tags_check->setText(QStringLiteral("Ghi Key · BPM · Kivo Energy"));
}

void DisplaySettings::_save_energy_target()
{
    settings_.set_value(deck_view::ENERGY_TAG_TARGET_KEY, _energy_target());
}

void DisplaySettings::_save_energy_format()
{
    settings_.set_value(deck_view::ENERGY_FORMAT_SETTING, _energy_format());
    // _format_energy_display takes the format from the combo, not from the store, so rows drawn
    // now already use the new choice.
    _refresh_energy_display();
}

void DisplaySettings::_refresh_energy_display()
{
    // The energy text is not part of what the search matches, so the repaint leaves the
    // filter's verdict alone: it runs once per row otherwise.
    window_.with_row_filter_left_alone([this] {
        // The loop holds references into the list, so render_row_of must not insert, erase or
        // reorder records.
        for (const auto& [key, record] : results_.entries()) window_.render_row_of(key, record);
    });
    window_.show_selected_details();
}

void DisplaySettings::_save_rename_pattern()
{
    // Stores the visible text, not the item's data, and has no fallback: an empty text is stored
    // empty.
    settings_.set_value(deck_view::RENAME_PATTERN_SETTING, sidebar_.pattern_combo->currentText());
}

void DisplaySettings::_save_key_format()
{
    settings_.set_value(deck_view::RENAME_KEY_FORMAT_KEY, _rename_key_format());
}

void DisplaySettings::show_energy_help()
{
    window_.information(QStringLiteral("Nơi ghi Kivo Energy"), qs(deck_view::ENERGY_HELP_TEXT));
}

}  // namespace display_settings
