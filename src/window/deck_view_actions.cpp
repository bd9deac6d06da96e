// File actions and batch actions: tag writing and removal, single renames and their undo,
// batch rename, batch tags and covers, the track editor, copy, move, save-copy, deletion,
// removal from the list and clearing it.
//
// Every slot runs its body through _run_guarded: an exception that left a Qt slot would end
// the program, so whatever escapes a step is shown instead. Per-track failures are caught
// where they happen and become error lines; the other tracks go on. All file work goes
// through the tag layer and file_ops, which never replace an existing file by accident and
// leave each file untouched or completely handled.

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMediaPlayer>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QUrl>

#include <algorithm>
#include <set>

#include "base/errors.h"
#include "dialogs/bulk_desk.h"
#include "dialogs/tag_sheet.h"
#include "tags/file_ops.h"
#include "tags/metadata.h"
#include "widgets/widgets.h"
#include "window/deck_view.h"
#include "window/deck_view_action_rules.h"
#include "window/deck_view_import_rules.h"

namespace deck_view {

namespace {

// The list's save after a removal waits this long (ms): past the paint that shows the rows gone,
// which the window system brings a few milliseconds after the removal's turn. A save due at
// once ran first and held the outcome off the screen for its whole turn.
constexpr int SAVE_AFTER_REMOVAL_MS = 50;

// The message of the exception being handled, as the user reads it.
QString current_error_text()
{
    try {
        throw;
    } catch (const std::exception& e) {
        const QString text = QString::fromUtf8(e.what()).trimmed();
        return text.isEmpty() ? QStringLiteral("Lỗi không xác định.") : text;
    } catch (...) {
        return QStringLiteral("Lỗi không xác định.");
    }
}

QString folder_of(const std::string& path)
{
    return QFileInfo(qs(path)).absolutePath();
}

// Suffix as the file name splits it: from the last dot, unless that dot is first or last.
QString suffix_of(const QString& file_name)
{
    const qsizetype dot = file_name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == file_name.size() - 1) return {};
    return file_name.mid(dot);
}

QString stem_of(const QString& file_name)
{
    return file_name.left(file_name.size() - suffix_of(file_name).size());
}

// Anything at all at the path, a dangling link included.
bool entry_exists(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// Names the list holds are taken, whether or not their files are on disk: a rename or move
// onto the key of a listed track whose file is missing would leave the file renamed and the
// list unable to follow it. A key is matched as given and with its folder resolved, the form
// a moved or batch-renamed record takes.
file_ops::NameInUse listed_in(const TrackList& results)
{
    return [&results](const std::string& path) {
        return results.contains(qs(path)) || results.contains(qs(file_ops::resolved_folder_path(path)));
    };
}

// The same for the names a move into `folder` can be given, for the writer thread, which
// cannot read the list: a copy of the listed keys in that folder under either spelling of it
// (as built from `folder`, and with its links resolved).
class ListedInFolder {
   public:
    ListedInFolder(const TrackList& results, const QString& folder)
    {
        const std::string probe = ss(QDir(folder).filePath(QStringLiteral("x")));
        const QString given = qs(probe.substr(0, probe.rfind('/')));
        const std::string resolved_probe = file_ops::resolved_folder_path(probe);
        const QString resolved = qs(resolved_probe.substr(0, resolved_probe.rfind('/')));
        for (const auto& entry : results.entries()) {
            const QString& key = entry.first;
            const QStringView parent = QStringView(key).left(std::max<qsizetype>(0, key.lastIndexOf(u'/')));
            if (parent == given || parent == resolved) keys_.insert(ss(key));
        }
    }
    // A key the list takes on from here (a track moved in).
    void add(const std::string& key) { keys_.insert(key); }
    // What listed_in answers for a name in the folder, from the copy taken now.
    file_ops::NameInUse now() const
    {
        return [keys = keys_](const std::string& path) {
            return keys.count(path) > 0 || keys.count(file_ops::resolved_folder_path(path)) > 0;
        };
    }

   private:
    std::set<std::string> keys_;
};

QMessageBox::StandardButton ask_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                                    QMessageBox::StandardButton default_button)
{
    QMessageBox box(icon, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setTextFormat(Qt::PlainText);
    if (default_button != QMessageBox::NoButton) box.setDefaultButton(default_button);
    const int answer = box.exec();
    return answer == QMessageBox::Yes ? QMessageBox::Yes : QMessageBox::No;
}

// The path keys of `records`: the files an action is about to write.
QStringList keys_of(const std::vector<models::TrackResult>& records)
{
    QStringList keys;
    keys.reserve(static_cast<qsizetype>(records.size()));
    for (const auto& record : records) keys << qs(record.path);
    return keys;
}

// `record` as it stands once moved to `to` by a rename that sets `status`.
models::TrackResult renamed_to(models::TrackResult record, const std::string& to, const char* status)
{
    record.path = to;
    record.status = status;
    return record;
}

}  // namespace

void DeckView::_journalled_move(const QString& old_key, const std::function<void(const JournalMove& journal)>& move)
{
    track_writes::TrackWrites::journalled_move(ss(history_path), old_key, move,
                                               [this, old_key] { _settle_failed_rename(old_key); });
}

void DeckView::_settle_failed_rename(const QString& old_key)
{
    if (results.contains(old_key)) _list_saving->_save_history_change(old_key, old_key);
}

ActionDialogs default_action_dialogs()
{
    ActionDialogs dialogs;
    dialogs.ask = ask_box;
    dialogs.critical = [](QWidget* parent, const QString& title, const QString& text) {
        show_plain_box(parent, QMessageBox::Critical, title, text);
    };
    dialogs.get_text = [](QWidget* parent, const QString& title, const QString& label,
                          const QString& text) -> std::optional<QString> {
        // The label quotes the file's suffix: shown as plain text, like every box here.
        QInputDialog dialog(parent);
        dialog.setWindowTitle(title);
        dialog.setLabelText(label);
        dialog.setTextEchoMode(QLineEdit::Normal);
        dialog.setTextValue(text);
        for (QLabel* shown : dialog.findChildren<QLabel*>()) shown->setTextFormat(Qt::PlainText);
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        return dialog.textValue();
    };
    dialogs.choose_folder = [](QWidget* parent, const QString& caption, const QString& folder) {
        return QFileDialog::getExistingDirectory(parent, caption, folder);
    };
    dialogs.save_file = [](QWidget* parent, const QString& caption, const QString& initial, const QString& filter) {
        return QFileDialog::getSaveFileName(parent, caption, initial, filter);
    };
    dialogs.run_dialog = [](QDialog& dialog) { return dialog.exec(); };
    return dialogs;
}

void DeckView::_build_action_buttons()
{
    _action_dialogs = default_action_dialogs();
    const auto hidden_button = [this](const QString& caption, void (DeckView::*action)()) {
        auto button = std::make_unique<QPushButton>(caption);
        button->hide();
        connect(button.get(), &QPushButton::clicked, this, action);
        return button;
    };
    edit_filename_button = hidden_button(QStringLiteral("✎  TÊN FILE"), &DeckView::edit_selected_filename);
    rename_button = hidden_button(QStringLiteral("ĐỔI TÊN"), &DeckView::rename_selected);
    undo_button = hidden_button(QStringLiteral("HOÀN TÁC"), &DeckView::undo_selected);
    tag_button = hidden_button(QStringLiteral("GHI TAG"), &DeckView::tag_selected);
}

void DeckView::_run_guarded(const QString& title, const std::function<void()>& body)
{
    try {
        body();
    } catch (...) {
        const QString text = current_error_text();
        try {
            _prompts.warning(this, title, text);
        } catch (...) {
            // Nothing more can be shown; the slot still must not throw.
        }
    }
}

bool DeckView::_release_player_file(const QString& key, bool clear_source)
{
    QMediaPlayer* player = _preview_player->player;
    if (!player || player->source().toLocalFile() != key) return false;
    player->stop();
    if (clear_source) player->setSource(QUrl());
    return true;
}

// ======================================================================================
// Manual values, tag writing and tag removal
// ======================================================================================

// The selected analysed tracks, missing files resolved; empty (after saying why) when the
// action does not go on.
std::vector<models::TrackResult> DeckView::_analysed_selection(const QString& title)
{
    const auto selected = _selected_results(true);
    if (selected.empty()) {
        _prompts.information(this, title, QStringLiteral("Hãy chọn ít nhất một bài đã phân tích."));
        return {};
    }
    return _relinking->_resolve_missing_selection(selected, title);
}

// The one selected track of a single-track edit, its file found again when it went missing
// (the user may point to where it went), the running quality scans awaited; none, after
// saying why, when there is no selection, more than one track (`several_text`) or no file.
std::optional<models::TrackResult> DeckView::_single_track_selection(const QString& title, const QString& several_text)
{
    const auto selected = _selected_results();
    if (selected.empty()) {
        _prompts.information(this, title, QStringLiteral("Hãy chọn một bài nhạc."));
        return std::nullopt;
    }
    if (selected.size() > 1) {
        _prompts.information(this, title, several_text);
        return std::nullopt;
    }
    models::TrackResult record = selected.front();
    const QString key = qs(record.path);
    if (!QFileInfo(key).isFile()) {
        _relinking->_mark_missing(key);
        QString relocated = key;
        if (!_relinking->_offer_relocate(key, &relocated)) return std::nullopt;
        const models::TrackResult* now = results.find(relocated);
        if (!now || !QFileInfo(qs(now->path)).isFile()) return std::nullopt;
        record = *now;
    }
    _quality_scans->_wait_for_quality_scans(QStringList{qs(record.path)});
    return record;
}

void DeckView::tag_selected()
{
    _run_guarded(QStringLiteral("Ghi tag"), [this] { _tag_selected(); });
}

void DeckView::_tag_selected()
{
    const auto selected = _analysed_selection(QStringLiteral("Ghi tag"));
    if (selected.empty()) return;
    const QString text = QStringLiteral("Ghi Key/BPM và Kivo Energy vào ") +
                         sidebar_ui.energy_target_combo->currentText() + QStringLiteral(" của ") +
                         QString::number(selected.size()) + QStringLiteral(" file?");
    if (_action_dialogs.ask(this, QMessageBox::Question, QStringLiteral("Xác nhận ghi tag"), text,
                            QMessageBox::NoButton) != QMessageBox::Yes)
        return;
    // Scans read the files whose tags are about to change.
    _quality_scans->_wait_for_quality_scans(keys_of(selected));
    QStringList errors;
    int done = 0;
    {
        const RowFilterHold hold(*this);
        for (auto record : selected) {
            _change_writing->_show_write_progress(done++, static_cast<int>(selected.size()));
            const QString key = qs(record.path);
            const models::TrackResult before = record;
            try {
                _auto_fix->_write_tags_current_format(record);
                keep_analysis_failure(before, record);
                results.insert(key, record);
                _render_row_of(key, record);
                _pending_file_changes._clear_pending_file_change(record);
            } catch (const metadata::NoTagsHeldError&) {
                // No place for tags in this file, now or at any later save: refused, and left
                // as it was, not as a change still to write.
                _pending_file_changes._clear_pending_file_change(record);
                errors << error_line(record.path, current_error_text());
            } catch (...) {
                _pending_file_changes._mark_pending_file_change(record);
                errors << error_line(record.path, current_error_text());
            }
        }
    }
    _save_history();
    _finish_file_action(QStringLiteral("Đã ghi tag"), static_cast<int>(selected.size()) - errors.size(), errors);
}

void DeckView::remove_all_tags_selected()
{
    _run_guarded(QStringLiteral("Xóa toàn bộ tag"), [this] { _remove_all_tags_selected(); });
}

void DeckView::_remove_all_tags_selected()
{
    const auto selected = _selected_results();
    if (selected.empty()) return;
    const QString text = QStringLiteral("Xóa toàn bộ metadata (Title, Artist, Artwork, Key, BPM, Kivo Energy…) khỏi ") +
                         QString::number(selected.size()) + QStringLiteral(" file?\nWaveform không bị thay đổi.");
    if (_action_dialogs.ask(this, QMessageBox::Warning, QStringLiteral("Xóa toàn bộ tag?"), text, QMessageBox::No) !=
        QMessageBox::Yes)
        return;
    _quality_scans->_wait_for_quality_scans(keys_of(selected));
    _apply_to_each(selected, QStringLiteral("Đã xóa tag"), [this](models::TrackResult& record) {
        _writes->run([path = record.path] { metadata::remove_all_tags(path); });
        record.status = "Đã xóa toàn bộ tag";
    });
}

void DeckView::_apply_to_each(const std::vector<models::TrackResult>& selected, const QString& verb,
                              const std::function<void(models::TrackResult&)>& step)
{
    int done = 0;
    QStringList errors;
    {
        const RowFilterHold hold(*this);
        for (auto record : selected) {
            _change_writing->_show_write_progress(done + static_cast<int>(errors.size()), static_cast<int>(selected.size()));
            const QString key = qs(record.path);
            const models::TrackResult before = record;
            try {
                step(record);
                keep_analysis_failure(before, record);
                results.insert(key, record);
                _render_row_of(key, record);
                ++done;
            } catch (...) {
                errors << error_line(record.path, current_error_text());
            }
        }
    }
    _save_history();
    _finish_file_action(verb, done, errors);
}

// ======================================================================================
// Single renames
// ======================================================================================

void DeckView::rename_selected()
{
    _run_guarded(QStringLiteral("Đổi tên"), [this] { _rename_selected(); });
}

void DeckView::_rename_selected()
{
    const auto selected = _analysed_selection(QStringLiteral("Đổi tên"));
    if (selected.empty()) return;
    const std::string pattern = ss(sidebar_ui.pattern_combo->currentText());
    const bool zero_pad = sidebar_ui.zero_pad_check->isChecked();
    QStringList preview;
    for (std::size_t i = 0; i < selected.size() && i < static_cast<std::size_t>(RENAME_PREVIEW_NAMES); ++i)
        preview << display_file_name(metadata::build_renamed_path(selected[i], pattern, zero_pad,
                                                                  ss(_auto_fix->_pattern_rename_base(selected[i], selected[i])),
                                                                  ss(_rename_key_format()), ss(_energy_format())));
    if (_action_dialogs.ask(this, QMessageBox::Question, QStringLiteral("Xác nhận đổi tên"),
                            rename_question_text(preview, static_cast<int>(selected.size())),
                            QMessageBox::NoButton) != QMessageBox::Yes)
        return;
    _quality_scans->_wait_for_quality_scans(keys_of(selected));
    // Read after the question and the wait, which both run events; the loop runs them only
    // while the writer writes, user input excepted.
    const bool write_tags = sidebar_ui.write_tags_check->isChecked();
    const std::string rename_pattern = ss(sidebar_ui.pattern_combo->currentText());
    const bool rename_zero_pad = sidebar_ui.zero_pad_check->isChecked();
    const std::string key_format = ss(_rename_key_format());
    const std::string energy_format = ss(_energy_format());
    QStringList errors;
    for (auto record : selected) {
        const QString old_key = qs(record.path);
        const models::TrackResult before = record;
        try {
            if (write_tags) {
                _auto_fix->_write_tags_current_format(record);
                keep_analysis_failure(before, record);
                // The tags are in the file now, whatever the rename does next.
                results.insert(old_key, record);
            }
            // Planned here, where the listed names are; the writer only moves the file.
            const QString destination = _auto_fix->_free_rename_path(record, qs(record.path), _auto_fix->_pattern_rename_base(record, record),
                                                          rename_pattern, rename_zero_pad, key_format, energy_format);
            if (destination != old_key) {
                _journalled_move(old_key, [&](const JournalMove& journal) {
                    _writes->run_with(record, [journal, stem = ss(stem_of(display_file_name(ss(destination))))](
                                                    models::TrackResult& moving) {
                        metadata::rename_track_to(moving, stem, {}, [&](const std::string& to) {
                            journal(renamed_to(moving, to, "Da doi ten"));
                        });
                    });
                });
                record.status = "Da doi ten";
                keep_analysis_failure(before, record);
            }
            if (!_replace_result_key(old_key, record))
                throw errors::RuntimeError("Không cập nhật được danh sách cho " + record.path);
            if (write_tags)
                _pending_file_changes._clear_pending_file_change(record, old_key);
            else
                _pending_file_changes._mark_pending_file_change(record);
        } catch (...) {
            const models::TrackResult* listed = results.find(old_key);
            if (!listed && qs(record.path) != old_key) {
                // Renamed on disk but not re-keyed: keep the list on the file's real name.
                listed = results.find(qs(record.path));
            }
            _pending_file_changes._mark_pending_file_change(listed ? *listed : record);
            errors << error_line(record.path, current_error_text());
        }
    }
    _finish_file_action(QStringLiteral("Đã đổi tên"), static_cast<int>(selected.size()) - errors.size(), errors);
}

void DeckView::edit_selected_filename()
{
    _run_guarded(QStringLiteral("Không sửa được tên"), [this] { _edit_selected_filename(); });
}

void DeckView::_edit_selected_filename()
{
    const auto chosen = _single_track_selection(QStringLiteral("Sửa tên bài"),
                                                QStringLiteral("Mỗi lần chỉ sửa tên một bài để tránh nhầm file."));
    if (!chosen) return;
    models::TrackResult record = *chosen;
    const QString key = qs(record.path);
    const QString file_name = display_file_name(record.path);
    const auto typed = _action_dialogs.get_text(
        this, QStringLiteral("Sửa tên bài nhạc"),
        QStringLiteral("Tên file mới (giữ nguyên ") + suffix_of(file_name) + QStringLiteral("):"), stem_of(file_name));
    if (!typed) return;
    try {
        _release_player_file(key, true);
        // The list answers here, on the GUI thread, for the one name the rename can take.
        const std::string wanted = metadata::typed_rename_path(record.path, ss(*typed));
        const file_ops::NameInUse in_use = [wanted, held = listed_in(results)(wanted)](const std::string& path) {
            return path == wanted && held;
        };
        const models::TrackResult before = record;
        _journalled_move(key, [&](const JournalMove& journal) {
            // On the writer, after any write of the file handed over before.
            _writes->run_with(record, [journal, in_use, before, stem = ss(*typed)](models::TrackResult& moving) {
                metadata::rename_track_to(moving, stem, in_use, [&](const std::string& to) {
                    models::TrackResult moved = renamed_to(moving, to, "Đã sửa tên");
                    keep_analysis_failure(before, moved);
                    journal(moved);
                });
            });
        });
        keep_analysis_failure(before, record);
        if (!_replace_result_key(key, record))
            throw errors::RuntimeError("Không cập nhật được danh sách cho " + record.path);
        detail_ui.track_title->setText(display_file_name(record.path));
        status_label->setText(QStringLiteral("Đã sửa tên: ") + display_file_name(record.path));
    } catch (...) {
        _prompts.warning(this, QStringLiteral("Không sửa được tên"), current_error_text());
    }
}

void DeckView::undo_selected()
{
    _run_guarded(QStringLiteral("Khôi phục tên"), [this] { _undo_selected(); });
}

void DeckView::_undo_selected()
{
    const auto selected = _selected_results();
    int restored = 0;
    QStringList errors;
    for (auto record : selected) {
        const QString old_key = qs(record.path);
        try {
            // The list answers here, on the GUI thread, for the one name the undo can take.
            const std::string earlier = record.original_path.value_or(record.path);
            const file_ops::NameInUse in_use = [earlier, held = listed_in(results)(earlier)](const std::string& path) {
                return path == earlier && held;
            };
            const models::TrackResult before = record;
            _journalled_move(old_key, [&](const JournalMove& journal) {
                _writes->run_with(record, [journal, in_use, before](models::TrackResult& moving) {
                    metadata::undo_rename(moving, in_use, [&](const std::string& to) {
                        models::TrackResult moved = renamed_to(moving, to, "Da khoi phuc ten");
                        keep_analysis_failure(before, moved);
                        journal(moved);
                    });
                });
            });
            keep_analysis_failure(before, record);
            if (qs(record.path) != old_key) {
                ++restored;
                if (!_replace_result_key(old_key, record))
                    throw errors::RuntimeError("Không cập nhật được danh sách cho " + record.path);
            }
        } catch (...) {
            errors << error_line(record.path, current_error_text());
        }
    }
    _finish_file_action(QStringLiteral("Đã khôi phục"), restored, errors);
}

// ======================================================================================
// Batch rename
// ======================================================================================

// The common start of the batch actions: none while analyses run (busy_text says so), none
// without a selection, missing files resolved, then the running quality scans awaited.
// Empty means the action does not go on.
std::vector<models::TrackResult> DeckView::_batch_selection(const QString& title, const QString& busy_text)
{
    if (!_analysis_queue->active_workers.isEmpty()) {
        _prompts.information(this, title, busy_text);
        return {};
    }
    auto selected = _selected_results();
    if (selected.empty()) {
        _prompts.information(this, title, QStringLiteral("Hãy chọn ít nhất một track."));
        return {};
    }
    selected = _relinking->_resolve_missing_selection(selected, title);
    if (selected.empty()) return {};
    _quality_scans->_wait_for_quality_scans(keys_of(selected));
    return selected;
}

void DeckView::batch_rename()
{
    _run_guarded(QStringLiteral("Đổi tên hàng loạt"), [this] { _batch_rename(); });
}

void DeckView::_batch_rename()
{
    const QString title = QStringLiteral("Đổi tên hàng loạt");
    const auto selected = _batch_selection(title, QStringLiteral("Hãy chờ phân tích xong trước khi đổi tên."));
    if (selected.empty()) return;

    const auto plan_for = [this](std::vector<models::TrackResult>& records, metadata::BatchRenameSpec spec) {
        spec.energy_format = ss(_energy_format());
        std::vector<models::TrackResult*> pointers;
        for (auto& record : records) pointers.push_back(&record);
        return metadata::plan_batch_rename(pointers, spec, listed_in(results));
    };
    const auto builder = [&](const metadata::BatchRenameSpec& spec) {
        std::vector<models::TrackResult> first(
            selected.begin(), selected.begin() + std::min<std::size_t>(selected.size(), bulk_desk::PREVIEW_PAIRS));
        std::vector<bulk_desk::PreviewPair> pairs;
        for (const auto& planned : plan_for(first, spec))
            pairs.emplace_back(ss(display_file_name(planned.track->path)), ss(display_file_name(planned.path)));
        return pairs;
    };
    bulk_desk::BatchRenameDialog dialog(static_cast<int>(selected.size()), this, builder);
    if (_action_dialogs.run_dialog(dialog) != QDialog::Accepted) return;
    const metadata::BatchRenameSpec spec = dialog.spec();

    std::vector<models::TrackResult> records = selected;
    std::vector<metadata::PlannedRename> plan;
    try {
        plan = plan_for(records, spec);
    } catch (...) {
        _prompts.warning(this, QStringLiteral("Không thể đổi tên"), current_error_text());
        return;
    }
    QStringList gone;
    for (const auto& planned : plan)
        if (!QFileInfo(qs(planned.track->path)).exists())
            gone << display_file_name(planned.track->path) + QStringLiteral(": không tìm thấy file");
    if (!gone.isEmpty()) {
        _prompts.warning(this, QStringLiteral("Không thể đổi tên"),
                         QStringLiteral("Một số file không còn tồn tại:\n") + reported_errors_text(gone));
        return;
    }

    int renamed = 0;
    QStringList errors;
    QStringList shortened;  // the new names of files whose wanted name was too long
    int handled = 0;
    for (const auto& planned : plan) {
        _change_writing->_show_write_progress(handled++, static_cast<int>(plan.size()));
        models::TrackResult record = *planned.track;
        const QString old_key = qs(record.path);
        try {
            if (!entry_exists(old_key)) throw errors::RuntimeError("Không tìm thấy file");
            if (planned.path == record.path) continue;
            _release_player_file(old_key, true);
            const std::string taken = "Đã có file trùng tên: " + ss(display_file_name(planned.path));
            if (entry_exists(qs(planned.path)) && !file_ops::same_file_identity(record.path, planned.path))
                throw errors::FileExistsError(taken);
            // The folder is resolved, the name kept: a renamed link stays the track's link.
            models::TrackResult after = record;
            after.path = file_ops::resolved_folder_path(planned.path);
            after.status = "Đã đổi tên hàng loạt";
            after.error.clear();
            keep_analysis_failure(record, after);
            _journalled_move(old_key, [&](const JournalMove& journal) {
                bool moved = false;
                _writes->run_with(moved, [journal, after, from = record.path, to = planned.path](bool& done) {
                    journal(after);
                    done = file_ops::rename_no_replace(from, to);
                });
                if (!moved) throw errors::FileExistsError(taken);
            });
            record = std::move(after);
            if (!_replace_result_key(old_key, record))
                throw errors::RuntimeError("Không cập nhật được danh sách cho " + record.path);
            ++renamed;
            if (planned.shortened) shortened << display_file_name(record.path);
        } catch (...) {
            errors << error_line(record.path, current_error_text());
        }
    }
    _save_history();
    // The card names the file: after a rename it must not name one that is gone.
    show_selected_details();
    _finish_file_action(QStringLiteral("Đã đổi tên"), renamed, errors);
    if (!shortened.isEmpty()) {
        status_label->setText(status_label->text() + shortened_status_text(shortened.size()));
        _prompts.information(this, QStringLiteral("Tên được rút gọn"), shortened_names_text(shortened));
    }
}

// ======================================================================================
// Batch tags and covers
// ======================================================================================

void DeckView::batch_edit_tags()
{
    _run_guarded(QStringLiteral("Sửa TAG hàng loạt"), [this] { _batch_edit_tags(); });
}

void DeckView::_batch_edit_tags()
{
    const QString title = QStringLiteral("Sửa TAG hàng loạt");
    const auto selected = _batch_selection(title, QStringLiteral("Hãy chờ phân tích xong trước khi sửa hàng loạt."));
    if (selected.empty()) return;

    const models::TrackResult& first = selected.front();
    bulk_desk::BatchTagDialog dialog(static_cast<int>(selected.size()),
                                     {.bpm = first.bpm,
                                      .camelot = first.camelot.empty() ? std::string("8A") : first.camelot,
                                      .energy = first.energy,
                                      .energy_target_label = ss(sidebar_ui.energy_target_combo->currentText())},
                                     this);
    if (_action_dialogs.run_dialog(dialog) != QDialog::Accepted) return;
    const bulk_desk::FieldChanges field_list = dialog.changes();
    const std::map<std::string, std::string> changes(field_list.begin(), field_list.end());
    const edit_kit::AnalysisChanges analysis = dialog.analysis_changes();
    const bool cover_changed = dialog.cover_changed();
    // One copy of the picture for every file's write.
    const auto cover = std::make_shared<const std::optional<metadata::Bytes>>(dialog.cover_data());
    const std::string cover_mime = dialog.cover_mime();
    if (changes.empty() && analysis.empty() && !cover_changed) {
        _prompts.information(this, title,
                             QStringLiteral("Chưa chọn trường TAG, Key/BPM/Kivo Energy hoặc Cover nào để lưu."));
        return;
    }
    const QString question = QStringLiteral("Áp dụng thay đổi cho ") + QString::number(selected.size()) +
                             QStringLiteral(
                                 " track đã chọn?\n\nChỉ các trường được tick mới bị ghi; audio stream "
                                 "không bị encode lại.\nKivo Energy (nếu chọn) sẽ ghi vào: ") +
                             sidebar_ui.energy_target_combo->currentText() + QStringLiteral(".");
    if (_action_dialogs.ask(this, QMessageBox::Question, QStringLiteral("Xác nhận sửa TAG hàng loạt"), question,
                            QMessageBox::No) != QMessageBox::Yes)
        return;

    int done = 0;
    QStringList errors;
    {
        const RowFilterHold hold(*this);
        for (auto record : selected) {
            _change_writing->_show_write_progress(done + static_cast<int>(errors.size()), static_cast<int>(selected.size()));
            const QString key = qs(record.path);
            const models::TrackResult before = record;
            try {
                // The values are checked before anything is written, so a track that cannot take
                // them keeps its file as it was.
                const auto values = batch_analysis_values(record, analysis);
                models::TrackResult edited = record;
                if (values) apply_manual_changes(edited, *values);
                if (!changes.empty() || cover_changed) {
                    _writes->run([path = record.path, changes, cover_changed, cover, cover_mime] {
                        if (cover_changed)
                            metadata::write_metadata_patch(path, changes, *cover, cover_mime);
                        else
                            metadata::write_metadata_patch(path, changes);
                    });
                }
                if (values) {
                    // The manual values live in the record from here on, written or not.
                    record = edited;
                    results.insert(key, record);
                    _auto_fix->_write_tags_current_format(record);
                }
                record.status = "Đã sửa TAG hàng loạt";
                record.error.clear();
                keep_analysis_failure(before, record);
                results.insert(key, record);
                // Only a tag write settles the unwritten key, BPM and energy.
                if (values) _pending_file_changes._clear_pending_file_change(record);
                _render_row_of(key, record);
                ++done;
            } catch (const metadata::NoTagsHeldError&) {
                // Refused for good (the file has no place for tags): nothing is left to write.
                _pending_file_changes._clear_pending_file_change(record);
                if (const models::TrackResult* listed = results.find(key)) _render_row_of(key, *listed);
                errors << error_line(record.path, current_error_text());
            } catch (...) {
                _pending_file_changes._mark_pending_file_change(record);
                // The row shows what the record now holds: manual values kept though their
                // tags could not be written, and the unsaved mark.
                if (const models::TrackResult* listed = results.find(key)) _render_row_of(key, *listed);
                errors << error_line(record.path, current_error_text());
            }
        }
    }
    _save_history();
    _finish_file_action(analysis.empty() ? QStringLiteral("Đã sửa TAG hàng loạt cho")
                                         : QStringLiteral("Đã sửa TAG + phân tích hàng loạt cho"),
                        done, errors);
}

void DeckView::batch_change_cover()
{
    _run_guarded(QStringLiteral("Thay Cover hàng loạt"), [this] { _batch_change_cover(); });
}

void DeckView::_batch_change_cover()
{
    const QString title = QStringLiteral("Thay Cover hàng loạt");
    const auto selected = _batch_selection(title, QStringLiteral("Hãy chờ phân tích xong trước khi thay Cover."));
    if (selected.empty()) return;
    bulk_desk::BatchTagDialog dialog(static_cast<int>(selected.size()), {.cover_only = true}, this);
    if (_action_dialogs.run_dialog(dialog) != QDialog::Accepted) return;
    if (!dialog.cover_changed()) {
        _prompts.information(this, title, QStringLiteral("Hãy chọn ảnh mới hoặc bấm Xóa cover."));
        return;
    }
    // One copy of the picture for every file's write.
    const auto cover = std::make_shared<const std::optional<metadata::Bytes>>(dialog.cover_data());
    const std::string cover_mime = dialog.cover_mime();
    const QString question = QStringLiteral("Bạn muốn thay Cover cho ") + QString::number(selected.size()) +
                             QStringLiteral(" track đã chọn?\n\nAudio stream sẽ được giữ nguyên.");
    if (_action_dialogs.ask(this, QMessageBox::Question, QStringLiteral("Xác nhận thay Cover"), question,
                            QMessageBox::No) != QMessageBox::Yes)
        return;
    _apply_to_each(selected, QStringLiteral("Đã thay Cover cho"), [&](models::TrackResult& record) {
        _writes->run([path = record.path, cover, cover_mime] {
            metadata::write_metadata_patch(path, {}, *cover, cover_mime);
        });
        record.status = "Đã thay Cover hàng loạt";
        record.error.clear();
    });
}

// ======================================================================================
// Track editor
// ======================================================================================

void DeckView::edit_selected_tag()
{
    _run_guarded(QStringLiteral("Chỉnh sửa bài nhạc"), [this] { _edit_selected_tag(); });
}

void DeckView::_edit_selected_tag()
{
    const QString title = QStringLiteral("Chỉnh sửa bài nhạc");
    const auto chosen =
        _single_track_selection(title, QStringLiteral("Mỗi lần hãy chọn một bài để tránh ghi nhầm metadata."));
    if (!chosen) return;
    models::TrackResult record = *chosen;
    const QString key = qs(record.path);
    std::unique_ptr<tag_sheet::TrackMetadataDialog> dialog;
    try {
        dialog = std::make_unique<tag_sheet::TrackMetadataDialog>(
            record.path,
            tag_sheet::TrackAnalysis{.bpm = record.bpm,
                                     .camelot = record.camelot,
                                     .energy = record.energy,
                                     .energy_target_label = ss(sidebar_ui.energy_target_combo->currentText())},
            this);
    } catch (...) {
        _prompts.warning(this, QStringLiteral("Không đọc được metadata"), current_error_text());
        return;
    }
    if (_action_dialogs.run_dialog(*dialog) != QDialog::Accepted) return;

    QStringList errors;
    // Refusals of a file that has no place for tags: told, but nothing that a later save
    // could write.
    qsizetype refusals = 0;
    const std::set<std::string> fields = dialog->changed_fields();
    if (!fields.empty() || dialog->cover_changed()) {
        try {
            const auto values = dialog->values();
            const bool cover_changed = dialog->cover_changed();
            _writes->run([path = record.path, values, cover_changed, fields] {
                metadata::write_editable_metadata(path, values, cover_changed, fields);
            });
        } catch (const metadata::NoTagsHeldError&) {
            ++refusals;
            errors << QStringLiteral("Metadata/Cover: ") + current_error_text();
        } catch (...) {
            errors << QStringLiteral("Metadata/Cover: ") + current_error_text();
        }
    }
    const bool write_analysis = dialog->write_analysis_check->isChecked();
    // Written into the file, the analysis is what the tab shows, all three values as shown.
    // Kept in the record alone, only what the user changed replaces it: an unanalysed track
    // gets no invented values and a tempo is not rounded to the spin box's decimal.
    const edit_kit::AnalysisChanges analysis =
        write_analysis ? edit_kit::AnalysisChanges{.bpm = dialog->bpm_input->value(),
                                                   .key = ss(dialog->camelot_input->currentText()),
                                                   .energy = dialog->energy_input->value()}
                       : dialog->analysis_changes();
    apply_manual_changes(record, analysis);
    results.insert(key, record);
    if (write_analysis) {
        try {
            _auto_fix->_write_tags_current_format(record);
            record.status = "Đã sửa Tag";
            keep_analysis_failure(*chosen, record);
            results.insert(key, record);
        } catch (const metadata::NoTagsHeldError&) {
            ++refusals;
            errors << QStringLiteral("BPM/Key/Kivo Energy: ") + current_error_text();
        } catch (...) {
            errors << QStringLiteral("BPM/Key/Kivo Energy: ") + current_error_text();
        }
    }
    const bool failed = errors.size() > refusals;
    if (!failed && (write_analysis || refusals > 0))
        _pending_file_changes._clear_pending_file_change(record);
    else if (failed || !analysis.empty())
        _pending_file_changes._mark_pending_file_change(record);
    _render_row_of(key, record);
    _save_history();
    show_selected_details();
    status_label->setText(QStringLiteral("Đã cập nhật metadata: ") + display_file_name(record.path));
    if (!errors.isEmpty()) _prompts.warning(this, QStringLiteral("Có mục chưa lưu được"), errors.join(u'\n'));
}

// ======================================================================================
// Copy, move, save-copy
// ======================================================================================

void DeckView::move_selected_to_folder()
{
    _run_guarded(QStringLiteral("Di chuyển"), [this] { _move_selected_to_folder(); });
}

void DeckView::_move_selected_to_folder()
{
    const auto selected = _selected_results();
    if (selected.empty()) return;
    const QString folder =
        _action_dialogs.choose_folder(this, QStringLiteral("Chọn thư mục đích"), folder_of(selected.front().path));
    if (folder.isEmpty()) return;
    int moved = 0;
    int handled = 0;
    QStringList errors;
    ListedInFolder listed_there(results, folder);
    {
        // Each move re-keys a row: one filter pass for the batch.
        const RowFilterHold hold(*this);
        for (auto record : selected) {
            _change_writing->_show_write_progress(handled++, static_cast<int>(selected.size()));
            const QString old_key = qs(record.path);
            const std::string original = record.path;
            try {
                // Folder identity, not path text: two spellings of one folder are the same place.
                if (file_ops::same_file_identity(ss(folder), ss(folder_of(record.path)))) continue;
                const std::string wanted = ss(QDir(folder).filePath(display_file_name(record.path)));
                _release_player_file(old_key, false);
                const auto moved_to = [record](const std::string& path) {
                    models::TrackResult moved = record;
                    moved.path = file_ops::resolved_folder_path(path);
                    moved.original_path = moved.path;
                    moved.status = "Đã di chuyển";
                    keep_analysis_failure(record, moved);
                    return moved;
                };
                std::string placed;
                // On the writer, after any write of the file handed over before; a copy to
                // another disk does not hold up the window.
                _journalled_move(old_key, [&](const JournalMove& journal) {
                    _writes->run_with(placed, [from = record.path, wanted, in_use = listed_there.now(), moved_to,
                                               journal](std::string& to) {
                        to = file_ops::move_to_free_name(from, wanted, in_use,
                                                         [&](const std::string& target) { journal(moved_to(target)); });
                    });
                });
                record = moved_to(placed);
                // The file's scan: one not begun is dropped, one that has ended is taken in now
                // (as one that reported while the file moved), and the listed facts go with the
                // track. A report under the old name would find no track after the re-key.
                _quality_scans->_wait_for_quality_scan_of(old_key, 0);
                if (const models::TrackResult* listed = results.find(old_key)) {
                    record.quality = listed->quality;
                    record.duration = listed->duration;
                }
                listed_there.add(record.path);
                if (!_replace_result_key(old_key, record))
                    throw errors::RuntimeError("Không cập nhật được danh sách cho " + record.path);
                // Facts that are not the moved file's (still pending, or read by a scan that lost
                // the file as it moved): scanned again under the new name. A rename keeps the
                // size and time that scanned facts name, so those stand.
                if (!quality_cache_is_current(record.quality, record.path))
                    _quality_scans->_schedule_quality_scan(*results.find(qs(record.path)));
                ++moved;
            } catch (...) {
                errors << error_line(original, current_error_text());
            }
        }
    }
    _finish_file_action(QStringLiteral("Đã di chuyển"), moved, errors);
}

void DeckView::copy_selected_to_folder()
{
    _run_guarded(QStringLiteral("Sao chép"), [this] { _copy_selected_to_folder(); });
}

void DeckView::_copy_selected_to_folder()
{
    const auto selected = _selected_results();
    if (selected.empty()) return;
    const QString folder = _action_dialogs.choose_folder(this, QStringLiteral("Chọn thư mục nhận bản sao"),
                                                         folder_of(selected.front().path));
    if (folder.isEmpty()) return;
    int copied = 0;
    int handled = 0;
    QStringList errors;
    for (const auto& record : selected) {
        _change_writing->_show_write_progress(handled++, static_cast<int>(selected.size()));
        try {
            // On the writer: after the writes of the file handed over before, and without
            // holding up the window for the copy.
            _writes->run([from = record.path, to = ss(QDir(folder).filePath(display_file_name(record.path)))] {
                file_ops::copy_to_free_name(from, to);
            });
            ++copied;
        } catch (...) {
            errors << error_line(record.path, current_error_text());
        }
    }
    _finish_file_action(QStringLiteral("Đã sao chép"), copied, errors);
}

void DeckView::save_selected_copy_as()
{
    _run_guarded(QStringLiteral("Không lưu được bản sao"), [this] { _save_selected_copy_as(); });
}

void DeckView::_save_selected_copy_as()
{
    const auto selected = _selected_results();
    if (selected.empty()) return;
    if (selected.size() > 1) {
        _prompts.information(this, QStringLiteral("Lưu bản sao"),
                             QStringLiteral("Hãy chọn một bài để dùng Lưu bản sao thành…"));
        return;
    }
    const QString source = qs(selected.front().path);
    const QString target = _action_dialogs.save_file(this, QStringLiteral("Lưu bản sao bài nhạc"), source,
                                                     copy_filter(suffix_of(QFileInfo(source).fileName())));
    if (target.isEmpty()) return;
    if (file_ops::same_file_identity(ss(target), ss(source)) ||
        QFileInfo(target).absoluteFilePath() == QFileInfo(source).absoluteFilePath()) {
        _prompts.warning(this, QStringLiteral("Lưu bản sao"),
                         QStringLiteral("Hãy chọn tên hoặc vị trí khác file gốc."));
        return;
    }
    if (entry_exists(target) &&
        _action_dialogs.ask(this, QMessageBox::Question, QStringLiteral("Ghi đè file?"),
                            QFileInfo(target).fileName() + QStringLiteral(" đã tồn tại. Ghi đè?"),
                            QMessageBox::NoButton) != QMessageBox::Yes)
        return;
    try {
        _writes->run([from = ss(source), to = ss(target)] { file_ops::copy_replacing(from, to); });
        status_label->setText(QStringLiteral("Đã lưu bản sao: ") + QFileInfo(target).fileName());
    } catch (...) {
        _action_dialogs.critical(this, QStringLiteral("Không lưu được bản sao"), current_error_text());
    }
}

// ======================================================================================
// Deletion, removal from the list, clearing
// ======================================================================================

void DeckView::_reset_details()
{
    _details_key.clear();
    sidebar_ui.camelot_wheel->set_current(QString());
    detail_ui.track_title->setText(QStringLiteral("Chọn một bài nhạc để xem chi tiết"));
    for (QLabel* label : {detail_ui.key_chip, detail_ui.key_name, detail_ui.bpm_value, detail_ui.energy_value,
                          detail_ui.confidence_value})
        label->setText(QStringLiteral("—"));
}

void DeckView::clear_tracks()
{
    _run_guarded(QStringLiteral("Xóa danh sách"), [this] {
        if (!_analysis_queue->active_workers.isEmpty()) return;
        if (!results.empty()) {
            const QString text = QStringLiteral("Bạn có chắc muốn xóa toàn bộ ") + QString::number(results.size()) +
                                 QStringLiteral(" bài khỏi danh sách?\n\nFile nhạc trên máy sẽ không bị xóa.");
            if (_action_dialogs.ask(this, QMessageBox::Question, QStringLiteral("Xác nhận xóa danh sách"), text,
                                    QMessageBox::NoButton) != QMessageBox::Yes)
                return;
        }
        if (QMediaPlayer* player = _preview_player->player) player->stop();
        results.clear();
        row_by_path.clear();
        _pending_file_changes.clear();
        table->setRowCount(0);
        _reset_details();
        progress->hide();
        filter_tracks(search_ui.search_input->text());
        status_label->setText(QStringLiteral("Đã xóa danh sách"));
        _save_history();
    });
}

void DeckView::_remove_results_from_table(const QStringList& keys, bool whole_selection)
{
    if (keys.isEmpty()) return;
    if (QMediaPlayer* player = _preview_player->player; player && keys.contains(player->source().toLocalFile()))
        player->stop();
    const QSet<QString> removed(keys.begin(), keys.end());
    QStringList kept_selected = whole_selection ? QStringList() : _selected_keys();
    kept_selected.removeIf([&removed](const QString& key) { return removed.contains(key); });
    std::vector<int> rows;
    for (const QString& key : keys) {
        if (const auto row = row_by_path.constFind(key); row != row_by_path.constEnd()) rows.push_back(*row);
        row_by_path.remove(key);
        _pending_file_changes.remove(key);
        // Each slot is marked: the list closes up once, when its order is next looked at.
        results.erase(key);
    }
    // Under an empty selection: the selection model would otherwise split and carry its
    // ranges at every removed row. Cleared quietly: the view would work out the screen area of
    // every range let go (thousands for scattered rows, a third of the removal's turn) only to
    // repaint the viewport, which the removal repaints whole anyway. Those who follow the
    // selection hear of it once, as a change that names no range.
    if (QItemSelectionModel* selection = table->selectionModel(); selection->hasSelection()) {
        {
            const QSignalBlocker quiet(selection);
            selection->clearSelection();
        }
        emit selection->selectionChanged(QItemSelection(), QItemSelection());
        table->viewport()->update();
    }
    // Each kept row moves up by the removed rows above it: its place in the map is renumbered
    // without a look at the rows (a map made anew costs 20 000 inserts, reading every row's key
    // touches its cell). A map that does not match the rows then is made anew.
    std::vector<int> gone = rows;
    std::sort(gone.begin(), gone.end());
    _remove_table_rows(std::move(rows));
    if (!gone.empty())
        for (auto entry = row_by_path.begin(); entry != row_by_path.end(); ++entry)
            *entry -= static_cast<int>(std::upper_bound(gone.begin(), gone.end(), *entry) - gone.begin());
    if (row_by_path.size() != table->rowCount()) {
        row_by_path.clear();
        for (int row = 0; row < table->rowCount(); ++row) {
            const QString key = _row_key(row);
            if (!key.isEmpty()) row_by_path.insert(key, row);
        }
    }
    _select_keys(kept_selected);
    // The kept rows keep their shown or hidden state through the removal (no text of theirs
    // changed): only the count changes.
    _show_search_count();
    // The card must not go on showing a track that left the list: the next selected one, or
    // the placeholders.
    if (results.empty() || removed.contains(_details_key)) {
        _reset_details();
        show_selected_details();
    }
    // In a turn of its own: handing 20 000 records over after the removal took it past 100 ms.
    _schedule_history_save(SAVE_AFTER_REMOVAL_MS);
}

void DeckView::remove_selected_from_app()
{
    _run_guarded(QStringLiteral("Xóa khỏi danh sách app"), [this] {
        _remove_results_from_table(_selected_keys(), true);
        status_label->setText(QStringLiteral("Đã xóa khỏi danh sách app"));
    });
}

void DeckView::delete_selected_files()
{
    _run_guarded(QStringLiteral("Xóa hẳn file khỏi máy"), [this] { _delete_selected_files(); });
}

void DeckView::_delete_selected_files()
{
    const auto selected = _selected_results();
    if (selected.empty()) return;
    QStringList names;
    for (const auto& record : selected) names << display_file_name(record.path);
    if (_action_dialogs.ask(this, QMessageBox::Warning, QStringLiteral("Xóa hẳn file khỏi máy?"),
                            delete_warning_text(names), QMessageBox::No) != QMessageBox::Yes)
        return;
    QStringList deleted;
    QStringList errors;
    int handled = 0;
    for (const auto& record : selected) {
        _change_writing->_show_write_progress(handled++, static_cast<int>(selected.size()));
        const QString key = qs(record.path);
        try {
            _release_player_file(key, false);
            // The entry at the record's path goes: a link is removed, never the file it names.
            // On the writer, after any write of the file handed over before.
            _writes->run([path = record.path] { file_ops::delete_file(path); });
            deleted << key;
            if (_preview_player->_now_playing_names(key)) _set_now_playing(QString());
        } catch (...) {
            errors << error_line(record.path, current_error_text());
        }
    }
    _remove_results_from_table(deleted);
    _finish_file_action(QStringLiteral("Đã xóa vĩnh viễn"), static_cast<int>(deleted.size()), errors);
}

}  // namespace deck_view
