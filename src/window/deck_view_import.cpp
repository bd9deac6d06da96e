// Adding files, the analysis queue and its results, the automatic fix, quality scans, saving
// the track list, path keys and the pending-change set, missing files and relinking, the
// header links, the promotion banner, the update entries and closing.
//
// Records live by value in `results`; a pointer from results.find() is used only until the
// next insert or erase, and never across a call that can run events (message boxes, waits).

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTextDocument>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <span>

#include "base/errors.h"
#include "records/history.h"
#include "shared/branding.h"
#include "shared/cross_thread.h"
#include "startup/launch_gate.h"
#include "tags/metadata.h"
#include "updates/promotion.h"
#include "updates/public_setup.h"
#include "widgets/widgets.h"
#include "window/deck_view.h"
#include "window/deck_view_action_rules.h"
#include "window/deck_view_import_rules.h"
#include "window/deck_view_restore.h"

namespace deck_view {

namespace {

using track_writes::RENAMES_PAUSED_TEXT;
using track_writes::set_auto_fix_outcome;

const QString AUDIO_FILTER =
    QStringLiteral("Audio (*.mp3 *.wav *.flac *.m4a *.mp4 *.aac *.ogg *.oga *.opus *.aiff *.aif);;Tất cả file (*)");
// Bounded waits of the GUI thread for background jobs (ms).
constexpr int QUALITY_WAIT_MS = 2500;
constexpr int CLOSE_JOB_WAIT_MS = 2500;
// The batch progress on the status line is redrawn at most this often (each redraw costs a
// layout of the status bar).
constexpr qint64 PROGRESS_STEP_MS = 60;
// Files chosen in the dialog listed per turn of the event loop: some thousand at once held the
// window for a fifth of a second (each gets its record and its quality scan); the rows, the
// save and the analysis follow the last slice, as for files added at once.
constexpr qsizetype CHOSEN_FILES_PER_TURN = 250;

// Rows a start of an analysis draws in its own turn; the rest follow, this many a turn (each
// row some 30 µs: the thousands of a moved library and a large batch took that turn past
// 100 ms).
constexpr qsizetype ROWS_DRAWN_PER_TURN = 250;
constexpr int PROGRESS_HIDE_DELAY_MS = 1400;
// What the restore's status line adds for a request that waits for its end.
const QString RESTORING_ADD_STATUS = QStringLiteral("Đang khôi phục lịch sử… · bài vừa thêm sẽ vào danh sách khi xong");
const QString RESTORING_ANALYSIS_STATUS = QStringLiteral("Đang khôi phục lịch sử… · phân tích sẽ bắt đầu khi xong");

QString music_folder()
{
    const QString music = QDir::homePath() + QStringLiteral("/Music");
    return QFileInfo(music).isDir() ? music : QDir::homePath();
}

QString file_name_of(const QString& path)
{
    return QFileInfo(path).fileName();
}
QString stem_of(const QString& path)
{
    return QFileInfo(path).completeBaseName();
}

bool needs_analysis(const models::TrackResult& r)
{
    return !r.analyzed() || qs(r.status) == REANALYZE_STATUS;
}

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

// The renamer's own numbering of a taken name: "<stem> (n)<suffix>" in the same folder.
QString numbered_path(const QString& path, int n)
{
    const QFileInfo info(path);
    const QString suffix = info.suffix().isEmpty() ? QString() : QStringLiteral(".") + info.suffix();
    return info.path() + u'/' + info.completeBaseName() + QStringLiteral(" (") + QString::number(n) +
           QStringLiteral(")") + suffix;
}

// The text every pattern has between the file name and the values it adds, when there is one
// (" - " in all of them), found from the patterns themselves.
const QString& pattern_joint()
{
    static const QString joint = [] {
        const QString wanted = QStringLiteral(" - ");
        for (const auto& [pattern, template_text] : metadata::PATTERNS) {
            const QString text = qs(std::string(template_text));
            if (text.contains(QStringLiteral("{filename}")) && !text.contains(wanted)) return QString();
        }
        return wanted;
    }();
    return joint;
}

// The part of `stem` before the name a pattern would add to it for `analyzed`'s values, or
// none: a file named by an earlier automatic rename whose record lost that rename (a list
// restored from before it, then relinked) carries the suffix already, and renaming it from
// its whole stem would add the suffix twice. Every pattern with the file name in it, both
// key and energy formats and both paddings are tried; a number the renamer adds to a taken
// name (" (2)") may follow.
std::optional<QString> stem_before_automatic_suffix(const QString& stem, const models::TrackResult& analyzed)
{
    // The text a pattern adds around the name holds its joint, so a stem without it holds no
    // such text: the 120 names below (some 0.4 ms of every automatic fix) are not built.
    if (!pattern_joint().isEmpty() && !stem.contains(pattern_joint())) return std::nullopt;
    // Stands for the base stem in the built names; the renamer keeps letters and digits as
    // they are, and no pattern or value holds this text.
    const QString marker = QStringLiteral("ZlvBaseStemMarker7q");
    // The stem itself and, where it ends in one, the stem before a " (n)"; longest first.
    QStringList heads;
    for (qsizetype end = stem.size(); end > 0; --end)
        if (QString head = stem.left(end); stem_matches_rename(stem, head)) heads << std::move(head);
    for (const char* key_format : {"camelot", "musical"})
        for (const char* energy_format : {"numeric", "letter"})
            for (const auto& [pattern, _template] : metadata::PATTERNS)
                for (bool zero_pad : {false, true}) {
                    const QString built = QFileInfo(qs(metadata::build_renamed_path(
                                                        analyzed, std::string(pattern), zero_pad, ss(marker),
                                                        key_format, energy_format)))
                                              .completeBaseName();
                    const qsizetype at = built.indexOf(marker);
                    if (at < 0) continue;
                    const QString before = built.left(at);
                    const QString after = built.mid(at + marker.size());
                    if (before.isEmpty() && after.isEmpty()) continue;
                    for (const QString& head : heads) {
                        if (head.size() > before.size() + after.size() && head.startsWith(before) &&
                            head.endsWith(after))
                            return head.mid(before.size(), head.size() - before.size() - after.size());
                    }
                }
    return std::nullopt;
}

// `listed` found again at `target`: its analysis is kept, and a track never analysed waits
// for one.
models::TrackResult relinked_record(const models::TrackResult& listed, const QString& target)
{
    models::TrackResult record = listed;
    record.path = ss(target);
    record.original_path = record.path;
    record.status = record.analyzed() ? "Đã tìm lại file" : std::string(models::DEFAULT_TRACK_STATUS);
    record.error.clear();
    return record;
}

}  // namespace

// Start and end of one queued quality scan, and its result once done. The job thread sets
// `started`, `done` and the result under the lock; `consumed` is the GUI thread's alone.
struct DeckView::ScanGate {
    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    bool done = false;
    std::optional<models::AudioQuality> quality;
    QString failure;
    bool consumed = false;  // GUI thread: the result was taken directly; drop the queued report
};

DeckView::ImportDialogs DeckView::default_import_dialogs()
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

// The public configuration owns these links; the window opens what it is given.
QString DeckView::_support_url()
{
    return QString::fromStdString(public_setup::SUPPORT_ZALO_URL());
}
QString DeckView::_website_url()
{
    return QString::fromStdString(public_setup::WEBSITE_URL());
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
    if (_restore) {
        _restore->paths_to_add += paths;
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
        const ScanCountHold scan_count(*this);
        // A kill during a tag write or a copy in an earlier run left these hidden copies beside
        // their files; none is listed, and nobody else would ever remove them.
        remove_stale_temporary_copies(found.temporary_copies, program_started_at());
        for (const QString& file : found.audio_files) {
            // A name the writer is giving a listed track is that track's file, not a new one.
            if (results.contains(file) || _writes->is_promised(file)) continue;
            const std::string path = ss(file);
            results.insert(file, models::TrackResult{.path = path, .original_path = path});
            _schedule_quality_scan(*results.find(file));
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
        filter_tracks(search_input->text());
        return std::nullopt;
    }
    if (!finish) return added;
    added += earlier;
    status_label->setText(QStringLiteral("Đã thêm ") + QString::number(added) + QStringLiteral(" bài · Tổng ") +
                          QString::number(results.size()));
    if (added == 0) {
        filter_tracks(search_input->text());
        return added;
    }
    _sort_tracks(false);  // it ends with the filter and the count
    if (earlier == 0) {
        _save_history();
        if (auto_analyze_check->isChecked()) QTimer::singleShot(0, this, &DeckView::analyze_pending);
        return added;
    }
    // A hand-over over turns saves in the next turn (its last turn placed the rows) and starts
    // the analysis in the turn after that: each hands over every record, and in one turn the
    // two took it past 100 ms.
    _schedule_history_save(0);
    if (auto_analyze_check->isChecked())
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

void DeckView::analyze_pending()
{
    if (_restore) {
        _restore->analysis_requested = true;
        status_label->setText(RESTORING_ANALYSIS_STATUS);
        return;
    }
    QStringList candidates;
    for (const auto& [key, record] : results.entries())
        if (needs_analysis(record) && !active_workers.contains(key)) candidates << key;

    int missing = 0;
    QStringList pending;
    qsizetype drawn = 0;
    {
        // A moved library marks thousands of rows at once: the search filters them once.
        const RowFilterHold hold(*this);
        for (const QString& key : candidates) {
            if (is_existing_regular_file(ss(key))) {
                pending << key;
                continue;
            }
            ++missing;
            if (_mark_missing(key, drawn < ROWS_DRAWN_PER_TURN)) _draw_row_later(key);
            ++drawn;
        }
    }
    if (pending.isEmpty()) {
        _save_history();
        status_label->setText(missing > 0 ? QStringLiteral("Không có file còn tồn tại cần phân tích")
                                          : QStringLiteral("Không có bài mới cần phân tích"));
        return;
    }

    // A run started while another is busy adds to it: one bar, one total, and the run ends
    // when no job is left.
    if (active_workers.isEmpty()) {
        queue_total = static_cast<int>(pending.size());
        queue_done = 0;
    } else {
        queue_total += static_cast<int>(pending.size());
    }
    _progress_hide_timer->stop();
    progress->setRange(0, queue_total);
    progress->setValue(queue_done);
    progress->show();
    _set_analyze_enabled(false);
    clear_button->setEnabled(false);

    const worker::AnalyzeFunction analyze = _analyze_function ? _analyze_function : worker::default_analyze();
    {
        const RowFilterHold hold(*this);
        for (const QString& key : pending) {
            models::TrackResult* record = results.find(key);
            record->status = RUNNING_STATUS;
            if (drawn++ < ROWS_DRAWN_PER_TURN)
                _render_row_of(key, *record);
            else
                _draw_row_later(key);
            auto* job = new worker::AnalysisWorker(record->path, analyze);
            worker::WorkerSignals* holder = job->signal_holder();
            connect(holder, &worker::WorkerSignals::progress, this, &DeckView::_analysis_progress);
            connect(holder, &worker::WorkerSignals::finished, this, &DeckView::_analysis_finished);
            connect(holder, &worker::WorkerSignals::failed, this, &DeckView::_analysis_failed);
            active_workers.insert(key, holder);
            thread_pool->start(job);
        }
    }
    _show_analysis_status(QStringLiteral("Đang phân tích ") + QString::number(queue_total) + QStringLiteral(" bài"));
}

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

void DeckView::_analysis_finished(const QString& original_key, const QVariant& payload)
{
    // A batch waits for its file write: its records stay as it knows them until it ends.
    if (_writes->hold_while_waiting([this, original_key, payload] { _analysis_finished(original_key, payload); }))
        return;
    models::TrackResult analyzed = payload.value<models::TrackResult>();
    // The automatic fix writes this file: first let its own scan end (and nothing else), while
    // the record is still listed, so a close or save that runs meanwhile still finds the track.
    // Without the fix the file is not touched and the scan reports in its own time.
    if (auto_fix_check->isChecked()) _wait_for_quality_scan_of(original_key, 0);

    const models::TrackResult* listed = results.find(original_key);
    if (!listed || !row_by_path.contains(original_key)) {
        // The track left the list (or was re-keyed) while it was analysed: free its slot.
        active_workers.remove(original_key);
        _schedule_history_save();
        _advance_queue();
        return;
    }
    const models::TrackResult old_result = *listed;
    const int row = row_by_path.value(original_key);
    _pending_file_changes.remove(original_key);
    // The engine reports the resolved path; never let that land on another listed track.
    const QString reported = qs(analyzed.path);
    if (reported != original_key && results.contains(reported)) analyzed.path = old_result.path;
    analyzed.original_path = old_result.original_path ? old_result.original_path : analyzed.path;
    analyzed.quality = old_result.quality;
    analyzed.added_at = old_result.added_at;
    analyzed.auto_rename = old_result.auto_rename;

    if (auto_fix_check->isChecked()) {
        // The writer writes and renames while the queue goes on, and _auto_fix_written takes
        // the outcome in. Until then the track stays listed as being analysed and counts as a
        // job of the run: a list saved meanwhile, and a kill, leave it to be analysed again
        // rather than analysed but never fixed. The journal names a rename before it happens.
        const AutoFixPlan plan = _plan_auto_fix(old_result, analyzed);
        _writes->write_auto_fix(
            plan, analyzed, [this, original_key](const models::TrackResult& written, const AutoFixOutcome& outcome) {
                _auto_fix_written(original_key, written, outcome);
            });
        _advance_queue();
        return;
    }
    _mark_pending_file_change(analyzed);

    const QString new_key = qs(analyzed.path);
    results.erase(original_key);
    results.insert(new_key, analyzed);
    row_by_path.remove(original_key);
    row_by_path.insert(new_key, row);
    // The result goes to the journal before anything else runs: a list still naming the old
    // file would lose it, and a renamed file, to a kill. The whole list follows on the timer.
    _save_history_change(original_key, new_key);
    _render_row(row, *results.find(new_key));
    // A file the analysis left as it was (no automatic fix, or one that wrote nothing) keeps
    // the facts of its last scan: the same size and time are the same file.
    if (is_existing_regular_file(analyzed.path) && !quality_cache_is_current(analyzed.quality, analyzed.path))
        _schedule_quality_scan(*results.find(new_key));
    active_workers.remove(original_key);
    _save_history_after_job();

    // The first selected track only, not copies of every selected one: with all rows selected
    // that copied the whole list at each result.
    if (_first_selected_key() == new_key) show_selected_details();
    _advance_queue();
}

void DeckView::_auto_fix_written(const QString& original_key, const models::TrackResult& written,
                                 const AutoFixOutcome& outcome)
{
    active_workers.remove(original_key);
    models::TrackResult* listed = results.find(original_key);
    if (!listed || !row_by_path.contains(original_key)) {
        // Removed from the list meanwhile: nothing lists the file any more.
        _schedule_history_save();
        _end_run_if_idle();
        return;
    }
    // The analysed record as written; a scan that reported meanwhile keeps its facts.
    models::TrackResult record = written;
    record.quality = listed->quality;
    if (!record.duration) record.duration = listed->duration;
    const QString new_key = qs(record.path);
    // Either call writes the line that settles the intended rename (or its failure).
    QString key = original_key;
    if (new_key != original_key && _replace_result_key(original_key, record)) {
        key = new_key;
    } else {
        record.path = listed->path;  // a key listed meanwhile under the new name keeps it
        results.insert(original_key, record);
        _save_history_change(original_key, original_key);
        _render_row_of(original_key, record);
    }
    if (outcome.entries.isEmpty())
        _clear_pending_file_change(*results.find(key), original_key);
    else
        _mark_pending_file_change(*results.find(key));
    if (is_existing_regular_file(ss(key))) _schedule_quality_scan(*results.find(key));
    _save_history_after_job();
    if (_first_selected_key() == key) show_selected_details();
    _end_run_if_idle();
}

void DeckView::_analysis_failed(const QString& original_key, const QString& message)
{
    if (_writes->hold_while_waiting([this, original_key, message] { _analysis_failed(original_key, message); }))
        return;
    // The slot is freed first: a row drawn while its job is listed shows it as still running.
    // A report whose record is gone still frees its slot and counts.
    active_workers.remove(original_key);
    if (models::TrackResult* record = results.find(original_key)) {
        record->status = record->analyzed() ? std::string(REANALYSIS_FAILED_STATUS) : std::string(ANALYSIS_FAILED_STATUS);
        record->error = ss(message);
        _render_row_of(original_key, *record);
        if (_first_selected_key() == original_key) show_selected_details();
    }
    _save_history_after_job();
    _advance_queue();
}

void DeckView::_advance_queue()
{
    ++queue_done;
    {
        // A visible change of the bar's value paints it at once, and with it all the window
        // waits to paint (the rows the results changed): at every result of a run. Changed with
        // its updates off, the bar is painted with the rest when the turn ends.
        progress->setUpdatesEnabled(false);
        if (progress->maximum() < queue_total) progress->setMaximum(queue_total);
        progress->setValue(std::min(queue_done, queue_total));
        progress->setUpdatesEnabled(true);
    }
    _show_analysis_status(QStringLiteral("Đã xử lý ") + QString::number(queue_done) + QStringLiteral("/") +
                          QString::number(queue_total));
    _end_run_if_idle();
}

void DeckView::_end_run_if_idle()
{
    // The run ends when its last job has reported and its last fix is written, whatever runs
    // were merged into it.
    if (!active_workers.isEmpty()) return;
    _history_save_timer->stop();
    _save_history();
    _set_analyze_enabled(true);
    clear_button->setEnabled(true);
    int analysed = 0;
    int failed = 0;
    int without_tags = 0;
    for (const auto& entry : results.entries()) {
        if (entry.second.analyzed()) ++analysed;
        if (!entry.second.error.empty()) ++failed;
        if (track_writes::tags_not_held(entry.second)) ++without_tags;
    }
    _show_analysis_status(analysis_end_text(analysed, failed, without_tags));
    _progress_hide_timer->start(PROGRESS_HIDE_DELAY_MS);
}

void DeckView::_set_analyze_enabled(bool enabled)
{
    analyze_button->setEnabled(enabled);
    top_analyze_button->setEnabled(enabled);
    if (table) _selection_changed();
}

void DeckView::reanalyze_selected()
{
    const auto selected = _selected_results();
    if (selected.empty() || !active_workers.isEmpty()) return;
    QStringList missing;
    {
        const RowFilterHold hold(*this);
        for (const auto& copy : selected) {
            const QString key = qs(copy.path);
            models::TrackResult* record = results.find(key);
            if (!record) continue;
            if (!is_existing_regular_file(record->path)) {
                _mark_missing(key);
                missing << key;
                continue;
            }
            record->status = ss(REANALYZE_STATUS);
            record->error.clear();
            _render_row_of(key, *record);
        }
    }
    _save_history();
    if (missing.size() == 1 && _offer_relocate(missing.front())) {
        reanalyze_selected();
        return;
    }
    if (missing.size() == static_cast<qsizetype>(selected.size())) {
        status_label->setText(QStringLiteral("Không thể phân tích lại: file đã bị di chuyển hoặc xóa"));
        return;
    }
    analyze_pending();
}

// ======================================================================================
// Auto-fix and writing changes
// ======================================================================================

std::function<void(models::TrackResult&)> DeckView::_tag_writer()
{
    const std::string target = ss(_energy_target());
    if (_energy_format() == QStringLiteral("letter"))
        return [target](models::TrackResult& result) { metadata::write_tags(result, target, "letter"); };
    return [target](models::TrackResult& result) { metadata::write_tags(result, target); };
}

void DeckView::_write_tags_current_format(models::TrackResult& result)
{
    _writes->run_with(result, [write = _tag_writer()](models::TrackResult& written) { write(written); });
}

void DeckView::_show_write_progress(int done, int total)
{
    _writes->set_batch_progress(done, total);
    if (done < total && _write_progress_shown.isValid() && _write_progress_shown.elapsed() < PROGRESS_STEP_MS) return;
    _write_progress_shown.start();
    status_label->setText(_writes->closing_after_writes() ? close_after_writes_text(_writes->writes_left())
                                              : QStringLiteral("Đang lưu ") + QString::number(done) +
                                                    QStringLiteral("/") + QString::number(total) + QStringLiteral("…"));
}

QString DeckView::_auto_rename_base(const models::TrackResult& previous) const
{
    const QString current_stem = stem_of(qs(previous.path));
    // What the last automatic rename of the track produced: when the name is still that one,
    // the base it was made from stands, even after the values changed since (the candidates
    // below use the present values and would take the longer name as the base).
    if (const auto& note = previous.auto_rename; note && stem_matches_rename(current_stem, qs(note->produced_stem)))
        return qs(note->base_stem);
    if (!previous.original_path || !previous.analyzed()) return current_stem;
    const QString first = stem_of(qs(*previous.original_path));
    // Still under its first name: the base is that name whether a candidate below matches or
    // not, so the candidates are not built (8 forms of 15 patterns: 60 000 names for a batch
    // of 500 files).
    if (current_stem == first) return current_stem;
    const std::string first_stem = ss(first);
    for (const char* key_format : {"camelot", "musical"})
        for (const char* energy_format : {"numeric", "letter"})
            for (const auto& [pattern, _template] : metadata::PATTERNS)
                for (bool zero_pad : {false, true}) {
                    const QString candidate = stem_of(qs(metadata::build_renamed_path(
                        previous, std::string(pattern), zero_pad, first_stem, key_format, energy_format)));
                    if (stem_matches_rename(current_stem, candidate)) return qs(first_stem);
                }
    return current_stem;
}

QString DeckView::_pattern_rename_base(const models::TrackResult& previous, const models::TrackResult& analyzed) const
{
    QString base = _auto_rename_base(previous);
    // A name that carries this analysis's automatic suffix already, with no record of the
    // rename that put it there (another list, a restored list): the suffix is not added twice.
    if (base == stem_of(qs(previous.path)) && analyzed.analyzed())
        if (const auto before = stem_before_automatic_suffix(base, analyzed)) base = *before;
    return base;
}

QString DeckView::_free_rename_path(const models::TrackResult& record, const QString& source, const QString& base,
                                    const std::string& pattern, bool zero_pad, const std::string& key_format,
                                    const std::string& energy_format) const
{
    const QString wanted =
        qs(metadata::build_renamed_path(record, pattern, zero_pad, ss(base), key_format, energy_format));
    // Listed keys and names promised to earlier writes count as taken like files on disk: a
    // track whose file is away must not lose its key to this one.
    const auto taken = [&](const QString& path) {
        return path != source && (results.contains(path) || _writes->is_promised(path) ||
                                  QFileInfo::exists(path) || QFileInfo(path).isSymLink());
    };
    QString destination = wanted;
    for (int n = 2; taken(destination); ++n) destination = numbered_path(wanted, n);
    return destination;
}

DeckView::AutoFixPlan DeckView::_plan_auto_fix(const models::TrackResult& previous, const models::TrackResult& analyzed)
{
    AutoFixPlan plan;
    plan.write_tags = _tag_writer();
    plan.journal_intent = [path = ss(history_path)](const std::string& old_path, const models::TrackResult& renamed) {
        history::append_intended_rename(path, old_path, renamed);
    };
    if (!_writes->renames_may_go()) {
        plan.rename_error = QString::fromUtf8(RENAMES_PAUSED_TEXT);
        return plan;
    }
    try {
        const std::string pattern = ss(pattern_combo->currentText());
        const bool zero_pad = zero_pad_check->isChecked();
        const QString base = _pattern_rename_base(previous, analyzed);
        const std::string key_format = ss(_rename_key_format());
        const std::string energy_format = ss(_energy_format());
        const QString source = qs(analyzed.path);
        const QString destination =
            _free_rename_path(analyzed, source, base, pattern, zero_pad, key_format, energy_format);
        if (destination != source) {
            plan.destination = destination;
            plan.base = base;
            _writes->promise_name(destination);
        }
    } catch (const std::exception& error) {
        plan.rename_error = QString::fromStdString(error.what());
    }
    return plan;
}


void DeckView::_tell_renames_held()
{
    _prompts.warning(this, QStringLiteral("Chưa đổi tên file"),
                     QStringLiteral("Danh sách bài chưa lưu được vào:\n") + history_path +
                         QStringLiteral("\n\nTag vẫn được ghi, nhưng file chưa được đổi tên để không file nào nằm ngoài "
                                        "danh sách đã lưu. Các file này sẽ được đổi tên ngay khi danh sách lưu lại được."));
}

std::pair<int, QStringList> DeckView::_save_changes_for_results(const QStringList& keys, int* without_tags)
{
    _wait_for_quality_scans(keys);
    // What the window knows of each track; the writes own their own copies.
    struct Item {
        QString old_key;
        models::TrackResult record;
        AutoFixPlan plan;
        QString error;  // the track's error line, if any
        bool missing = false;
    };
    std::vector<Item> items;
    items.reserve(static_cast<std::size_t>(keys.size()));
    for (const QString& old_key : keys) {
        // Taken afresh: the wait above may have changed or removed the record.
        const models::TrackResult* listed = results.find(old_key);
        if (!listed) continue;
        Item& item = items.emplace_back();
        item.old_key = old_key;
        item.record = *listed;
        if (!is_existing_regular_file(listed->path)) {
            item.missing = true;
            item.error = file_name_of(old_key) + QStringLiteral(": Không tìm thấy file");
        }
    }
    int saved = 0;
    int done = 0;
    const int total = static_cast<int>(std::count_if(items.begin(), items.end(), [](const Item& i) { return !i.missing; }));
    const auto plan = [&](int index) -> std::optional<track_writes::TrackWrites::BatchItem> {
        Item& item = items[static_cast<std::size_t>(index)];
        if (item.missing) return std::nullopt;
        // Taken afresh: the window may have turned since (a quality scan's news of the track).
        if (const models::TrackResult* listed = results.find(item.old_key)) item.record = *listed;
        item.plan = _plan_auto_fix(item.record, item.record);
        return track_writes::TrackWrites::BatchItem{item.plan, item.record};
    };
    const auto settle = [&](int index, const models::TrackResult& written, const AutoFixOutcome& outcome) {
        Item& item = items[static_cast<std::size_t>(index)];
        const QStringList& entries = outcome.entries;
        models::TrackResult record = written;
        const QString& old_key = item.old_key;
        // A write is no analysis: a track whose analysis failed stays marked.
        if (const models::TrackResult* listed = results.find(old_key)) keep_analysis_failure(*listed, record);
        const QString new_key = qs(record.path);
        if (new_key != old_key) {
            _replace_result_key(old_key, record);
        } else {
            results.insert(old_key, record);
            // Settles an intended rename that failed (its journal line names the new name).
            if (std::any_of(entries.begin(), entries.end(),
                            [](const QString& e) { return e.startsWith(QStringLiteral("Tên file: ")); }))
                _save_history_change(old_key, old_key);
            if (const auto row = row_by_path.constFind(old_key); row != row_by_path.constEnd())
                _render_row(*row, record);
        }
        if (!entries.isEmpty()) {
            _mark_pending_file_change(record);
            item.error = file_name_of(new_key) + QStringLiteral(": ") + entries.join(QStringLiteral("; "));
        } else {
            _clear_pending_file_change(record, old_key);
            ++saved;
            if (outcome.tags_not_held && without_tags) ++*without_tags;
        }
        _show_write_progress(++done, total);
    };
    // Each renamed file re-keys and draws its row: with a search text set, every draw would
    // filter the whole table again. The table is filtered once, when the batch is in.
    const RowFilterHold hold(*this);
    _show_write_progress(0, total);
    _writes->write_auto_fix_batch(static_cast<int>(items.size()), plan, settle);
    QStringList errors;
    for (const Item& item : items)
        if (!item.error.isEmpty()) errors << item.error;
    return {saved, errors};
}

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
    if (!active_workers.isEmpty()) {
        _prompts.information(this, title, QStringLiteral("Hãy chờ phân tích xong trước khi lưu thay đổi."));
        return;
    }
    const auto selected = _selected_results(true);
    if (selected.empty()) {
        _prompts.information(this, title, QStringLiteral("Hãy chọn ít nhất một bài đã phân tích để lưu."));
        return;
    }
    const auto available = _resolve_missing_selection(selected, title);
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
// Quality scans
// ======================================================================================

void DeckView::_schedule_quality_scan(const models::TrackResult& result)
{
    const QString key = qs(result.path);
    if (!is_existing_regular_file(result.path) || quality_workers.contains(key)) return;
    auto gate = std::make_shared<ScanGate>();
    const worker::QualityFunction read = _quality_function ? _quality_function : worker::default_read_quality();
    worker::QualityFunction gated = [gate, read](const std::string& path) {
        {
            std::lock_guard hold(gate->lock);
            gate->started = true;
        }
        try {
            models::AudioQuality quality = read(path);
            {
                std::lock_guard hold(gate->lock);
                gate->quality = quality;
                gate->done = true;
            }
            gate->changed.notify_all();
            return quality;
        } catch (...) {
            {
                std::lock_guard hold(gate->lock);
                gate->failure = worker::failure_detail("read_audio_quality");
                gate->done = true;
            }
            gate->changed.notify_all();
            throw;
        }
    };
    auto* job = new worker::QualityWorker(result.path, std::move(gated));
    worker::WorkerSignals* holder = job->signal_holder();
    connect(holder, &worker::WorkerSignals::finished, this, [this, gate](const QString& k, const QVariant& q) {
        if (!gate->consumed) _quality_finished(k, q);
    });
    connect(holder, &worker::WorkerSignals::failed, this, [this, gate](const QString& k, const QString& m) {
        if (!gate->consumed) _quality_failed(k, m);
    });
    quality_workers.insert(key, holder);
    _quality_jobs.insert(key, QualityJob{gate, job});
    if (models::TrackResult* record = results.find(key)) {
        record->quality = models::AudioQuality{.state = "pending"};
        _render_row_of(key, *record);
    }
    quality_thread_pool->start(job);
    _follow_quality_scan_count();
}

QString DeckView::_quality_report_key(const QString& original_key) const
{
    if (results.contains(original_key)) return original_key;
    for (const auto& [listed_key, record] : results.entries())
        if (record.original_path && qs(*record.original_path) == original_key) return listed_key;
    return {};
}

void DeckView::_save_history_after_job()
{
    if (_close_accepted)
        _save_history();
    else
        _schedule_history_save();
}

void DeckView::_quality_finished(const QString& original_key, const QVariant& payload)
{
    quality_workers.remove(original_key);
    _quality_jobs.remove(original_key);
    _follow_quality_scan_count();
    const models::AudioQuality quality = payload.value<models::AudioQuality>();
    const QString key = _quality_report_key(original_key);
    if (key.isEmpty()) return;
    models::TrackResult* record = results.find(key);
    record->quality = quality;
    if (!record->duration && quality.duration) record->duration = std::round(*quality.duration * 10.0) / 10.0;
    _render_row_of(key, *record);
    _save_history_after_job();
}

void DeckView::_quality_failed(const QString& original_key, const QString& message)
{
    quality_workers.remove(original_key);
    _quality_jobs.remove(original_key);
    _follow_quality_scan_count();
    // A track re-keyed while its scan ran gets the error record too, not a lasting "pending".
    const QString key = _quality_report_key(original_key);
    if (key.isEmpty()) return;
    models::TrackResult* record = results.find(key);
    record->quality = models::AudioQuality{.state = "error", .error = ss(message)};
    _render_row_of(key, *record);
    _save_history_after_job();
}

void DeckView::_show_analysis_status(const QString& analysis_text)
{
    _analysis_status_text = analysis_text;
    _analysis_status_shown = with_quality_scans(analysis_text, static_cast<int>(quality_workers.size()));
    status_label->setText(_analysis_status_shown);
}

void DeckView::_follow_quality_scan_count()
{
    if (_scan_count_held) return;
    // Another message took the line since: it stays.
    if (_analysis_status_shown.isEmpty() || status_label->text() != _analysis_status_shown) return;
    _show_analysis_status(_analysis_status_text);
}

void DeckView::_wait_for_quality_scans()
{
    if (quality_workers.isEmpty()) return;
    quality_thread_pool->waitForDone(QUALITY_WAIT_MS);
    QApplication::processEvents();
}

void DeckView::_wait_for_quality_scans(const QStringList& keys)
{
    if (quality_workers.isEmpty()) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(QUALITY_WAIT_MS);
    for (const QString& key : keys) {
        const auto it = _quality_jobs.constFind(key);
        if (it == _quality_jobs.constEnd()) continue;
        {
            // A scan not begun reads the file once the writes before it are done or as the
            // replace left it: whole either way.
            std::lock_guard hold(it->gate->lock);
            if (!it->gate->started) continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        _wait_for_quality_scan_of(key, static_cast<int>(std::max<long long>(0, left.count())));
    }
}

void DeckView::_wait_for_quality_scan_of(const QString& key, int wait_ms)
{
    const auto it = _quality_jobs.constFind(key);
    if (it == _quality_jobs.constEnd()) return;
    const QualityJob entry = *it;
    bool started = false;
    {
        std::lock_guard hold(entry.gate->lock);
        started = entry.gate->started;
    }
    if (!started && quality_thread_pool->tryTake(entry.job)) {
        // Not begun: the caller changes the file and scans it again afterwards.
        delete entry.job;
        quality_workers.remove(key);
        _quality_jobs.remove(key);
        _follow_quality_scan_count();
        return;
    }
    std::unique_lock hold(entry.gate->lock);
    if (!entry.gate->changed.wait_for(hold, std::chrono::milliseconds(wait_ms), [&] { return entry.gate->done; }))
        return;  // still running: it reports later as usual
    const std::optional<models::AudioQuality> quality = entry.gate->quality;
    const QString failure = entry.gate->failure;
    hold.unlock();
    // Taken in here, without running other events; its queued report is dropped.
    entry.gate->consumed = true;
    if (quality)
        _quality_finished(key, QVariant::fromValue(*quality));
    else
        _quality_failed(key, failure);
}

// ======================================================================================
// Saved track list
// ======================================================================================

std::vector<models::TrackResult> DeckView::_history_records() const
{
    std::vector<models::TrackResult> records;
    records.reserve(results.size());
    for (const auto& entry : results.entries()) records.push_back(entry.second);
    return records;
}

void DeckView::_save_history()
{
    // Before the restore has listed every record, a save would replace the saved list by the
    // part loaded so far: it runs when the restore ends.
    if (_restore) {
        _restore->save_requested = true;
        return;
    }
    // The GUI thread only hands the records over (copying those that changed); the saved-list
    // worker writes them, and the writer counts what reached the disk and what failed.
    _saved_list->save_async(history_path, results);
}

void DeckView::_save_history_change(const QString& old_key, const QString& key)
{
    const models::TrackResult* record = results.find(key);
    if (!record) return;
    if (_saved_list->journal(history_path, old_key, *record)) return;
    _save_history();
}

void DeckView::_history_save_failed()
{
    // Told from the event loop: saves run in the middle of taking results in, where a box's
    // own event loop must not run.
    QTimer::singleShot(0, this, [this] {
        _prompts.warning(this, QStringLiteral("Không lưu được danh sách bài"),
                         QStringLiteral("Không ghi được danh sách bài vào:\n") + history_path +
                             QStringLiteral("\n\nDanh sách vẫn còn trong cửa sổ này, nhưng sẽ mất khi thoát nếu "
                                            "chỗ lưu này vẫn không ghi được (ổ đĩa đầy, không có quyền ghi, "
                                            "hoặc tên file đang bị một thư mục chiếm)."));
    });
}

void DeckView::_schedule_history_save(int delay_ms)
{
    _saved_list->schedule(delay_ms);
}

void DeckView::_history_save_ended(bool ok)
{
    if (ok) ++_history_saves;
    _writes->list_save_ended(ok);
}

QStringList DeckView::_held_rename_keys() const
{
    QStringList keys;
    for (const QString& key : std::as_const(_pending_file_changes))
        if (const models::TrackResult* record = results.find(key);
            record && track_writes::TrackWrites::holds_rename(*record) && !active_workers.contains(key))
            keys << key;
    return keys;
}

void DeckView::_resume_held_renames()
{
    if (!_writes->renames_may_go()) return;
    // A batch that waits for its writes holds its records as it knows them (a close writes the
    // held renames of its tracks itself): after it.
    if (_writes->hold_while_waiting([this] { _resume_held_renames(); })) return;
    const QStringList keys = _held_rename_keys();
    for (const QString& key : keys) {
        models::TrackResult record = *results.find(key);
        AutoFixPlan plan = _plan_auto_fix(record, record);
        // The tags were written when the rename was held; only a failed write is tried again.
        if (!qs(record.error).startsWith(QStringLiteral("Tag: "))) plan.write_tags = [](models::TrackResult&) {};
        // Out of the set until the outcome is in, as a fix after an analysis is: a close meanwhile
        // must not write the track a second time.
        _pending_file_changes.remove(key);
        _writes->write_auto_fix(plan, record,
                                [this, key](const models::TrackResult& written, const AutoFixOutcome& outcome) {
                                    _held_rename_written(key, written, outcome);
                                });
    }
}

void DeckView::_held_rename_written(const QString& key, const models::TrackResult& written,
                                    const AutoFixOutcome& outcome)
{
    const models::TrackResult* listed = results.find(key);
    if (!listed) {
        _schedule_history_save();  // removed from the list meanwhile
        return;
    }
    // The record as it is now, with the new name and the fix's outcome.
    models::TrackResult record = *listed;
    record.path = written.path;
    record.auto_rename = written.auto_rename;
    record.status = written.status;
    record.error = written.error;
    QString now = key;
    if (qs(record.path) != key && _replace_result_key(key, record)) {
        now = qs(record.path);
    } else {
        record.path = listed->path;  // a key listed meanwhile under the new name keeps it
        results.insert(key, record);
        _save_history_change(key, key);
        _render_row_of(key, record);
    }
    const models::TrackResult& stored = *results.find(now);
    if (outcome.entries.isEmpty())
        _clear_pending_file_change(stored, key);
    else
        _mark_pending_file_change(stored);
    if (!quality_cache_is_current(stored.quality, stored.path)) _schedule_quality_scan(stored);
    _save_history_after_job();
    if (_first_selected_key() == now) show_selected_details();
}

// ======================================================================================
// Path keys and the pending-change set
// ======================================================================================

bool DeckView::_replace_result_key(const QString& old_key, const models::TrackResult& result)
{
    const QString new_key = qs(result.path);
    if (new_key != old_key && results.contains(new_key)) return false;
    const bool was_pending = _pending_file_changes.contains(old_key);
    const int row = row_by_path.take(old_key);
    results.erase(old_key);
    results.insert(new_key, result);
    row_by_path.insert(new_key, row);
    if (was_pending) {
        _pending_file_changes.remove(old_key);
        _pending_file_changes.insert(new_key);
    }
    // The card and the now-playing line name the file by its new name (the render below
    // draws the card).
    if (_details_key == old_key) _details_key = new_key;
    if (new_key != old_key && _now_playing_names(old_key)) _set_now_playing(new_key);
    _render_row(row, *results.find(new_key));
    // The move is on disk once its journal line is; the whole list follows on the timer, so a
    // batch of renames writes the list once, not once per file.
    _save_history_change(old_key, new_key);
    _schedule_history_save();
    return true;
}

void DeckView::_mark_pending_file_change(const models::TrackResult& result)
{
    _pending_file_changes.insert(qs(result.path));
}

void DeckView::_clear_pending_file_change(const models::TrackResult& result, const QString& old_key)
{
    if (!old_key.isEmpty()) _pending_file_changes.remove(old_key);
    _pending_file_changes.remove(qs(result.path));
}

std::vector<models::TrackResult> DeckView::_pending_results() const
{
    std::vector<models::TrackResult> pending;
    for (const auto& entry : results.entries())
        if (_pending_file_changes.contains(entry.first)) pending.push_back(entry.second);
    return pending;
}

// ======================================================================================
// Missing files, relocation, relinking
// ======================================================================================

bool DeckView::_mark_missing(const QString& key, bool draw)
{
    const models::TrackResult* listed = std::as_const(results).find(key);
    if (!listed) return false;
    const std::string status = "Không tìm thấy file";
    std::string error = "File không còn ở vị trí cũ: " + listed->path;
    if (listed->status == status && listed->error == error) {
        // Marked before and its row drawn so: a moved library is looked at again at every
        // start of an analysis, and drawing its thousands of rows again took that turn past
        // 100 ms. A row drawn as present since (the file was back for a while) is drawn again.
        const auto row = row_by_path.constFind(key);
        if (row == row_by_path.constEnd()) return false;
        const QTableWidgetItem* item = table->item(*row, TRACK_COLUMN_INDEX);
        if (item && item->text() == shown_file_name(display_file_name(listed->path), false)) return false;
    }
    models::TrackResult* record = results.find(key);
    record->status = status;
    record->error = std::move(error);
    if (!draw) return true;
    _render_row_of(key, *record);
    return false;
}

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
    const qsizetype count = std::min(_rows_to_draw.size(), ROWS_DRAWN_PER_TURN);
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

std::vector<models::TrackResult> DeckView::_resolve_missing_selection(const std::vector<models::TrackResult>& selected,
                                                                      const QString& action_label)
{
    QStringList missing;
    for (const auto& record : selected)
        if (!is_existing_regular_file(record.path)) missing << qs(record.path);
    if (missing.isEmpty()) return selected;
    for (const QString& key : missing) _mark_missing(key);

    // Fresh copies by key: the box below can change records.
    const auto current = [this](const std::vector<QString>& keys) {
        std::vector<models::TrackResult> list;
        for (const QString& key : keys)
            if (const models::TrackResult* r = results.find(key)) list.push_back(*r);
        return list;
    };
    std::vector<QString> keys;
    for (const auto& record : selected) keys.push_back(qs(record.path));
    if (missing.size() == 1) {
        QString relocated;
        if (_offer_relocate(missing.front(), &relocated) && is_existing_regular_file(ss(relocated))) {
            std::replace(keys.begin(), keys.end(), missing.front(), relocated);
            return current(keys);
        }
    }
    std::vector<QString> available;
    for (const QString& key : keys)
        if (results.contains(key) && is_existing_regular_file(ss(key))) available.push_back(key);
    if (available.empty()) {
        status_label->setText(action_label + QStringLiteral(": không có file còn tồn tại"));
        return {};
    }
    _prompts.information(this, action_label,
                         QStringLiteral("Đã bỏ qua ") + QString::number(missing.size()) +
                             QStringLiteral(" file không còn ở vị trí cũ. Bạn có thể chọn từng file để Tìm lại file…"));
    return current(available);
}

bool DeckView::_offer_relocate(const QString& key, QString* relocated_key)
{
    if (!_import_dialogs.relocate_choice) _import_dialogs = default_import_dialogs();
    if (relocated_key) *relocated_key = key;
    const int choice = _import_dialogs.relocate_choice(this, key);
    if (choice == 0) return _relocate_selected_missing_file(relocated_key);
    if (choice != 1) return false;
    const QHash<QString, QString> relinked = _relink_selected_missing_files();
    const QString now = relinked.value(key, key);
    if (relocated_key) *relocated_key = now;
    return results.contains(now) && is_existing_regular_file(ss(now));
}

bool DeckView::_relocate_selected_missing_file(QString* relocated_key)
{
    if (!_import_dialogs.open_file) _import_dialogs = default_import_dialogs();
    QStringList missing;
    for (const auto& record : _selected_results())
        if (!is_existing_regular_file(record.path)) missing << qs(record.path);
    if (missing.size() != 1) {
        _prompts.information(this, QStringLiteral("Tìm lại file"),
                             QStringLiteral("Hãy chọn đúng một track đang mất file."));
        return false;
    }
    const QString old_key = missing.front();
    const QString chosen =
        _import_dialogs.open_file(this, QStringLiteral("Chọn file mới cho track"), music_folder(), AUDIO_FILTER);
    if (chosen.isEmpty()) return false;
    const QString target = QFileInfo(chosen).canonicalFilePath();
    if (target.isEmpty() || !QFileInfo(target).isFile()) {
        _prompts.warning(this, QStringLiteral("File không hợp lệ"), QStringLiteral("File đã chọn không còn tồn tại."));
        return false;
    }
    const models::TrackResult* listed = results.find(old_key);
    if (!listed) return false;
    const double confidence = _relink_confidence(*listed, target);
    if (confidence < RELINK_MIN_SCORE) {
        const QString text = QStringLiteral("Tên hoặc thời lượng không giống file cũ (confidence ") +
                             QString::number(std::lround(confidence * 100.0)) +
                             QStringLiteral("%).\nBạn vẫn muốn thay đường dẫn thủ công không?");
        if (_import_dialogs.question(this, QStringLiteral("File có vẻ không khớp"), text,
                                     QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
            return false;
    }
    // Taken afresh after the box; a file that already belongs to another listed track is refused.
    listed = results.find(old_key);
    if (!listed) return false;
    if (target != old_key && results.contains(target)) {
        _prompts.warning(this, QStringLiteral("Tìm lại file"),
                         QStringLiteral("File đã chọn đang thuộc một track khác trong danh sách:\n") + target);
        return false;
    }
    if (!_replace_result_key(old_key, relinked_record(*listed, target))) return false;
    // Re-keying drew the row; a started scan draws it again with its pending mark.
    _schedule_quality_scan(*results.find(target));
    _save_history();
    status_label->setText(QStringLiteral("Đã tìm lại: ") + file_name_of(target));
    if (relocated_key) *relocated_key = target;
    return true;
}

void DeckView::open_old_selected_folder()
{
    const auto selected = _selected_results();
    if (selected.empty()) return;
    const QString folder = QFileInfo(qs(selected.front().path)).absolutePath();
    if (!QFileInfo(folder).isDir()) {
        _prompts.information(this, QStringLiteral("Thư mục cũ không còn"),
                             QStringLiteral("Không còn thư mục:\n") + folder);
        return;
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

double DeckView::_relink_confidence(const models::TrackResult& result, const QString& candidate) const
{
    const double name = relink_name_score(qs(result.path), candidate);
    std::optional<double> candidate_duration;
    if (result.duration) candidate_duration = metadata::read_audio_duration(ss(candidate));
    return relink_combined_score(name, relink_duration_score(result.duration, candidate_duration));
}

QHash<QString, QString> DeckView::_relink_selected_missing_files()
{
    if (!_import_dialogs.choose_folder) _import_dialogs = default_import_dialogs();
    QHash<QString, QString> relinked;
    std::vector<RelinkMissing> missing;
    for (const auto& record : _selected_results())
        if (!is_existing_regular_file(record.path))
            missing.push_back({qs(record.path), qs(record.path), record.duration});
    if (missing.empty()) {
        _prompts.information(this, QStringLiteral("Tìm lại file"),
                             QStringLiteral("Các file đang chọn vẫn tồn tại ở vị trí cũ."));
        return relinked;
    }
    QString start = music_folder();
    for (const auto& m : missing)
        if (const QString parent = QFileInfo(m.path).absolutePath(); QFileInfo(parent).isDir()) {
            start = parent;
            break;
        }
    const QString folder =
        _import_dialogs.choose_folder(this, QStringLiteral("Chọn thư mục để tìm lại file nhạc"), start);
    if (folder.isEmpty()) return relinked;
    const QString total = QString::number(missing.size());
    status_label->setText(QStringLiteral("Đang tìm lại ") + total + QStringLiteral(" file…"));

    const QStringList candidates = _expand_paths({folder});
    QSet<QString> missing_keys;
    for (const auto& m : missing) missing_keys.insert(m.key);
    QStringList live;
    for (const auto& entry : results.entries())
        if (!missing_keys.contains(entry.first) && is_existing_regular_file(entry.second.path)) {
            const QString canonical = QFileInfo(entry.first).canonicalFilePath();
            live << (canonical.isEmpty() ? entry.first : canonical);
        }
    const auto read_duration = [](const QString& path) { return metadata::read_audio_duration(ss(path)); };
    QHash<QString, QString> matches;
    for (const auto& [key, file] : find_relink_matches(missing, candidates, live, read_duration))
        matches.insert(key, file);

    std::vector<std::pair<QString, QString>> repaired;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        status_label->setText(QStringLiteral("Đang ghép file ") + QString::number(i + 1) + QStringLiteral("/") + total +
                              QStringLiteral("…"));
        QApplication::processEvents();
        const QString old_key = missing[i].key;
        if (!matches.contains(old_key)) continue;
        const QString target = QFileInfo(matches.value(old_key)).absoluteFilePath();
        // Events ran above: the track may have left the list, been found, or its file may
        // have been taken by another track since the matching.
        const auto still_open = [&] {
            const models::TrackResult* r = results.find(old_key);
            return r && !is_existing_regular_file(r->path) && (target == old_key || !results.contains(target));
        };
        if (!still_open()) continue;
        const double confidence = _relink_confidence(*results.find(old_key), target);
        if (confidence < RELINK_MIN_SCORE) continue;
        if (confidence < RELINK_CONFIRM_BELOW) {
            const QString text = QStringLiteral("Ứng viên cho ") + file_name_of(old_key) + QStringLiteral(":\n") +
                                 file_name_of(target) + QStringLiteral("\nConfidence: ") +
                                 QString::number(std::lround(confidence * 100.0)) +
                                 QStringLiteral("%\n\nGắn file này vào track?");
            if (_import_dialogs.question(this, QStringLiteral("Xác nhận file tìm thấy"), text,
                                         QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
                continue;
            if (!still_open()) continue;
        }
        if (!_replace_result_key(old_key, relinked_record(*results.find(old_key), target))) continue;
        relinked.insert(old_key, target);
        repaired.emplace_back(file_name_of(old_key), file_name_of(target));
    }
    int unresolved = 0;
    for (const auto& m : missing) {
        const QString now = relinked.value(m.key, m.key);
        if (!results.contains(now) || !is_existing_regular_file(ss(now))) ++unresolved;
    }
    _save_history();
    status_label->setText(QStringLiteral("Đã tìm lại ") + QString::number(repaired.size()) + QStringLiteral("/") +
                          total + QStringLiteral(" file"));
    _prompts.information(this, QStringLiteral("Kết quả tìm lại file"), relink_result_text(repaired, unresolved));
    return relinked;
}

// ======================================================================================
// Header links, rename notice, promotion, update entries
// ======================================================================================

void DeckView::open_support()
{
    QDesktopServices::openUrl(QUrl(_support_url()));
}

void DeckView::open_website()
{
    QDesktopServices::openUrl(QUrl(_website_url()));
}

bool DeckView::_check_for_updates_interactively()
{
    auto context = std::static_pointer_cast<launch_gate::SecurityContext>(startup_services.security_context);
    if (!context) return false;
    try {
        return launch_gate::check_for_updates_interactively(*context, this);
    } catch (const std::exception& error) {
        launch_gate::show_update_check_failure(this, error.what());
    } catch (...) {
        launch_gate::show_update_check_failure(this, "unknown error");
    }
    return false;
}

void DeckView::_run_security_dialog()
{
    auto context = std::static_pointer_cast<launch_gate::SecurityContext>(startup_services.security_context);
    if (!context) return;
    launch_gate::SecurityDialog dialog(*context, this);
    dialog.exec();
}

void DeckView::show_security_dialog()
{
    if (!startup_services.security_context) {
        _prompts.information(this, QStringLiteral("Phiên bản & cập nhật"),
                             QStringLiteral("Cửa sổ cập nhật chỉ có trong bản phát hành đã qua bước kiểm tra khởi "
                                            "động."));
        return;
    }
    _run_security_dialog();
}

void DeckView::check_for_updates_from_tray()
{
    if (!startup_services.security_context) {
        _prompts.information(this, QStringLiteral("ZEL•VAR — Cập nhật"),
                             QStringLiteral("Chưa có thông tin cập nhật trong phiên chạy phát triển này."));
        return;
    }
    if (_check_for_updates_interactively()) QApplication::quit();
}

void DeckView::_show_brand_migration_notice()
{
    if (setting_enabled(_setting(branding::MIGRATION_NOTICE_SETTING), false)) return;
    _set_setting(branding::MIGRATION_NOTICE_SETTING, true);
    settings->sync();
    _prompts.information(this, qs(branding::MIGRATION_NOTICE_TITLE), qs(branding::MIGRATION_NOTICE_BODY));
}

void DeckView::_start_promotion_fetch()
{
    if (_promotion_started) return;
    // A release run (one with a start-up context) fetches through the update area's promotion
    // service; a service that cannot be made means no banner.
    if (!_promotion_fetch && startup_services.security_context) {
        try {
            _promotion_fetch = promotion::default_promotion_fetch();
        } catch (...) {
            return;
        }
    }
    if (!_promotion_fetch) return;
    worker::PromotionWorker* job = nullptr;
    try {
        job = new worker::PromotionWorker(_promotion_fetch);
    } catch (const errors::Error&) {
        return;
    }
    _promotion_started = true;
    _promotion_worker = job->signal_holder();
    connect(job->signal_holder(), &worker::PromotionSignals::finished, this, &DeckView::_apply_promotion);
    connect(job->signal_holder(), &worker::PromotionSignals::failed, this, &DeckView::_promotion_fetch_failed);
    promotion_thread_pool->start(job);
}

void DeckView::_apply_promotion(const QVariant& promotion)
{
    // The job hands over the update area's promotion record; a map with the same four fields
    // is taken too. Everything shown is plain text: the texts come from the network.
    QVariantMap fields = promotion.toMap();
    if (promotion.canConvert<promotion::Promotion>()) {
        const auto record = promotion.value<promotion::Promotion>();
        fields = {{QStringLiteral("title"), QString::fromStdString(record.title)},
                  {QStringLiteral("message"), QString::fromStdString(record.message)},
                  {QStringLiteral("button_text"), QString::fromStdString(record.button_text)},
                  {QStringLiteral("url"), QString::fromStdString(record.url)}};
    }
    if (fields.isEmpty()) {
        _active_promotion = QVariant();
        promotion_banner->setMaximumHeight(0);
        promotion_banner->hide();
        return;
    }
    _active_promotion = fields;
    promotion_banner->setMaximumHeight(QWIDGETSIZE_MAX);
    promotion_title->setText(fields.value(QStringLiteral("title")).toString());
    _promotion_message_full = fields.value(QStringLiteral("message")).toString();
    // Tooltips take text that looks like markup as markup: these are given as markup made
    // from the plain text, so they show exactly that text.
    promotion_message->setToolTip(Qt::convertFromPlainText(_promotion_message_full, Qt::WhiteSpaceNormal));
    promotion_open_button->setText(fields.value(QStringLiteral("button_text")).toString());
    promotion_open_button->setToolTip(Qt::convertFromPlainText(
        QStringLiteral("Mở ưu đãi trên website: ") + fields.value(QStringLiteral("url")).toString(),
        Qt::WhiteSpaceNormal));
    promotion_banner->show();
    _elide_promotion_message();
}

void DeckView::_elide_promotion_message()
{
    if (!promotion_message) return;
    const int width = promotion_message->width();
    promotion_message->setText(
        width > 1 ? promotion_message->fontMetrics().elidedText(_promotion_message_full, Qt::ElideRight, width)
                  : _promotion_message_full);
}

void DeckView::_promotion_fetch_failed(const QString& /*detail*/)
{
    promotion_banner->setMaximumHeight(0);
    promotion_banner->hide();
}

void DeckView::open_promotion()
{
    const QVariantMap fields = _active_promotion.toMap();
    if (fields.isEmpty()) return;
    // Only the official web hosts are opened; the address comes from the network.
    QStringList trusted{QUrl(_website_url()).host()};
    for (const std::string& host : promotion::TRUSTED_EXTERNAL_HOSTS()) trusted << QString::fromStdString(host);
    const auto url = validated_promotion_url(fields.value(QStringLiteral("url")).toString(), trusted);
    if (!url) return;
    QDesktopServices::openUrl(QUrl(*url));
}

// ======================================================================================
// Closing
// ======================================================================================

void DeckView::_wait_for_writes_before_close()
{
    if (_writes->writer().in_flight() == 0) return;
    status_label->setText(QStringLiteral("Đang ghi nốt ") + QString::number(_writes->writer().in_flight()) +
                          QStringLiteral(" file trước khi đóng…"));
    _writes->wait_idle();
}

void DeckView::_show_input_held(bool held)
{
    if (!_frame) return;
    if (held) {
        QWidget* focused = QApplication::focusWidget();
        _focus_before_input_hold = focused && _frame->isAncestorOf(focused) ? focused : nullptr;
        _frame->setEnabled(false);
        return;
    }
    _frame->setEnabled(true);
    // Only when the focus has not gone to another window meanwhile (a dialog the batch opened).
    const QWidget* focused = QApplication::focusWidget();
    if (_focus_before_input_hold && (!focused || focused->window() == this))
        _focus_before_input_hold->setFocus(Qt::OtherFocusReason);
    _focus_before_input_hold = nullptr;
}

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
    _history_save_timer->stop();
    _wait_for_quality_scans();
    const auto pending = _pending_results();
    if (!pending.empty()) {
        QStringList names;
        for (const auto& record : pending) names << display_file_name(record.path);
        const auto answer =
            _import_dialogs.question(this, QStringLiteral("Còn thay đổi chưa lưu"), close_question_text(names),
                                     QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes);
        if (answer != QMessageBox::Yes && answer != QMessageBox::No) {
            event->ignore();
            return;
        }
        if (answer == QMessageBox::Yes) {
            _wait_for_writes_before_close();
            // Renames held while the list or its journal could not be written: a save and a
            // journal line now tell whether the writes below may make them.
            if (!_writes->renames_may_go()) {
                _save_history();
                _saved_list->wait();
                _writes->try_lifting_rename_pause(false);
            }
            // The question ran events: take the pending tracks as they are now.
            QStringList keys;
            for (const auto& record : _pending_results()) keys << qs(record.path);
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
    _wait_for_writes_before_close();
    _save_history();
    _saved_list->wait();
    _save_window_state();
    _close_accepted = true;
    // Queued jobs will not be needed; running ones get a bounded time, and what they report
    // in it is taken in and saved at once (_close_accepted).
    for (QThreadPool* pool : {thread_pool, quality_thread_pool, promotion_thread_pool}) pool->clear();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CLOSE_JOB_WAIT_MS);
    for (QThreadPool* pool : {thread_pool, quality_thread_pool, promotion_thread_pool}) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pool->waitForDone(static_cast<int>(std::max<long long>(0, left.count())));
    }
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    QMainWindow::closeEvent(event);
}

}  // namespace deck_view
