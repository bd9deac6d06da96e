// The window's rooms and what each may ask of the window: every room gets its steps as
// functions over this window, not the window itself.

#include <QTableWidget>

#include "widgets/widgets.h"
#include "window/deck_view.h"

namespace deck_view {

void DeckView::_build_rooms()
{
    quality_scans::Window scans;
    scans.render_row_of = [this](const QString& key, const models::TrackResult& record) { _render_row_of(key, record); };
    scans.save_history_after_job = [this] { _save_history_after_job(); };
    scans.status_text = [this] { return status_label->text(); };
    scans.show_status = [this](const QString& text) { status_label->setText(text); };
    _quality_scans = std::make_unique<quality_scans::QualityScans>(results, *quality_thread_pool, *this, std::move(scans));

    relinking::Window relink;
    relink.selected_results = [this] { return _selected_results(); };
    relink.row_shows_missing = [this](const QString& key) -> std::optional<bool> {
        const auto row = row_by_path.constFind(key);
        if (row == row_by_path.constEnd()) return std::nullopt;
        const QTableWidgetItem* item = table->item(*row, TRACK_COLUMN_INDEX);
        const models::TrackResult* listed = std::as_const(results).find(key);
        return item && listed && item->text() == shown_file_name(display_file_name(listed->path), false);
    };
    relink.render_row_of = [this](const QString& key, const models::TrackResult& record) {
        _render_row_of(key, record);
    };
    relink.replace_result_key = [this](const QString& old_key, const models::TrackResult& record) {
        return _replace_result_key(old_key, record);
    };
    relink.schedule_quality_scan = [this](const models::TrackResult& record) { _quality_scans->_schedule_quality_scan(record); };
    relink.save_history = [this] { _save_history(); };
    relink.show_status = [this](const QString& text) { status_label->setText(text); };
    // A test may hand over some of the boxes only: the others are the defaults.
    relink.relocate_choice = [this](const QString& path) {
        if (!_import_dialogs.relocate_choice) _import_dialogs = default_import_dialogs();
        return _import_dialogs.relocate_choice(this, path);
    };
    relink.open_file = [this](const QString& caption, const QString& folder, const QString& filter) {
        if (!_import_dialogs.open_file) _import_dialogs = default_import_dialogs();
        return _import_dialogs.open_file(this, caption, folder, filter);
    };
    relink.choose_folder = [this](const QString& caption, const QString& folder) {
        if (!_import_dialogs.choose_folder) _import_dialogs = default_import_dialogs();
        return _import_dialogs.choose_folder(this, caption, folder);
    };
    relink.confirm = [this](const QString& title, const QString& text) {
        return _import_dialogs.question(this, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
               QMessageBox::Yes;
    };
    relink.information = [this](const QString& title, const QString& text) { _prompts.information(this, title, text); };
    relink.warning = [this](const QString& title, const QString& text) { _prompts.warning(this, title, text); };
    _relinking = std::make_unique<relinking::Relinking>(results, std::move(relink));
}

}  // namespace deck_view
