// Adding files, the saving of the selected changes, path keys, the rows drawn later and closing.
// The analysis queue, the quality scans, the pending-change set, the relinking, the saving of
// the list, the automatic fix's planning and the writing of changes (its progress, the held
// renames) are rooms of their own (deck_view_rooms.cpp).
//
// Records live by value in `results`; a pointer from results.find() is used only until the
// next insert or erase, and never across a call that can run events (message boxes, waits).

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTableWidget>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <span>

#include "records/history.h"
#include "shared/branding.h"
#include "shared/cross_thread.h"
#include "tags/metadata.h"
#include "widgets/widgets.h"
#include "window/deck_view.h"
#include "window/deck_view_action_rules.h"
#include "window/deck_view_import_rules.h"

namespace deck_view {

namespace {

using track_writes::set_auto_fix_outcome;

// Bounded wait of the GUI thread for background jobs at the close (ms).
constexpr int CLOSE_JOB_WAIT_MS = 2500;
// Files chosen in the dialog listed per turn of the event loop: some thousand at once held the
// window for a fifth of a second (each gets its record and its quality scan); the rows, the
// save and the analysis follow the last slice, as for files added at once.
constexpr qsizetype CHOSEN_FILES_PER_TURN = 250;

// What the restore's status line adds for a request that waits for its end.
const QString RESTORING_ADD_STATUS = QStringLiteral("Đang khôi phục lịch sử… · bài vừa thêm sẽ vào danh sách khi xong");

QMessageBox::StandardButton plain_question(QWidget* parent, const QString& title, const QString& text,
                                           QMessageBox::StandardButtons buttons,
                                           QMessageBox::StandardButton default_button)
{
    // File names reach these boxes; plain text keeps a crafted name from being read as markup.
    QMessageBox box(QMessageBox::Question, title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(default_button);
    const int answer = box.exec();
    return static_cast<QMessageBox::StandardButton>(answer);
}

int relocate_box(QWidget* parent, const QString& path)
{
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(QStringLiteral("Không tìm thấy file gốc"));
    box.setTextFormat(Qt::PlainText);
    box.setText(QStringLiteral("Không tìm thấy file gốc:\n") + path);
    box.setInformativeText(QStringLiteral("Bạn có thể chọn lại file hoặc quét một thư mục để tự tìm."));
    QAbstractButton* find = box.addButton(QStringLiteral("Tìm file"), QMessageBox::AcceptRole);
    QAbstractButton* automatic = box.addButton(QStringLiteral("Tự động tìm"), QMessageBox::ActionRole);
    box.addButton(QStringLiteral("Hủy"), QMessageBox::RejectRole);
    box.exec();
    if (box.clickedButton() == find) return 0;
    if (box.clickedButton() == automatic) return 1;
    return -1;
}

}  // namespace

ImportDialogs default_import_dialogs()
{
    ImportDialogs dialogs;
    dialogs.question = plain_question;
    dialogs.relocate_choice = relocate_box;
    dialogs.open_files = [](QWidget* parent, const QString& caption, const QString& folder, const QString& filter) {
        QFileDialog dialog(parent, caption, folder, filter);
        prepare_open_files_dialog(dialog);
        return dialog.exec() == QDialog::Accepted ? dialog.selectedFiles() : QStringList();
    };
    dialogs.open_file = [](QWidget* parent, const QString& caption, const QString& folder, const QString& filter) {
        return QFileDialog::getOpenFileName(parent, caption, folder, filter);
    };
    dialogs.choose_folder = [](QWidget* parent, const QString& caption, const QString& folder) {
        return QFileDialog::getExistingDirectory(parent, caption, folder);
    };
    return dialogs;
}

void prepare_open_files_dialog(QFileDialog& dialog)
{
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // The toolkit's own dialog lists the selected files, quoted, in its name field and opens
    // only what that field holds; at its standard 32 767 characters a selection of some
    // thousand files is cut short and the dialog refuses to open. The field holds them all.
    for (QLineEdit* field : dialog.findChildren<QLineEdit*>()) field->setMaxLength(std::numeric_limits<int>::max());
}

QString DeckView::_default_history_path()
{
    return QString::fromStdString(history::default_history_path());
}

// ======================================================================================
// Adding files and folders
// ======================================================================================

QStringList DeckView::_expand_paths(const QStringList& paths)
{
    return expand_audio_paths(paths);
}

void DeckView::add_paths(const QStringList& paths)
{
    _add_paths(paths, true);
}

std::optional<int> DeckView::_add_paths(const QStringList& paths, bool finish, int earlier)
{
    // The restore would list its records over these: they join the list once it is in.
    if (_list_restore->defer_paths(paths)) {
        status_label->setText(RESTORING_ADD_STATUS);
        return 0;
    }
    if (!_import_dialogs.question) _import_dialogs = default_import_dialogs();
    int added = 0;
    bool failed = false;
    // No rows are shown here: the sort at the end places the new rows, with their scan
    // already marked pending (a scan draws nothing while its row is absent). A slice of a
    // longer hand-over draws its rows hidden at the end, so the last turn only places them
    // (drawing 1 500 rows and sorting 21 500 in one turn took it past 100 ms).
    QStringList fresh;
    table->setUpdatesEnabled(false);
    const bool was_deferred = _defer_row_filter;
    _defer_row_filter = true;
    try {
        const PathExpansion found = expand_audio_paths_and_leftovers(paths);
        const quality_scans::ScanCountHold scan_count(*_quality_scans);
        // A kill during a tag write or a copy in an earlier run left these hidden copies beside
        // their files; none is listed, and nobody else would ever remove them.
        remove_stale_temporary_copies(found.temporary_copies, program_started_at());
        for (const QString& file : found.audio_files) {
            // A name the writer is giving a listed track is that track's file, not a new one.
            if (results.contains(file) || _writes->is_promised(file)) continue;
            const std::string path = ss(file);
            results.insert(file, models::TrackResult{.path = path, .original_path = path});
            _quality_scans->_schedule_quality_scan(*results.find(file));
            if (!finish) fresh << file;
            ++added;
        }
        if (!fresh.isEmpty()) {
            const int first = table->rowCount();
            _append_rows({fresh.constData(), static_cast<std::size_t>(fresh.size())});
            for (int row = first; row < table->rowCount(); ++row) table->setRowHidden(row, true);
        }
    } catch (const std::exception&) {
        // A path whose status cannot be read ends the batch; what was added stays, and
        // with no sort to draw it its rows are appended here.
        failed = true;
        _append_missing_rows();
    }
    _defer_row_filter = was_deferred;
    table->setUpdatesEnabled(true);
    if (failed) {
        // The rows earlier slices drew hidden are shown as the search has them.
        filter_tracks(search_ui.search_input->text());
        return std::nullopt;
    }
    if (!finish) return added;
    added += earlier;
    status_label->setText(QStringLiteral("Đã thêm ") + QString::number(added) + QStringLiteral(" bài · Tổng ") +
                          QString::number(results.size()));
    if (added == 0) {
        filter_tracks(search_ui.search_input->text());
        return added;
    }
    _sort_tracks(false);  // it ends with the filter and the count
    if (earlier == 0) {
        _save_history();
        if (actions_ui.auto_analyze_check->isChecked()) QTimer::singleShot(0, this, &DeckView::analyze_pending);
        return added;
    }
    // A hand-over over turns saves in the next turn (its last turn placed the rows) and starts
    // the analysis in the turn after that: each hands over every record, and in one turn the
    // two took it past 100 ms.
    _schedule_history_save(0);
    if (actions_ui.auto_analyze_check->isChecked())
        QTimer::singleShot(0, this, [this] { QTimer::singleShot(0, this, &DeckView::analyze_pending); });
    return added;
}

void DeckView::_add_chosen_files(QStringList files, int earlier)
{
    // A few files are one add. More go over CHOSEN_FILES_PER_TURN a turn, drawn hidden at the
    // table's end, and a turn of its own then places them, shows them and starts what follows
    // (listing the last slice and placing 21 500 rows in one turn took it near 100 ms).
    if (earlier == 0 && files.size() <= CHOSEN_FILES_PER_TURN) {
        _add_paths(files, true);
        return;
    }
    if (files.isEmpty()) {
        _add_paths({}, true, earlier);
        return;
    }
    const qsizetype taken = std::min(files.size(), CHOSEN_FILES_PER_TURN);
    const std::optional<int> added = _add_paths(files.first(taken), false, earlier);
    if (!added) return;
    files.remove(0, taken);
    QTimer::singleShot(0, this, [this, files = std::move(files), total = earlier + *added]() mutable {
        _add_chosen_files(std::move(files), total);
    });
}

void DeckView::choose_files()
{
    if (!_import_dialogs.open_files) _import_dialogs = default_import_dialogs();
    const QStringList chosen =
        _import_dialogs.open_files(this, QStringLiteral("Chọn bài nhạc"), music_folder(), AUDIO_FILTER);
    if (chosen.isEmpty()) return;
    // The dialog's own end (reading back a name field of thousands of names, closing) takes a
    // turn of its own: the first slice of a long hand-over goes in the next one.
    if (chosen.size() > CHOSEN_FILES_PER_TURN)
        QTimer::singleShot(0, this, [this, chosen] { _add_chosen_files(chosen); });
    else
        _add_chosen_files(chosen);
}

void DeckView::dragEnterEvent(QDragEnterEvent* event)
{
    if (event->mimeData() && event->mimeData()->hasUrls())
        event->acceptProposedAction();
    else
        QMainWindow::dragEnterEvent(event);
}

void DeckView::dropEvent(QDropEvent* event)
{
    const QStringList paths = widgets::paths_from_drop(event);
    if (paths.isEmpty()) {
        QMainWindow::dropEvent(event);
        return;
    }
    add_paths(paths);
    event->acceptProposedAction();
}

// ======================================================================================
// Analysis queue
// ======================================================================================

void DeckView::_analysis_progress(const QString& original_key, int percent)
{
    const auto row = row_by_path.constFind(original_key);
    if (row == row_by_path.constEnd()) return;
    _renew_item_places(*row, *row);
    QTableWidgetItem* item = table->item(*row, PROGRESS_COLUMN_INDEX);
    if (!item) return;
    item->setText(QString::number(std::clamp(percent, 0, 100)) + QStringLiteral("%"));
    item->setTextAlignment(Qt::AlignCenter);
}

void DeckView::_set_analyze_enabled(bool enabled)
{
    sidebar_ui.analyze_button->setEnabled(enabled);
    actions_ui.top_analyze_button->setEnabled(enabled);
    if (table) _selection_changed();
}

// ======================================================================================
// Writing changes
// ======================================================================================

void DeckView::_finish_file_action(const QString& verb, int count, const QStringList& errors)
{
    status_label->setText(verb + QStringLiteral(" ") + QString::number(count) + QStringLiteral(" file"));
    if (!errors.isEmpty())
        _prompts.warning(this, QStringLiteral("Một số file chưa xử lý được"), reported_errors_text(errors));
}

void DeckView::save_all_changes()
{
    if (!_import_dialogs.question) _import_dialogs = default_import_dialogs();
    const QString title = QStringLiteral("Lưu thay đổi");
    if (!_analysis_queue->active_workers.isEmpty()) {
        _prompts.information(this, title, QStringLiteral("Hãy chờ phân tích xong trước khi lưu thay đổi."));
        return;
    }
    const auto selected = _selected_results(true);
    if (selected.empty()) {
        _prompts.information(this, title, QStringLiteral("Hãy chọn ít nhất một bài đã phân tích để lưu."));
        return;
    }
    const auto available = _relinking->_resolve_missing_selection(selected, title);
    if (available.empty()) return;
    const QString text = QStringLiteral("Áp dụng cho ") + QString::number(available.size()) +
                         QStringLiteral(" bài đang chọn?\n\n") + qs(branding::BRAND_NAME) +
                         QStringLiteral(
                             " sẽ ghi BPM/Key/Kivo Energy và đổi tên theo mẫu hiện tại. Tag được ghi trực "
                             "tiếp vào file; tên file vẫn có thể hoàn tác từng bài.");
    if (_import_dialogs.question(this, QStringLiteral("Lưu thay đổi đang chọn"), text,
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    QStringList keys;
    for (const auto& record : available) keys << qs(record.path);
    int without_tags = 0;
    const auto [saved, errors] = _save_changes_for_results(keys, &without_tags);
    _save_history();
    show_selected_details();
    _finish_file_action(QStringLiteral("Đã lưu thay đổi cho"), saved, errors);
    if (without_tags > 0) status_label->setText(status_label->text() + without_tags_text(without_tags));
}

// ======================================================================================
// Path keys
// ======================================================================================

bool DeckView::_replace_result_key(const QString& old_key, const models::TrackResult& result)
{
    const QString new_key = qs(result.path);
    if (new_key != old_key && results.contains(new_key)) return false;
    const int row = row_by_path.take(old_key);
    results.erase(old_key);
    results.insert(new_key, result);
    row_by_path.insert(new_key, row);
    _pending_file_changes.follow_rekey(old_key, new_key);
    // The card and the now-playing line name the file by its new name (the render below
    // draws the card).
    if (_details_key == old_key) _details_key = new_key;
    if (new_key != old_key && _preview_player->_now_playing_names(old_key)) _set_now_playing(new_key);
    _render_row(row, *results.find(new_key));
    // The move is on disk once its journal line is; the whole list follows on the timer, so a
    // batch of renames writes the list once, not once per file.
    _list_saving->_save_history_change(old_key, new_key);
    _schedule_history_save();
    return true;
}

// ======================================================================================
// Rows drawn later
// ======================================================================================

void DeckView::_draw_row_later(const QString& key)
{
    _rows_to_draw << key;
    if (_row_draw_posted) return;
    _row_draw_posted = true;
    QTimer::singleShot(0, this, &DeckView::_draw_queued_rows);
}

void DeckView::_draw_queued_rows()
{
    _row_draw_posted = false;
    const qsizetype count = std::min(_rows_to_draw.size(), analysis_queue::ROWS_DRAWN_PER_TURN);
    {
        const RowFilterHold hold(*this);
        for (qsizetype i = 0; i < count; ++i)
            if (const models::TrackResult* record = std::as_const(results).find(_rows_to_draw[i]))
                _render_row_of(_rows_to_draw[i], *record);
    }
    _rows_to_draw.remove(0, count);
    if (!_rows_to_draw.isEmpty()) {
        _row_draw_posted = true;
        QTimer::singleShot(0, this, &DeckView::_draw_queued_rows);
    }
}

// ======================================================================================
// Closing
// ======================================================================================

void DeckView::closeEvent(QCloseEvent* event)
{
    // A close asked for while a batch waits for its write (the window system's close is no
    // user input): the batch ends first, then the close runs again by itself.
    if (_writes->waiting()) {
        _writes->close_after_writes();
        status_label->setText(close_after_writes_text(_writes->writes_left()));
        event->ignore();
        return;
    }
    if (!_import_dialogs.question) _import_dialogs = default_import_dialogs();
    _list_saving->history_save_timer->stop();
    _quality_scans->_wait_for_quality_scans();
    if (const QStringList names = _pending_file_changes.close_question_names(results); !names.isEmpty()) {
        const auto answer =
            _import_dialogs.question(this, QStringLiteral("Còn thay đổi chưa lưu"), close_question_text(names),
                                     QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes);
        if (answer != QMessageBox::Yes && answer != QMessageBox::No) {
            event->ignore();
            return;
        }
        if (answer == QMessageBox::Yes) {
            _change_writing->_wait_for_writes_before_close();
            // Renames held while the list or its journal could not be written: a save and a
            // journal line now tell whether the writes below may make them.
            if (!_writes->renames_may_go()) {
                _save_history();
                _list_saving->saved_list->wait();
                _writes->try_lifting_rename_pause(false);
            }
            // The question ran events: take the pending tracks as they are now.
            const QStringList keys = _pending_file_changes.keys_to_save(results);
            const auto [saved, errors] = _save_changes_for_results(keys);
            _save_history();
            if (!errors.isEmpty()) {
                _prompts.warning(this, QStringLiteral("Chưa thể lưu tất cả thay đổi"),
                                 QStringLiteral("Đã lưu ") + QString::number(saved) + QStringLiteral("/") +
                                     QString::number(keys.size()) + QStringLiteral(" file.\n\n") +
                                     reported_errors_text(errors));
                event->ignore();
                return;
            }
        }
    }
    _change_writing->_wait_for_writes_before_close();
    _save_history();
    _list_saving->saved_list->wait();
    _save_window_state();
    _list_saving->close_accepted = true;
    // Queued jobs will not be needed; running ones get a bounded time, and what they report
    // in it is taken in and saved at once (close_accepted).
    for (QThreadPool* pool : {thread_pool, quality_thread_pool, _promotion->promotion_thread_pool}) pool->clear();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CLOSE_JOB_WAIT_MS);
    for (QThreadPool* pool : {thread_pool, quality_thread_pool, _promotion->promotion_thread_pool}) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pool->waitForDone(static_cast<int>(std::max<long long>(0, left.count())));
    }
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    QMainWindow::closeEvent(event);
}

}  // namespace deck_view
