// The import side of the window offscreen, with generated tracks and the real engine: adding a
// folder, the analysis queue, the automatic fix, the saved list and its restore, relinking,
// damaged history files and closing with unwritten changes.

#include <utime.h>

#include <QCheckBox>
#include <QFile>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTableWidget>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <thread>

#include "base/errors.h"
#include "import_fixture.h"
#include "records/history.h"
#include "tags/metadata.h"
#include "widgets/widgets.h"
#include "window/deck_view_import_rules.h"

namespace {

using import_test::ImportTest;
using import_test::wait_until;
using import_test::write_track;

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

void select_keys(deck_view::DeckView& view, const QStringList& keys)
{
    view.table->clearSelection();
    for (const QString& key : keys) {
        const int row = view.row_by_path.value(key, -1);
        ASSERT_GE(row, 0) << key.toStdString();
        view.table->selectionModel()->select(view.table->model()->index(row, 0),
                                             QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
}

QStringList keys_of(const deck_view::DeckView& view)
{
    QStringList keys;
    for (const auto& entry : view.results.entries()) keys << entry.first;
    return keys;
}

TEST_F(ImportTest, AddedFolderIsAnalysedFixedRenamedAndSaved)
{
    ASSERT_TRUE(write_track(music() + "/b.wav", 3.0, 1));
    ASSERT_TRUE(write_track(music() + "/sub/a.wav", 3.0, 2));
    QFile(music() + "/notes.txt").open(QIODevice::WriteOnly);
    auto view = open_window();
    view->lower_ui.auto_fix_check->setChecked(true);

    view->add_paths({music()});
    EXPECT_EQ(view->status_label->text(), "Đã thêm 2 bài · Tổng 2");
    EXPECT_EQ(view->_quality_scans->quality_workers.size(), 2);  // scans start with the rows
    ASSERT_TRUE(settle(*view)) << view->status_label->text().toStdString();
    ASSERT_TRUE(wait_until([&] { return view->status_label->text().startsWith("Hoàn tất"); }));

    EXPECT_EQ(view->status_label->text(), "Hoàn tất · 2 bài đã phân tích");
    EXPECT_EQ(view->_analysis_queue->queue_total, 2);
    EXPECT_EQ(view->progress->value(), 2);
    EXPECT_TRUE(view->_pending_file_changes.isEmpty());
    for (const auto& [key, record] : view->results.entries()) {
        SCOPED_TRACE(key.toStdString());
        EXPECT_TRUE(record.analyzed());
        EXPECT_EQ(record.status, "Đã tự sửa tag + tên file");
        // Named by the first pattern from its first stem, tags readable from the new file.
        const QString expected = qs(metadata::build_renamed_path(
            record, std::string(metadata::PATTERNS[0].first), false,
            QFileInfo(qs(*record.original_path)).completeBaseName().toStdString(), "camelot", "letter"));
        EXPECT_EQ(key, expected);
        EXPECT_TRUE(QFileInfo(key).isFile());
        EXPECT_FALSE(QFileInfo(qs(*record.original_path)).exists());
        EXPECT_EQ(view->table->item(view->row_by_path.value(key), 2)->text(), "100%");
        const auto tags = metadata::read_existing_analysis(record.path);
        ASSERT_TRUE(tags.bpm.has_value());
        EXPECT_NEAR(*tags.bpm, *record.bpm, 1.0);
        EXPECT_NE(record.quality.state, "pending");
    }
    // The saved list holds both analysed records under their new names.
    const auto saved = history::load_history(history_file().toStdString());
    ASSERT_EQ(saved.size(), 2u);
    for (const auto& record : saved) {
        EXPECT_TRUE(record.analyzed());
        EXPECT_TRUE(view->results.contains(qs(record.path)));
    }

    // Adding the same folder again adds nothing and starts nothing.
    const int saves = view->_list_saving->history_saves;
    view->add_paths({music()});
    EXPECT_EQ(view->status_label->text(), "Đã thêm 0 bài · Tổng 2");
    EXPECT_EQ(view->_list_saving->history_saves, saves);
}

TEST_F(ImportTest, AddedRowsAreDrawnInSortOrderFilteredAndMarkedPending)
{
    for (const char* name : {"a.wav", "b.wav", "c.wav", "d.wav"}) ASSERT_TRUE(write_track(music() + "/" + name, 1.0));
    const auto key = [&](const char* name) { return QFileInfo(music() + "/" + name).canonicalFilePath(); };
    auto view = open_window();
    view->actions_ui.auto_analyze_check->setChecked(false);
    view->add_paths({key("b.wav")});
    ASSERT_TRUE(settle(*view));
    view->results.find(key("b.wav"))->added_at = 0.0;  // older than the batch below
    select_keys(*view, {key("b.wav")});
    view->_table_columns->_table_sort_column = deck_view::TRACK_COLUMN_INDEX;
    view->_table_columns->_table_sort_descending = true;
    view->search_ui.search_input->setText("c.wav");

    view->add_paths({music()});
    EXPECT_EQ(view->status_label->text(), "Đã thêm 3 bài · Tổng 4");
    EXPECT_EQ(view->search_ui.search_count_label->text(), "1 / 4 bài");
    const QStringList order{key("d.wav"), key("c.wav"), key("a.wav"), key("b.wav")};
    ASSERT_EQ(view->table->rowCount(), order.size());
    for (int row = 0; row < order.size(); ++row) {
        SCOPED_TRACE(order[row].toStdString());
        EXPECT_EQ(view->_row_key(row), order[row]);
        EXPECT_EQ(view->row_by_path.value(order[row], -1), row);
        EXPECT_EQ(view->table->isRowHidden(row), order[row] != key("c.wav"));
        // The new rows show their scan as started; the settled one keeps its result.
        EXPECT_EQ(view->table->item(row, 9)->text() == "…", order[row] != key("b.wav"));
        EXPECT_EQ(view->table->item(row, deck_view::TRACK_COLUMN_INDEX)->text(), QFileInfo(order[row]).fileName());
    }
    ASSERT_EQ(view->table->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(view->table->selectionModel()->selectedRows().front().row(), 3);

    // Nothing new: no sort, but the table is filtered by the current query again.
    const int saves = view->_list_saving->history_saves;
    {
        const QSignalBlocker quiet(view->search_ui.search_input);
        view->search_ui.search_input->setText("a.wav");
    }
    view->add_paths({music()});
    EXPECT_EQ(view->status_label->text(), "Đã thêm 0 bài · Tổng 4");
    EXPECT_EQ(view->search_ui.search_count_label->text(), "1 / 4 bài");
    for (int row = 0; row < order.size(); ++row) EXPECT_EQ(view->table->isRowHidden(row), order[row] != key("a.wav"));
    EXPECT_EQ(view->_row_key(0), key("d.wav"));
    EXPECT_EQ(view->_list_saving->history_saves, saves);
    ASSERT_TRUE(settle(*view));
}

TEST_F(ImportTest, SavingChangedValuesDoesNotGrowTheAutomaticName)
{
    ASSERT_TRUE(write_track(music() + "/Song.wav", 3.0));
    auto view = open_window();
    view->lower_ui.auto_fix_check->setChecked(true);
    view->add_paths({music()});
    ASSERT_TRUE(settle(*view));
    ASSERT_TRUE(wait_until([&] { return view->_analysis_queue->active_workers.isEmpty() && view->results.size() == 1; }));
    const QString fixed = keys_of(*view).front();
    ASSERT_NE(QFileInfo(fixed).completeBaseName(), "Song");

    // A hand edit of the tempo after the automatic rename, then "save changes".
    models::TrackResult* record = view->results.find(fixed);
    record->bpm = 97.0;
    view->_pending_file_changes._mark_pending_file_change(*record);
    const auto [saved, errors] = view->_save_changes_for_results({fixed});
    EXPECT_EQ(saved, 1);
    EXPECT_TRUE(errors.isEmpty()) << errors.join("|").toStdString();
    const QString renamed = keys_of(*view).front();
    EXPECT_TRUE(QFileInfo(renamed).completeBaseName().startsWith("Song - "));
    EXPECT_TRUE(QFileInfo(renamed).completeBaseName().endsWith(" - 97"));
    EXPECT_EQ(QFileInfo(renamed).completeBaseName().count(" - "), 2) << renamed.toStdString();
    EXPECT_TRUE(view->_pending_file_changes.isEmpty());
}

TEST_F(ImportTest, RestoreKeepsCurrentQualityFactsAndRescansChangedFiles)
{
    ASSERT_TRUE(write_track(music() + "/a.wav", 1.5));
    ASSERT_TRUE(write_track(music() + "/b.wav", 1.5, 3));
    ASSERT_TRUE(write_track(music() + "/gone.wav", 1.5, 4));
    {
        auto view = open_window();
        view->actions_ui.auto_analyze_check->setChecked(false);
        view->add_paths({music()});
        EXPECT_TRUE(view->_analysis_queue->active_workers.isEmpty());
        ASSERT_TRUE(settle(*view));
        ASSERT_TRUE(view->close());
    }
    QFile::remove(music() + "/gone.wav");
    // b.wav is touched one second later: same size, other modification time.
    struct utimbuf times {};
    times.actime = times.modtime = QFileInfo(music() + "/b.wav").lastModified().toSecsSinceEpoch() + 1;
    ASSERT_EQ(utime((music() + "/b.wav").toUtf8().constData(), &times), 0);

    auto view = open_window();
    EXPECT_EQ(view->results.size(), 3u);
    EXPECT_EQ(view->status_label->text(),
              "Đã khôi phục lịch sử · 3 bài · 2 bài cần phân tích · 1 file không còn ở vị trí cũ");
    const QString a = QFileInfo(music() + "/a.wav").canonicalFilePath();
    const QString b = QFileInfo(music() + "/b.wav").canonicalFilePath();
    EXPECT_FALSE(view->_quality_scans->quality_workers.contains(a));
    EXPECT_TRUE(view->_quality_scans->quality_workers.contains(b));
    EXPECT_EQ(view->_quality_scans->quality_workers.size(), 1);
    EXPECT_NE(view->results.find(a)->quality.state, "pending");
    EXPECT_TRUE(view->_analysis_queue->active_workers.isEmpty());  // restoring starts no analysis
    ASSERT_TRUE(settle(*view));
}

// After a restart the status line tells the tracks whose analysis failed from those waiting
// for one, as the table does ("Lỗi", not "—"); a track whose file is gone is counted as gone.
TEST_F(ImportTest, RestoreCountsFailedTracksApartFromWaitingOnes)
{
    const auto track = [&](const char* name, const char* status, const char* error, bool analysed) {
        const QString path = music() + "/" + name;
        models::TrackResult record{.path = path.toStdString(), .original_path = path.toStdString()};
        record.status = status;
        record.error = error;
        if (analysed) {
            record.bpm = 124.0;
            record.camelot = "8A";
            record.musical_key = "A Minor";
            record.energy = 6;
        }
        return record;
    };
    const std::vector<models::TrackResult> saved = {
        track("waiting.wav", "Chờ phân tích", "", false),
        track("failed-1.wav", "Lỗi", "Không đọc được file âm thanh", false),
        track("failed-2.wav", "Lỗi", "Không đọc được file âm thanh", false),
        track("analysed.wav", "Đã phân tích", "", true),
        track("reanalysis-failed.wav", "Lỗi phân tích lại", "Không đọc được file âm thanh", true),
        track("gone.wav", "Lỗi", "Không đọc được file âm thanh", false),
    };
    for (const auto& record : saved)
        if (record.path.find("gone") == std::string::npos)
            ASSERT_TRUE(write_track(QString::fromStdString(record.path), 0.5));
    history::save_history(history_file().toStdString(), saved);

    auto view = open_window();
    EXPECT_EQ(view->status_label->text(),
              "Đã khôi phục lịch sử · 6 bài · 1 bài cần phân tích · 2 bài lỗi · 1 file không còn ở vị trí cũ");
    ASSERT_TRUE(settle(*view));
}

TEST_F(ImportTest, MovedFileIsRelinkedAndRelocationNeverTakesAListedTrack)
{
    ASSERT_TRUE(write_track(music() + "/Night Drive.wav", 1.5));
    ASSERT_TRUE(write_track(music() + "/Other.wav", 1.5, 5));
    auto view = open_window();
    view->actions_ui.auto_analyze_check->setChecked(false);
    view->add_paths({music()});
    ASSERT_TRUE(settle(*view));
    const QString old_key = QFileInfo(music() + "/Night Drive.wav").canonicalFilePath();
    const QString other = QFileInfo(music() + "/Other.wav").canonicalFilePath();
    QDir().mkpath(work.path() + "/moved");
    ASSERT_TRUE(QFile::rename(old_key, work.path() + "/moved/Night Drive.wav"));

    // By hand onto the file of another listed track: refused with a message, nothing changes.
    select_keys(*view, {old_key});
    picked_file = other;
    relocate_choice = 0;
    EXPECT_FALSE(view->_relinking->_offer_relocate(old_key));
    ASSERT_FALSE(warnings.isEmpty());
    EXPECT_TRUE(warnings.back().second.contains(other));
    EXPECT_TRUE(view->results.contains(old_key));
    EXPECT_TRUE(view->results.contains(other));

    // The automatic search finds it by name.
    picked_folder = work.path() + "/moved";
    relocate_choice = 1;
    QString relocated;
    EXPECT_TRUE(view->_relinking->_offer_relocate(old_key, &relocated));
    const QString new_key = QFileInfo(work.path() + "/moved/Night Drive.wav").canonicalFilePath();
    EXPECT_EQ(relocated, new_key);
    ASSERT_TRUE(view->results.contains(new_key));
    EXPECT_FALSE(view->results.contains(old_key));
    EXPECT_EQ(view->results.find(new_key)->status, "Chờ phân tích");
    EXPECT_EQ(view->results.find(new_key)->original_path, new_key.toStdString());
    EXPECT_EQ(view->status_label->text(), "Đã tìm lại 1/1 file");
    EXPECT_EQ(infos.back().first, "Kết quả tìm lại file");
    EXPECT_EQ(infos.back().second, "✓ Night Drive.wav  →  Night Drive.wav");
    const auto saved = history::load_history(history_file().toStdString());
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_TRUE(saved[0].path == new_key.toStdString() || saved[1].path == new_key.toStdString());
}

TEST_F(ImportTest, DamagedHistoryFilesKeepWhatCanBeReadAndAreSetAside)
{
    ASSERT_TRUE(write_track(music() + "/a.wav", 1.5));
    const std::string a = QFileInfo(music() + "/a.wav").canonicalFilePath().toStdString();
    history::save_history(history_file().toStdString(), {models::TrackResult{.path = a, .original_path = a},
                                                         models::TrackResult{.path = "/gone/b.wav"}});
    QFile file(history_file());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray good = file.readAll();
    file.close();
    const struct {
        const char* label;
        QByteArray content;
        std::size_t restored;
    } cases[] = {
        {"truncated after the first record", good.left(good.indexOf("\n", good.indexOf("{\"p\":")) + 1), 1},
        {"second record damaged", QByteArray(good).replace("\"/gone/b.wav\"", "\"/gone/b.wav\" oops"), 1},
        {"line break between the records damaged", QByteArray(good).replace(",\n{\"p\":\"/gone", ",\x02{\"p\":\"/gone"),
         2},
        {"not JSON at all", QByteArray("\x00\x01garbage", 9), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        QDir(QFileInfo(history_file()).path()).removeRecursively();
        QDir().mkpath(QFileInfo(history_file()).path());
        QFile damaged(history_file());
        ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
        damaged.write(c.content);
        damaged.close();
        warnings.clear();
        auto view = open_window();
        EXPECT_EQ(view->results.size(), c.restored);
        // Told once, from the event loop, that the list could not be read completely.
        ASSERT_TRUE(wait_until([&] { return !warnings.isEmpty(); }, 5000));
        QCoreApplication::processEvents();
        ASSERT_EQ(warnings.size(), 1);
        EXPECT_EQ(warnings.front().first, "Danh sách bài chưa đọc được trọn vẹn");
        EXPECT_TRUE(warnings.front().second.contains("Đã khôi phục được " + QString::number(c.restored)));
        view->_save_history();  // the first save sets the damaged file aside
        const QStringList aside = QDir(QFileInfo(history_file()).path())
                                      .entryList({QFileInfo(history_file()).fileName() + ".unreadable-*"}, QDir::Files);
        ASSERT_EQ(aside.size(), 1);
        QFile kept(QFileInfo(history_file()).path() + "/" + aside.front());
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), c.content);
        EXPECT_EQ(history::load_history(history_file().toStdString()).size(), c.restored);
        settle(*view);
    }
}

TEST_F(ImportTest, CloseWithUnwrittenChangesAsksYesNoCancel)
{
    const struct {
        const char* label;
        QMessageBox::StandardButton answer;
        bool closes;
        bool written;
    } cases[] = {
        {"cancel", QMessageBox::Cancel, false, false},
        {"no", QMessageBox::No, true, false},
        {"yes", QMessageBox::Yes, true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const QString folder = music() + "/" + QString::number(++n);
        ASSERT_TRUE(write_track(folder + "/Song.wav", 3.0, n));
        QFile::remove(history_file());
        auto view = open_window();
        view->lower_ui.auto_fix_check->setChecked(false);
        view->add_paths({folder});
        ASSERT_TRUE(settle(*view));
        ASSERT_TRUE(wait_until([&] { return view->_pending_file_changes._pending_results(view->results).size() == 1; }));
        const QString key = keys_of(*view).front();
        EXPECT_EQ(view->results.find(key)->status, "Đã phân tích");

        answer = c.answer;
        questions.clear();
        EXPECT_EQ(view->close(), c.closes);
        ASSERT_EQ(questions.size(), 1);
        EXPECT_EQ(questions.front().first, "Còn thay đổi chưa lưu");
        EXPECT_TRUE(
            questions.front().second.startsWith("Có 1 file chưa được ghi tag/đổi tên vào file thật:\n\n• Song.wav"));
        EXPECT_EQ(QFileInfo(key).exists(), !c.written);
        const auto saved = history::load_history(history_file().toStdString());
        ASSERT_EQ(saved.size(), 1u);
        if (c.closes) EXPECT_TRUE(saved.front().analyzed());
        if (c.written) EXPECT_EQ(saved.front().status, "Đã tự sửa tag + tên file");
        if (!c.closes) {
            // Asked again at the next close.
            answer = QMessageBox::No;
            EXPECT_TRUE(view->close());
            EXPECT_EQ(questions.size(), 2);
        }
    }
}

TEST_F(ImportTest, FiftyShortTracksAllAnalysedAndSavedAtTheEnd)
{
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(write_track(music() + QString("/t%1.wav").arg(i, 2, 10, QChar('0')), 1.2, i));
    auto view = open_window();
    view->lower_ui.auto_fix_check->setChecked(false);
    view->add_paths({music()});
    ASSERT_EQ(view->results.size(), 50u);
    const int saves_after_add = view->_list_saving->history_saves;
    // The window is kept in one long turn while every job of the run ends: the 100 reports
    // then reach it together, as they do when it is busy, and the saves they make no longer
    // depend on how far apart the jobs happened to end.
    ASSERT_TRUE(wait_until([&] { return view->_analysis_queue->queue_total == 50; }));
    ASSERT_TRUE(view->thread_pool->waitForDone(600000));
    ASSERT_TRUE(view->quality_thread_pool->waitForDone(600000));
    ASSERT_TRUE(wait_until([&] { return view->status_label->text().startsWith("Hoàn tất"); }, 120000))
        << view->status_label->text().toStdString();
    // The end's own save counts once it is written.
    view->_list_saving->saved_list->wait();
    const int saves_at_end = view->_list_saving->history_saves;
    // The line says how many scans still run, and follows them to their end.
    EXPECT_EQ(view->status_label->text(),
              deck_view::with_quality_scans("Hoàn tất · 50 bài đã phân tích",
                                            static_cast<int>(view->_quality_scans->quality_workers.size())));
    ASSERT_TRUE(wait_until([&] { return view->_quality_scans->quality_workers.isEmpty(); }, 120000));
    EXPECT_EQ(view->status_label->text(), "Hoàn tất · 50 bài đã phân tích");
    EXPECT_EQ(view->_analysis_queue->queue_done, 50);
    EXPECT_EQ(view->_pending_file_changes._pending_results(view->results).size(), 50u);
    for (const auto& entry : view->results.entries()) EXPECT_TRUE(entry.second.analyzed()) << entry.first.toStdString();
    const auto saved = history::load_history(history_file().toStdString());
    ASSERT_EQ(saved.size(), 50u);
    for (const auto& record : saved) EXPECT_TRUE(record.analyzed());
    // 100 job reports (50 analyses, 50 scans) were coalesced: the run wrote the list a few
    // times at most, the last of them at its end, which held every analysed record.
    EXPECT_LT(saves_at_end - saves_after_add, 10);
    EXPECT_GE(saves_at_end - saves_after_add, 1);
    ASSERT_TRUE(settle(*view));
}

TEST_F(ImportTest, QueueRulesForMissingFilesFailuresAndMergedRuns)
{
    ASSERT_TRUE(write_track(music() + "/a.wav", 1.5));
    ASSERT_TRUE(write_track(music() + "/b.wav", 1.5, 2));
    ASSERT_TRUE(write_track(music() + "/c.wav", 1.5, 3));
    auto view = open_window();
    view->actions_ui.auto_analyze_check->setChecked(false);
    // Jobs that fail at once, and one that never ends on its own until released.
    std::atomic<bool> release{false};
    view->set_job_functions(
        [&](const std::string& path, const std::function<void(int)>&) -> models::TrackResult {
            if (path.find("c.wav") != std::string::npos)
                while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            throw errors::ValueError("hỏng");
        },
        worker::default_read_quality());
    view->add_paths({music()});
    const QString a = QFileInfo(music() + "/a.wav").canonicalFilePath();
    const QString b = QFileInfo(music() + "/b.wav").canonicalFilePath();
    const QString c = QFileInfo(music() + "/c.wav").canonicalFilePath();
    ASSERT_TRUE(QFile::remove(a));

    view->analyze_pending();
    EXPECT_EQ(view->results.find(a)->status, "Không tìm thấy file");
    EXPECT_EQ(view->results.find(a)->error, "File không còn ở vị trí cũ: " + a.toStdString());
    EXPECT_EQ(view->_analysis_queue->queue_total, 2);
    EXPECT_EQ(view->status_label->text(),
              deck_view::with_quality_scans("Đang phân tích 2 bài", static_cast<int>(view->_quality_scans->quality_workers.size())));
    ASSERT_TRUE(wait_until([&] { return view->results.find(b)->status == "Lỗi"; }));
    EXPECT_EQ(view->results.find(b)->error, "hỏng");
    EXPECT_EQ(view->_analysis_queue->queue_done, 1);

    // A second call while c runs: b is queued again and joins the running total.
    view->analyze_pending();
    EXPECT_EQ(view->_analysis_queue->queue_total, 3);
    ASSERT_TRUE(wait_until([&] { return view->_analysis_queue->queue_done == 2; }));
    EXPECT_FALSE(view->status_label->text().startsWith("Hoàn tất"));  // c still runs
    release = true;
    ASSERT_TRUE(wait_until([&] { return view->_analysis_queue->active_workers.isEmpty(); }));
    EXPECT_EQ(view->_analysis_queue->queue_done, 3);
    // The three failures (a gone, b and c broken) are counted, not passed over.
    EXPECT_EQ(view->status_label->text(),
              deck_view::with_quality_scans("Hoàn tất · 0 bài đã phân tích · 3 bài lỗi",
                                            static_cast<int>(view->_quality_scans->quality_workers.size())));
    EXPECT_EQ(view->results.find(c)->status, "Lỗi");

    // Progress reports are clamped; a report for an unknown key changes nothing.
    view->_analysis_progress(b, 150);
    EXPECT_EQ(view->table->item(view->row_by_path.value(b), 2)->text(), "100%");
    view->_analysis_progress(b, -5);
    EXPECT_EQ(view->table->item(view->row_by_path.value(b), 2)->text(), "0%");
    view->_analysis_progress("/nowhere.wav", 50);

    // A finished report whose record is gone still frees its slot and counts.
    view->_analysis_queue->active_workers.insert("/gone.wav", nullptr);
    view->_analysis_queue->queue_total = view->_analysis_queue->queue_done + 1;
    view->_analysis_queue->_analysis_finished("/gone.wav", QVariant::fromValue(models::TrackResult{.path = "/gone.wav"}));
    EXPECT_TRUE(view->_analysis_queue->active_workers.isEmpty());
    EXPECT_TRUE(view->status_label->text().startsWith("Hoàn tất"));
    ASSERT_TRUE(settle(*view));
}

TEST_F(ImportTest, ReKeyingNeverOverwritesAnotherTrack)
{
    auto view = open_window();
    for (const char* p : {"/x/a.wav", "/x/b.wav"}) {
        view->results.insert(p, models::TrackResult{.path = p, .original_path = std::string(p)});
        view->_append_row(*view->results.find(p));
    }
    view->_pending_file_changes._mark_pending_file_change(*view->results.find("/x/a.wav"));
    models::TrackResult moved = *view->results.find("/x/a.wav");
    moved.path = "/x/b.wav";
    EXPECT_FALSE(view->_replace_result_key("/x/a.wav", moved));
    EXPECT_EQ(view->results.find("/x/b.wav")->original_path, "/x/b.wav");
    EXPECT_TRUE(view->_pending_file_changes.contains("/x/a.wav"));

    moved.path = "/x/c.wav";
    EXPECT_TRUE(view->_replace_result_key("/x/a.wav", moved));
    EXPECT_EQ(keys_of(*view), (QStringList{"/x/b.wav", "/x/c.wav"}));
    EXPECT_EQ(view->_pending_file_changes.keys(), (QSet<QString>{"/x/c.wav"}));
    EXPECT_EQ(view->row_by_path.value("/x/c.wav"), 0);

    // The same key again: moves to the end of the order, keeps its row.
    EXPECT_TRUE(view->_replace_result_key("/x/b.wav", *view->results.find("/x/b.wav")));
    EXPECT_EQ(keys_of(*view), (QStringList{"/x/c.wav", "/x/b.wav"}));
    EXPECT_EQ(view->row_by_path.value("/x/b.wav"), 1);
}

}  // namespace

namespace {

void list_bare(deck_view::DeckView& view, const QStringList& paths)
{
    for (const QString& p : paths) {
        view.results.insert(p, models::TrackResult{.path = p.toStdString(), .original_path = p.toStdString()});
        view._append_row(*view.results.find(p));
    }
}

TEST_F(ImportTest, QualityReportsFindReKeyedTracksAndFillDurations)
{
    auto view = open_window();
    list_bare(*view, {"/x/new.wav", "/x/other.wav"});
    view->results.find("/x/new.wav")->original_path = "/x/old.wav";

    // A failed scan under the old key reaches the re-keyed track: no lasting "pending".
    view->results.find("/x/new.wav")->quality = models::AudioQuality{.state = "pending"};
    view->_quality_scans->quality_workers.insert("/x/old.wav", nullptr);
    view->_quality_scans->_quality_failed("/x/old.wav", "không đọc được");
    EXPECT_TRUE(view->_quality_scans->quality_workers.isEmpty());
    EXPECT_EQ(view->results.find("/x/new.wav")->quality.state, "error");
    EXPECT_EQ(view->results.find("/x/new.wav")->quality.error, "không đọc được");

    const struct {
        const char* label;
        std::optional<double> before;
        std::optional<double> scanned;
        std::optional<double> after;
    } cases[] = {{"filled, one decimal", std::nullopt, 187.46, 187.5},
                 {"kept", 200.0, 187.46, 200.0},
                 {"none stays none", std::nullopt, std::nullopt, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        view->results.find("/x/other.wav")->duration = c.before;
        view->_quality_scans->_quality_finished("/x/other.wav",
                                QVariant::fromValue(models::AudioQuality{.duration = c.scanned, .state = "valid"}));
        EXPECT_EQ(view->results.find("/x/other.wav")->duration, c.after);
    }
    // A report for a track that left the list is dropped.
    view->_quality_scans->_quality_finished("/x/removed.wav", QVariant::fromValue(models::AudioQuality{}));
    EXPECT_EQ(view->results.size(), 2u);
}

TEST_F(ImportTest, MissingSelectionIsMarkedAndLeftOut)
{
    ASSERT_TRUE(write_track(music() + "/here.wav", 1.2));
    const QString here = QFileInfo(music() + "/here.wav").canonicalFilePath();
    auto view = open_window();
    list_bare(*view, {here, "/gone/a.wav", "/gone/b.wav"});

    select_keys(*view, {here});
    auto kept = view->_relinking->_resolve_missing_selection(view->_selected_results(), "Ghi tag");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(infos.isEmpty());

    // One missing, box cancelled: counted as skipped, the existing one comes back.
    select_keys(*view, {here, "/gone/a.wav"});
    relocate_choice = -1;
    kept = view->_relinking->_resolve_missing_selection(view->_selected_results(), "Ghi tag");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept.front().path, here.toStdString());
    EXPECT_EQ(view->results.find("/gone/a.wav")->status, "Không tìm thấy file");
    ASSERT_EQ(infos.size(), 1);
    EXPECT_EQ(infos.back().second,
              "Đã bỏ qua 1 file không còn ở vị trí cũ. Bạn có thể chọn từng file để Tìm lại file…");

    // Only missing ones: no box, the status line says so.
    select_keys(*view, {"/gone/a.wav", "/gone/b.wav"});
    EXPECT_TRUE(view->_relinking->_resolve_missing_selection(view->_selected_results(), "Ghi tag").empty());
    EXPECT_EQ(view->status_label->text(), "Ghi tag: không có file còn tồn tại");
    EXPECT_EQ(infos.size(), 1);

    // Re-analysing two missing tracks: both marked, nothing queued.
    view->reanalyze_selected();
    EXPECT_EQ(view->status_label->text(), "Không thể phân tích lại: file đã bị di chuyển hoặc xóa");
    EXPECT_TRUE(view->_analysis_queue->active_workers.isEmpty());

    // Saving changes with nothing analysed selected tells why.
    view->save_all_changes();
    EXPECT_EQ(infos.back().second, "Hãy chọn ít nhất một bài đã phân tích để lưu.");

    // A bulk action's outcome shows at most 12 error lines.
    QStringList errors;
    for (int i = 0; i < 15; ++i) errors << QString("f%1.wav: lỗi").arg(i);
    view->_finish_file_action("Đã lưu thay đổi cho", 3, errors);
    EXPECT_EQ(view->status_label->text(), "Đã lưu thay đổi cho 3 file");
    EXPECT_EQ(warnings.back().second.split('\n').size(), 12);
}

TEST_F(ImportTest, HeaderEntriesNoticeAndPromotionWithoutStartUpServices)
{
    auto view = open_window();
    view->check_for_updates_from_tray();
    ASSERT_EQ(infos.size(), 1);
    EXPECT_EQ(infos.back(), (std::pair<QString, QString>{
                                "ZEL•VAR — Cập nhật", "Chưa có thông tin cập nhật trong phiên chạy phát triển này."}));
    view->show_security_dialog();
    EXPECT_EQ(infos.size(), 2);

    // The notice shows once per store; the flag is stored before the box.
    view->_show_brand_migration_notice();
    view->_show_brand_migration_notice();
    EXPECT_EQ(infos.size(), 3);
    EXPECT_TRUE(deck_view::setting_enabled(window_test::store()->value("ui/zelvar_brand_migration_notice_v1"), false));

    // No service: the fetch does nothing. A fetch that offers nothing keeps the banner hidden.
    view->_start_promotion_fetch();
    EXPECT_FALSE(view->_promotion->_promotion_started);
    view->set_promotion_fetch([] { return QVariant(); });
    view->_start_promotion_fetch();
    EXPECT_TRUE(view->_promotion->_promotion_started);
    view->_promotion->promotion_thread_pool->waitForDone(60000);
    QCoreApplication::processEvents();
    EXPECT_TRUE(view->header_ui.promotion_banner->isHidden());
    EXPECT_FALSE(view->_promotion->_active_promotion.isValid());

    // A second schedule within 750 ms writes once; a negative delay fires at the next turn.
    const int saves = view->_list_saving->history_saves;
    view->_schedule_history_save();
    view->_schedule_history_save(-5);
    ASSERT_TRUE(wait_until([&] { return view->_list_saving->history_saves > saves; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(view->_list_saving->history_saves, saves + 1);
}

}  // namespace

namespace {

TEST_F(ImportTest, AcceptedCloseDropsQueuedJobsAndTakesInWhatFinishedMeanwhile)
{
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(write_track(music() + QString("/t%1.wav").arg(i), 1.2, i));
    auto view = open_window();
    view->actions_ui.auto_analyze_check->setChecked(false);
    view->thread_pool->setMaxThreadCount(1);
    // The first job analyses its file, then reports only once the close has cleared the
    // queue, which deletes the three waiting jobs and with them their copies of this function:
    // the count of copies of `token` tells the job when, however slowly the machine runs.
    const auto token = std::make_shared<int>(0);
    std::atomic<long> cleared_below{0};
    std::atomic<bool> job_analysed{false};
    std::atomic<bool> let_go{false};
    std::atomic<int> runs{0};
    // Let go at the end in any case, before what the job reads goes: a close that kept the
    // queue fails below rather than hangs.
    struct LetGo {
        std::atomic<bool>& flag;
        QThreadPool& pool;
        ~LetGo()
        {
            flag = true;
            pool.waitForDone();
        }
    } let_go_at_end{let_go, *view->thread_pool};
    view->set_job_functions(
        [&, token](const std::string& path, const std::function<void(int)>& progress) {
            ++runs;
            models::TrackResult result = worker::default_analyze()(path, progress);
            job_analysed = true;
            while (!let_go && (cleared_below == 0 || token.use_count() >= cleared_below))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return result;
        },
        worker::default_read_quality());
    view->add_paths({music()});
    ASSERT_TRUE(settle(*view));
    view->analyze_pending();
    ASSERT_EQ(view->_analysis_queue->active_workers.size(), 4);
    ASSERT_TRUE(wait_until([&] { return job_analysed.load(); }, 120000));
    ASSERT_EQ(runs, 1);
    cleared_below = token.use_count() - 2;
    EXPECT_TRUE(view->close());
    let_go = true;
    EXPECT_EQ(runs, 1);  // the queued three never ran
    const auto saved = history::load_history(history_file().toStdString());
    ASSERT_EQ(saved.size(), 4u);
    const auto analysed = std::count_if(saved.begin(), saved.end(), [](const auto& r) { return r.analyzed(); });
    EXPECT_EQ(analysed, 1);  // the one that finished during the close's wait is in the last save
}

}  // namespace

namespace {

bool run_over(const deck_view::DeckView& view)
{
    return view._analysis_queue->active_workers.isEmpty() && view.status_label->text().startsWith("Hoàn tất");
}

}  // namespace

// A file the engine cannot analyse (a WAVE of no frames), through the real queue: once the run
// has ended its row says "Lỗi" with the reason, never "0%" as if it still waited its turn.
TEST_F(ImportTest, AFailedAnalysisShowsAsFailedOnceTheRunEnds)
{
    ASSERT_TRUE(write_track(music() + "/empty.wav", 0.0));
    auto view = open_window();
    view->add_paths({music()});
    ASSERT_TRUE(wait_until([&] { return run_over(*view); }));
    const QString key = keys_of(*view).front();
    const models::TrackResult* record = view->results.find(key);
    EXPECT_EQ(record->status, "Lỗi");
    ASSERT_FALSE(record->error.empty());
    const QTableWidgetItem* cell = view->table->item(view->row_by_path.value(key), deck_view::PROGRESS_COLUMN_INDEX);
    EXPECT_EQ(cell->text(), "Lỗi");
    EXPECT_TRUE(cell->toolTip().contains(qs(record->error))) << cell->toolTip().toStdString();
    EXPECT_TRUE(view->status_label->text().startsWith("Hoàn tất · 0 bài đã phân tích · 1 bài lỗi"));
    ASSERT_TRUE(settle(*view));
}

// The folder added again while the writer has renamed a file and the list has not yet taken the
// new name in: that name is the listed track's, so no track is added twice and no analysed
// record is left under a name that is gone.
TEST_F(ImportTest, ReAddingWhileRenamesAreUnderWayAddsNoTrackTwice)
{
    constexpr int TRACKS = 3;
    for (int i = 0; i < TRACKS; ++i) ASSERT_TRUE(write_track(music() + QString::asprintf("/t%02d.wav", i), 1.0, i));
    auto view = open_window();
    view->actions_ui.auto_analyze_check->setChecked(false);
    view->add_paths({music()});
    ASSERT_TRUE(settle(*view));
    view->lower_ui.auto_fix_check->setChecked(true);
    std::atomic<int> written{0};
    std::atomic<int> let_go{0};
    // Each write, once on disk, waits until the GUI thread has added the folder again.
    view->_writes->writer().set_write_hooks({}, [&] {
        const int n = ++written;
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (let_go.load() < n && std::chrono::steady_clock::now() < guard)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    view->analyze_pending();
    for (int n = 1; n <= TRACKS; ++n) {
        ASSERT_TRUE(wait_until([&] { return written.load() >= n; }, 300000));
        view->add_paths({music()});
        EXPECT_EQ(view->status_label->text(), QString("Đã thêm 0 bài · Tổng %1").arg(TRACKS));
        let_go = n;
    }
    ASSERT_TRUE(wait_until([&] { return run_over(*view) && view->_writes->writer().in_flight() == 0; }, 300000));
    ASSERT_TRUE(settle(*view));
    EXPECT_EQ(view->results.size(), std::size_t{TRACKS});
    for (const auto& [key, record] : view->results.entries()) {
        SCOPED_TRACE(key.toStdString());
        EXPECT_TRUE(QFileInfo(key).isFile());
        EXPECT_EQ(record.status, "Đã tự sửa tag + tên file");
    }
}

// A write that throws (today only an allocation failure can) is a failed write: the run ends,
// the save returns, and that one track is left marked as not written.
TEST_F(ImportTest, AWriteThatThrowsIsReportedAsAFailedWrite)
{
    const struct {
        const char* label;
        bool save;  // the write is a save's, not the automatic fix's
    } cases[] = {{"automatic fix", false}, {"saving changes", true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const QString folder = music() + "/" + QString::number(++n);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(write_track(folder + QString::asprintf("/t%d.wav", i), 1.0, i));
        QFile::remove(history_file());
        auto view = open_window();
        view->actions_ui.auto_analyze_check->setChecked(false);
        view->add_paths({folder});
        ASSERT_TRUE(settle(*view));
        view->lower_ui.auto_fix_check->setChecked(!c.save);
        std::atomic<int> writes{0};
        view->_writes->writer().set_write_hooks(
            [&] {
                if (++writes == 2) throw std::bad_alloc();
            },
            {});
        view->analyze_pending();
        ASSERT_TRUE(wait_until([&] { return run_over(*view) && view->_writes->writer().in_flight() == 0; }, 300000));
        EXPECT_TRUE(view->status_label->text().startsWith("Hoàn tất · 3 bài đã phân tích"));
        if (c.save) {
            view->table->selectAll();
            answer = QMessageBox::Yes;
            warnings.clear();
            view->save_all_changes();
            EXPECT_EQ(view->status_label->text(), "Đã lưu thay đổi cho 2 file");
            ASSERT_EQ(warnings.size(), 1);
            EXPECT_TRUE(warnings[0].second.endsWith(": Ghi file: std::bad_alloc")) << warnings[0].second.toStdString();
        }
        EXPECT_EQ(writes.load(), 3);
        int failed = 0;
        for (const auto& [key, record] : view->results.entries()) {
            if (record.status != "Đã phân tích · Tự động sửa chưa đủ") continue;
            ++failed;
            EXPECT_EQ(record.error, "Ghi file: std::bad_alloc");
            EXPECT_TRUE(view->_pending_file_changes.contains(key));
        }
        EXPECT_EQ(failed, 1);
        ASSERT_TRUE(settle(*view));
    }
}

// A close asked for while a save writes its files is not ignored without a word: the status line
// says the window closes once the files are written, and how many are left; then it closes.
TEST_F(ImportTest, CloseDuringASaveClosesOnceItsFilesAreWritten)
{
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(write_track(music() + QString::asprintf("/t%d.wav", i), 1.0, i));
    auto view = open_window();
    view->lower_ui.auto_fix_check->setChecked(false);
    view->add_paths({music()});
    ASSERT_TRUE(wait_until([&] { return run_over(*view); }));
    ASSERT_TRUE(settle(*view));
    ASSERT_EQ(view->_pending_file_changes._pending_results(view->results).size(), 3u);
    view->show();
    std::atomic<bool> closed_asked{false};
    // No file is written before the close was asked for, so all three are left.
    view->_writes->writer().set_write_hooks(
        [&] {
            const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!closed_asked && std::chrono::steady_clock::now() < guard)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        {});
    QString said;
    QTimer::singleShot(0, view.get(), [&] {
        EXPECT_FALSE(view->close());
        said = view->status_label->text();
        closed_asked = true;
    });
    view->table->selectAll();
    answer = QMessageBox::Yes;
    view->save_all_changes();
    EXPECT_EQ(said, "Sẽ đóng khi ghi xong 3 file");
    ASSERT_TRUE(wait_until([&] { return !view->isVisible(); }));
    EXPECT_TRUE(view->_pending_file_changes._pending_results(view->results).empty());
}
