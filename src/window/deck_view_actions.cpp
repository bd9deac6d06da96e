// File actions and batch actions. Removing tracks from the list and resetting the details are
// complete; the actions that write files or open the editing dialogs keep their guards here
// and are finished with the file-action work.

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QTableWidget>

#include "widgets/widgets.h"
#include "window/deck_view.h"

namespace deck_view {

namespace {

// The batch actions refuse while an analysis runs and need a selection.
bool batch_allowed(DeckView& view, const Prompts& prompts, const QString& title, const QString& busy_text)
{
    if (!view.active_workers.isEmpty()) {
        prompts.information(&view, title, busy_text);
        return false;
    }
    if (view._selected_results().empty()) {
        prompts.information(&view, title, QStringLiteral("Hãy chọn ít nhất một track."));
        return false;
    }
    return true;
}

}  // namespace

void DeckView::_reset_details()
{
    track_title->setText(QStringLiteral("Chọn một bài nhạc để xem chi tiết"));
    for (QLabel* label : {key_chip, key_name, bpm_value, energy_value, confidence_value})
        label->setText(QStringLiteral("—"));
    camelot_wheel->set_current(QString());
}

void DeckView::clear_tracks()
{
    if (!active_workers.isEmpty()) return;
    if (results.empty()) return;
    QMessageBox box(QMessageBox::Question, QStringLiteral("Xóa danh sách"),
                    QStringLiteral("Xóa toàn bộ track khỏi danh sách app? File nhạc trên máy không bị xóa."),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes) return;
    results.clear();
    row_by_path.clear();
    _pending_file_changes.clear();
    table->setRowCount(0);
    progress->hide();
    _reset_details();
    filter_tracks(search_input->text());
    _save_history();
}

void DeckView::_remove_results_from_table(const QStringList& keys)
{
    for (const QString& key : keys) {
        results.erase(key);
        _pending_file_changes.remove(key);
    }
    // Rows are rebuilt in the current order so that every row number in row_by_path stays true.
    row_by_path.clear();
    table->setUpdatesEnabled(false);
    const bool was_deferred = _defer_row_filter;
    _defer_row_filter = true;
    table->setRowCount(0);
    for (const auto& entry : results.entries()) _append_row(entry.second);
    _defer_row_filter = was_deferred;
    table->setUpdatesEnabled(true);
    filter_tracks(search_input->text());
    if (results.empty()) _reset_details();
}

void DeckView::remove_selected_from_app()
{
    QStringList keys;
    for (const auto& record : _selected_results()) keys << QString::fromStdString(record.path);
    if (keys.isEmpty()) return;
    _remove_results_from_table(keys);
    _save_history();
    status_label->setText(QStringLiteral("Đã xóa khỏi danh sách app"));
}

void DeckView::edit_selected_filename() {}
void DeckView::edit_selected_tag() {}
void DeckView::tag_selected() {}

void DeckView::batch_edit_tags()
{
    batch_allowed(*this, _prompts, QStringLiteral("Sửa TAG hàng loạt"),
                  QStringLiteral("Hãy chờ phân tích xong trước khi sửa hàng loạt."));
}

void DeckView::batch_change_cover()
{
    batch_allowed(*this, _prompts, QStringLiteral("Thay Cover hàng loạt"),
                  QStringLiteral("Hãy chờ phân tích xong trước khi thay Cover."));
}

void DeckView::batch_rename()
{
    batch_allowed(*this, _prompts, QStringLiteral("Đổi tên hàng loạt"),
                  QStringLiteral("Hãy chờ phân tích xong trước khi đổi tên."));
}

void DeckView::save_selected_copy_as() {}
void DeckView::copy_selected_to_folder() {}
void DeckView::move_selected_to_folder() {}
void DeckView::remove_all_tags_selected() {}
void DeckView::delete_selected_files() {}

}  // namespace deck_view
