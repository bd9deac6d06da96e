// The saved track list through the program's end: a run killed with SIGKILL, a close during
// a re-analysis, restarts after automatic renames, saves that keep failing, and the promotion
// banner as the release fetch hands it over.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTableWidget>
#include <QTextDocument>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "dialogs/bulk_desk.h"
#include "import_fixture.h"
#include "records/history.h"
#include "support/url_catcher.h"
#include "tags/file_ops.h"
#include "tags/metadata_internal.h"
#include "updates/promotion.h"
#include "updates/public_setup.h"
#include "widgets/widgets.h"
#include "window/track_writes.h"

extern char** environ;

namespace {

using import_test::ImportTest;
using import_test::wait_until;
using import_test::write_track;

// Set for the child process of the kill test: the folder holding its "music" and "state".
constexpr const char* CHILD_ENV = "ZELVAR_SAVED_LIST_CHILD_DIR";
const QRegularExpression FIRST_NAME(QStringLiteral("^t\\d\\d\\.wav$"));

void select_all_rows(deck_view::DeckView& view)
{
    view.table->clearSelection();
    for (int row = 0; row < view.table->rowCount(); ++row)
        view.table->selectionModel()->select(view.table->model()->index(row, 0),
                                             QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

std::set<QString> keys_of(const deck_view::DeckView& view)
{
    std::set<QString> keys;
    for (const auto& entry : view.results.entries()) keys.insert(entry.first);
    return keys;
}

// The audio files of `folder` that are not where the test put them: renamed by the fix.
QStringList renamed_files(const QString& folder)
{
    QStringList renamed;
    for (const QString& name : QDir(folder).entryList({QStringLiteral("*.wav")}, QDir::Files))
        if (!FIRST_NAME.match(name).hasMatch()) renamed << QFileInfo(folder + u'/' + name).canonicalFilePath();
    return renamed;
}

bool run_ended(const deck_view::DeckView& view)
{
    return view._analysis_queue->active_workers.isEmpty() && view._quality_scans->quality_workers.isEmpty() &&
           view.status_label->text().startsWith(QStringLiteral("Hoàn tất"));
}

// Runs the test `test` of this executable in a child process, with `env_name` set to `dir`
// and its log thrown away; returns the child's id (negative when it could not start).
pid_t start_child(const char* test, const char* env_name, const QString& dir)
{
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(env_name) + "=" + dir.toStdString());
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = std::string("--gtest_filter=") + test;
    char* argv[] = {self.data(), filter.data(), nullptr};
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);  // keep the helper's log out of ours
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    return child;
}

// The window of a kill test's child: its list in `dir`, automatic analysis and fix on, no
// boxes.
std::unique_ptr<deck_view::DeckView> child_window(const char* dir)
{
    window_test::sandbox();
    test_support::qt_app();
    const auto quiet = [](QWidget*, const QString&, const QString&) {};
    auto view = std::make_unique<deck_view::DeckView>(QString::fromUtf8(dir) + QStringLiteral("/state/history.json"));
    view->set_prompts({quiet, quiet});
    view->wait_for_restore();
    view->actions_ui.auto_analyze_check->setChecked(true);
    view->lower_ui.auto_fix_check->setChecked(true);
    return view;
}

// Run by the kill test in a child process: adds the folder with automatic analysis and fix
// on, one job at a time, and runs events until it is killed.
TEST(SavedListChild, AnalysesUntilKilled)
{
    const char* dir = std::getenv(CHILD_ENV);
    if (dir == nullptr) GTEST_SKIP() << "helper of ImportTest.KilledRunKeepsEveryRenamedFileWithItsResult";
    const auto window = child_window(dir);
    deck_view::DeckView& view = *window;
    view.thread_pool->setMaxThreadCount(1);
    view.add_paths({QString::fromUtf8(dir) + QStringLiteral("/music")});
    for (;;) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 100);
}

TEST_F(ImportTest, KilledRunKeepsEveryRenamedFileWithItsResult)
{
    constexpr int TRACKS = 24;
    constexpr int RENAMED_BEFORE_KILL = 9;
    for (int i = 0; i < TRACKS; ++i)
        ASSERT_TRUE(write_track(music() + QString::asprintf("/t%02d.wav", i), 1.0, i));

    const pid_t child = start_child("SavedListChild.AnalysesUntilKilled", CHILD_ENV, work.path());
    ASSERT_GE(child, 0);
    // Killed in the middle of the run, while one file after another is renamed.
    const bool reached = wait_until([&] { return renamed_files(music()).size() >= RENAMED_BEFORE_KILL; }, 300000);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(reached) << "the child renamed " << renamed_files(music()).size() << " files";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own";
    const QStringList renamed = renamed_files(music());
    ASSERT_LT(renamed.size(), TRACKS) << "the run had ended before the kill";

    answer = QMessageBox::Yes;
    auto view = open_window();
    view->actions_ui.auto_analyze_check->setChecked(false);
    view->lower_ui.auto_fix_check->setChecked(true);
    EXPECT_EQ(view->results.size(), static_cast<std::size_t>(TRACKS));
    // Every listed file exists, but for at most the one being renamed at the kill; relinking
    // finds that one in its folder.
    QStringList missing;
    QString relinked;
    for (const auto& [key, record] : view->results.entries()) {
        EXPECT_NE(record.status, "Đang phân tích…") << key.toStdString();
        if (!QFileInfo(key).isFile()) missing << key;
    }
    ASSERT_LE(missing.size(), 1) << missing.join(", ").toStdString();
    if (!missing.isEmpty()) {
        view->table->clearSelection();
        view->table->selectRow(view->row_by_path.value(missing.front()));
        picked_folder = music();
        const auto found = view->_relinking->_relink_selected_missing_files();
        ASSERT_EQ(found.size(), 1);
        relinked = found.value(missing.front());
    }
    // Every file the fix renamed is listed under its new name with its result (the one the
    // kill caught between its rename and its save is listed again, to be analysed again).
    for (const QString& file : renamed) {
        SCOPED_TRACE(file.toStdString());
        const models::TrackResult* record = view->results.find(file);
        ASSERT_NE(record, nullptr);
        if (file == relinked) continue;
        EXPECT_EQ(record->status, "Đã tự sửa tag + tên file");
        EXPECT_TRUE(record->analyzed());
    }

    // The rest of the run, then a second analysis of everything: no name changes again.
    view->analyze_pending();
    ASSERT_TRUE(wait_until([&] { return run_ended(*view); }, 300000)) << view->status_label->text().toStdString();
    const std::set<QString> names = keys_of(*view);
    for (const QString& key : names) EXPECT_FALSE(FIRST_NAME.match(QFileInfo(key).fileName()).hasMatch());
    select_all_rows(*view);
    view->reanalyze_selected();
    ASSERT_TRUE(wait_until([&] { return run_ended(*view); }, 300000));
    EXPECT_EQ(keys_of(*view), names);
    ASSERT_TRUE(view->close());

    // After another restart, "LƯU THAY ĐỔI" for every track keeps the names as they are.
    view = open_window();
    ASSERT_TRUE(wait_until([&] { return view->_quality_scans->quality_workers.isEmpty(); }));
    select_all_rows(*view);
    view->save_all_changes();
    EXPECT_EQ(keys_of(*view), names);
    for (const QString& key : names) EXPECT_TRUE(QFileInfo(key).isFile()) << key.toStdString();
    EXPECT_TRUE(view->_pending_file_changes.isEmpty());
}

// Set for the child of the kill test below: the folder of its "music" and "state".
constexpr const char* WRITE_KILL_ENV = "ZELVAR_WRITE_KILL_CHILD_DIR";
constexpr int WRITES_BEFORE_KILL = 3;

// Run by the kill test in a child process: the fix's writes go on until the third, which the
// child does not outlive: it ends right after the file was renamed, before the window took the
// rename in.
TEST(SavedListChild, KilledAfterARename)
{
    const char* dir = std::getenv(WRITE_KILL_ENV);
    if (dir == nullptr) GTEST_SKIP() << "helper of ImportTest.KillBetweenRenameAndItsLineKeepsTheRecord";
    const auto window = child_window(dir);
    deck_view::DeckView& view = *window;
    std::atomic<int> writes{0};
    view._writes->writer().set_write_hooks({}, [&] {
        if (++writes == WRITES_BEFORE_KILL) raise(SIGKILL);
    });
    view.add_paths({QString::fromUtf8(dir) + QStringLiteral("/music")});
    for (;;) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 100);
}

TEST_F(ImportTest, KillBetweenRenameAndItsLineKeepsTheRecord)
{
    constexpr int TRACKS = 5;
    for (int i = 0; i < TRACKS; ++i) ASSERT_TRUE(write_track(music() + QString::asprintf("/t%02d.wav", i), 1.0, i));
    const pid_t child = start_child("SavedListChild.KilledAfterARename", WRITE_KILL_ENV, work.path());
    ASSERT_GE(child, 0);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended on its own";

    const QStringList renamed = renamed_files(music());
    ASSERT_EQ(renamed.size(), WRITES_BEFORE_KILL);
    const auto saved = history::load_history(history_file().toStdString());
    for (const QString& file : renamed) {
        SCOPED_TRACE(file.toStdString());
        const auto it = std::find_if(saved.begin(), saved.end(),
                                     [&](const models::TrackResult& r) { return r.path == file.toStdString(); });
        ASSERT_NE(it, saved.end());
        EXPECT_TRUE(it->analyzed());
        EXPECT_EQ(it->status, "Đã tự sửa tag + tên file");
    }
    // No record names a file that is gone.
    for (const auto& record : saved)
        EXPECT_TRUE(QFileInfo(QString::fromStdString(record.path)).isFile()) << record.path;
}

// Set for the child of the kill test of the user's renames: "<action>:<folder>", the folder
// holding the child's "music", "crate" and "state".
constexpr const char* USER_RENAME_KILL_ENV = "ZELVAR_USER_RENAME_KILL_CHILD";

// Run by the kill test below in a child process: analyses its one track, then makes the
// action's rename or move of it and does not outlive the step that moved the file (the writer
// ends the child right after its write, the move's own step after the move).
TEST(SavedListChild, KilledAfterAUserRename)
{
    const char* request = std::getenv(USER_RENAME_KILL_ENV);
    if (request == nullptr) GTEST_SKIP() << "helper of ImportTest.KillAfterAUserRenameKeepsTheRecord";
    const std::string text(request);
    const std::string action = text.substr(0, text.find(':'));
    const QString dir = QString::fromStdString(text.substr(text.find(':') + 1));
    const auto window = child_window(dir.toUtf8().constData());
    deck_view::DeckView& view = *window;
    view.lower_ui.auto_fix_check->setChecked(false);
    view.add_paths({dir + QStringLiteral("/music")});
    if (!wait_until([&] { return run_ended(view); })) _exit(3);
    select_all_rows(view);
    deck_view::DeckView::ActionDialogs dialogs;
    dialogs.ask = [](QWidget*, QMessageBox::Icon, const QString&, const QString&, QMessageBox::StandardButton) {
        return QMessageBox::Yes;
    };
    dialogs.critical = [](QWidget*, const QString&, const QString&) {};
    dialogs.get_text = [](QWidget*, const QString&, const QString&, const QString&) -> std::optional<QString> {
        return QStringLiteral("Đặt tay");
    };
    dialogs.choose_folder = [dir](QWidget*, const QString&, const QString&) { return dir + QStringLiteral("/crate"); };
    dialogs.save_file = [dir](QWidget*, const QString&, const QString&, const QString&) {
        return dir + QStringLiteral("/crate/saved.wav");
    };
    dialogs.run_dialog = [](QDialog& dialog) {
        auto& rename = dynamic_cast<bulk_desk::BatchRenameDialog&>(dialog);
        rename.mode_combo->setCurrentIndex(0);
        rename.prefix_input->setText(QStringLiteral("X "));
        return int(QDialog::Accepted);
    };
    view.set_action_dialogs(dialogs);
    if (action == "undo") view.edit_selected_filename();  // a name to undo
    if (view.results.size() != 1) _exit(3);
    const QString at = view.results.entries().front().first;
    view._writes->writer().set_write_hooks({}, [at] {
        if (!QFileInfo::exists(at)) raise(SIGKILL);
    });
    // A move ends at "moved"; a copy is killed once its hidden copy is written, before it
    // takes its name.
    file_ops::_set_fault_hook([](std::string_view step, const std::string&) {
        if (step == "moved" || step == "copied") raise(SIGKILL);
    });
    // A kill inside a tag write, once the tagged copy beside the file is written.
    if (action == "tag write") {
        metadata::internal::_set_copy_written_hook([](const std::string&) { raise(SIGKILL); });
        view.tag_selected();
    }
    if (action == "typed name") view.edit_selected_filename();
    if (action == "pattern rename") view.rename_selected();
    if (action == "undo") view.undo_selected();
    if (action == "batch rename") view.batch_rename();
    if (action == "move") view.move_selected_to_folder();
    if (action == "copy") view.copy_selected_to_folder();
    if (action == "save copy") view.save_selected_copy_as();
    _exit(4);  // the file did not move
}

// Set for the child that starts once more after a kill: the folder of its "state".
constexpr const char* RESTART_ENV = "ZELVAR_RESTART_CHILD_DIR";

// Run by the kill test below in a child process: a start of the program after the kill, which
// ends once the list is restored and the folders of its tracks were looked at.
TEST(SavedListChild, StartsAndEnds)
{
    const char* dir = std::getenv(RESTART_ENV);
    if (dir == nullptr) GTEST_SKIP() << "helper of ImportTest.KillAfterAUserRenameKeepsTheRecord";
    const auto window = child_window(dir);
    window->_list_restore->_restore_thread_pool->waitForDone();
    _exit(window->results.size() == 1 ? 0 : 3);
}

// Each rename or move the user makes is in the saved list with the track's record whenever a
// kill falls after the file moved: the list names the file where it is, with its result. A
// kill inside a tag write leaves the tagged copy beside the file, and one inside a copy to
// another folder (which the list does not name) leaves its copy there: the next start removes
// both.
TEST_F(ImportTest, KillAfterAUserRenameKeepsTheRecord)
{
    const struct {
        const char* action;
        QString ends_at;  // the file afterwards, in the case's folder; empty: any new name in "music"
        bool leaves_copy = false;
        const char* copy_in = "/music";  // where the kill leaves its hidden copy
    } cases[] = {
        {"typed name", QStringLiteral("music/Đặt tay.wav")},
        {"pattern rename", {}},
        {"undo", QStringLiteral("music/t00.wav")},
        {"batch rename", QStringLiteral("music/X t00.wav")},
        {"move", QStringLiteral("crate/t00.wav")},
        {"tag write", QStringLiteral("music/t00.wav"), true},
        {"copy", QStringLiteral("music/t00.wav"), true, "/crate"},
        {"save copy", QStringLiteral("music/t00.wav"), true, "/crate"},
    };
    for (const auto& [action, ends_at, leaves_copy, copy_in] : cases) {
        SCOPED_TRACE(action);
        const QString dir = work.path() + u'/' + QString::fromUtf8(action).replace(u' ', u'-');
        for (const char* sub : {"music", "crate", "state"}) ASSERT_TRUE(QDir().mkpath(dir + u'/' + sub));
        ASSERT_TRUE(write_track(dir + QStringLiteral("/music/t00.wav"), 1.0, 3));
        const QByteArray request = QByteArray(action) + ':' + dir.toUtf8();
        const pid_t child = start_child("SavedListChild.KilledAfterAUserRename", USER_RENAME_KILL_ENV,
                                        QString::fromUtf8(request));
        ASSERT_GE(child, 0);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the child ended with " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);

        QStringList files;
        for (const char* sub : {"/music", "/crate"})
            for (const QString& name : QDir(dir + sub).entryList({QStringLiteral("*.wav")}, QDir::Files))
                files << QFileInfo(dir + sub + u'/' + name).canonicalFilePath();
        ASSERT_EQ(files.size(), 1);
        if (ends_at.isEmpty())
            EXPECT_NE(files.front().toStdString(),
                      QFileInfo(dir + QStringLiteral("/music/t00.wav")).canonicalFilePath().toStdString());
        else
            EXPECT_EQ(files.front().toStdString(), QFileInfo(dir + u'/' + ends_at).canonicalFilePath().toStdString());
        const auto saved = history::load_history((dir + QStringLiteral("/state/history.json")).toStdString());
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(QFileInfo(QString::fromStdString(saved.front().path)).canonicalFilePath().toStdString(),
                  files.front().toStdString())
            << "listed as " << saved.front().path;
        EXPECT_TRUE(saved.front().analyzed());

        const auto hidden_copies = [&] {
            return QDir(dir + QString::fromUtf8(copy_in))
                .entryList({QStringLiteral(".*.wav")}, QDir::Files | QDir::Hidden);
        };
        ASSERT_EQ(hidden_copies().size(), leaves_copy ? 1 : 0) << hidden_copies().join(", ").toStdString();
        if (!leaves_copy) continue;
        const pid_t again = start_child("SavedListChild.StartsAndEnds", RESTART_ENV, dir);
        ASSERT_GE(again, 0);
        waitpid(again, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_TRUE(hidden_copies().isEmpty()) << hidden_copies().join(", ").toStdString();
        EXPECT_TRUE(QFileInfo(files.front()).isFile());
    }
}

// A fix whose writes are slow: the GUI thread turns during every one of them (its timer ticks
// while the write waits for it), and every result and new name reaches the saved list.
TEST_F(ImportTest, AutoFixWritesLeaveTheWindowTurning)
{
    constexpr int TRACKS = 4;
    for (int i = 0; i < TRACKS; ++i) ASSERT_TRUE(write_track(music() + QString::asprintf("/t%02d.wav", i), 1.0, i));
    auto view = open_window();
    view->actions_ui.auto_analyze_check->setChecked(false);
    view->add_paths({music()});
    ASSERT_TRUE(settle(*view));
    view->lower_ui.auto_fix_check->setChecked(true);

    std::atomic<int> ticks{0};
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    std::atomic<int> writes{0};
    std::atomic<int> stalled{0};
    // Each write waits until the GUI thread has ticked three times: with the writes on the GUI
    // thread this would never happen, and the hang guard marks the write as stalled.
    view->_writes->writer().set_write_hooks(
        [&] {
            ++writes;
            const int start = ticks.load();
            const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (ticks.load() < start + 3) {
                if (std::chrono::steady_clock::now() > guard) {
                    ++stalled;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        },
        {});
    view->analyze_pending();
    ASSERT_TRUE(wait_until([&] { return run_ended(*view) && view->_writes->writer().in_flight() == 0; }, 300000));
    EXPECT_EQ(writes.load(), TRACKS);
    EXPECT_EQ(stalled.load(), 0);

    const QStringList renamed = renamed_files(music());
    ASSERT_EQ(renamed.size(), TRACKS);
    const auto listed = keys_of(*view);
    EXPECT_EQ(listed, std::set<QString>(renamed.begin(), renamed.end()));
    view->_save_history();
    history::wait_for_history_saves(history_file().toStdString());
    std::set<QString> saved;
    for (const auto& record : history::load_history(history_file().toStdString())) {
        saved.insert(QString::fromStdString(record.path));
        EXPECT_EQ(record.status, "Đã tự sửa tag + tên file") << record.path;
        EXPECT_TRUE(record.analyzed()) << record.path;
    }
    EXPECT_EQ(saved, listed);
    EXPECT_TRUE(view->_pending_file_changes.isEmpty());
}

TEST_F(ImportTest, RenamedResultIsInTheSavedListBeforeTheNextReport)
{
    ASSERT_TRUE(write_track(music() + "/a.wav", 1.5));
    ASSERT_TRUE(write_track(music() + "/b.wav", 1.5, 2));
    auto view = open_window();
    view->actions_ui.auto_analyze_check->setChecked(false);
    view->add_paths({music()});
    ASSERT_TRUE(wait_until([&] { return view->_quality_scans->quality_workers.isEmpty(); }));
    view->lower_ui.auto_fix_check->setChecked(true);
    const QString a = QFileInfo(music() + "/a.wav").canonicalFilePath();
    const QString b = QFileInfo(music() + "/b.wav").canonicalFilePath();

    // b's job still runs, so the run is not over and nothing saves at its end.
    view->_analysis_queue->active_workers.insert(b, {});
    view->_analysis_queue->active_workers.insert(a, {});
    const models::TrackResult analysed = worker::default_analyze()(a.toStdString(), [](int) {});
    view->_analysis_queue->_analysis_finished(a, QVariant::fromValue(analysed));
    // The fix is written on the writer thread; the track is a job of the run until then.
    ASSERT_TRUE(wait_until([&] { return view->_analysis_queue->active_workers.size() == 1; }));
    std::set<QString> listed = keys_of(*view);
    listed.erase(b);
    ASSERT_EQ(listed.size(), 1u);
    const QString renamed = *listed.begin();
    ASSERT_NE(renamed, a);
    ASSERT_TRUE(QFileInfo(renamed).isFile());

    // Read back from the journal alone, whatever the save timer did meanwhile.
    const auto saved = history::load_history(history_file().toStdString());
    std::set<std::string> paths;
    for (const auto& record : saved) paths.insert(record.path);
    EXPECT_EQ(paths, (std::set<std::string>{renamed.toStdString(), b.toStdString()}));
    for (const auto& record : saved)
        if (record.path == renamed.toStdString()) {
            EXPECT_TRUE(record.analyzed());
            EXPECT_EQ(record.original_path, a.toStdString());
        }
    view->_analysis_queue->active_workers.clear();
}

TEST_F(ImportTest, SteadyReportsDoNotPutTheSaveOffForever)
{
    auto view = open_window();
    const int saves = view->_list_saving->history_saves;
    // A report every 100 ms, far inside the 750 ms of the coalescing timer: still saved.
    QTimer steady;
    QObject::connect(&steady, &QTimer::timeout, view.get(), [&] { view->_schedule_history_save(); });
    steady.start(100);
    EXPECT_TRUE(wait_until([&] { return view->_list_saving->history_saves > saves; }, 60000));
}

TEST_F(ImportTest, CloseDuringReanalysisLeavesTheTracksToAnalyseAgain)
{
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(write_track(music() + QString("/r%1.wav").arg(i), 1.2, i));
    std::atomic<bool> hold{false};
    std::atomic<bool> release{false};
    {
        auto view = open_window();
        view->lower_ui.auto_fix_check->setChecked(false);
        view->actions_ui.auto_analyze_check->setChecked(true);
        view->add_paths({music()});
        ASSERT_TRUE(wait_until([&] { return run_ended(*view); }));
        // The re-analysis: one job at a time, the first held until the close has ended.
        view->thread_pool->setMaxThreadCount(1);
        view->set_job_functions(
            [&](const std::string& path, const std::function<void(int)>& progress) {
                while (hold && !release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return worker::default_analyze()(path, progress);
            },
            worker::default_read_quality());
        hold = true;
        select_all_rows(*view);
        view->reanalyze_selected();
        ASSERT_EQ(view->_analysis_queue->active_workers.size(), 3);
        answer = QMessageBox::No;  // the analysed values stay unwritten
        EXPECT_TRUE(view->close());
        release = true;
    }

    auto view = open_window();
    ASSERT_EQ(view->results.size(), 3u);
    for (const auto& [key, record] : view->results.entries()) {
        SCOPED_TRACE(key.toStdString());
        EXPECT_EQ(record.status, "Chờ phân tích lại");
        EXPECT_TRUE(record.analyzed());
    }
    view->actions_ui.top_analyze_button->click();
    EXPECT_EQ(view->status_label->text(), "Đang phân tích 3 bài");
    ASSERT_TRUE(wait_until([&] { return run_ended(*view); }));
    for (const auto& [key, record] : view->results.entries()) EXPECT_EQ(record.status, "Đã phân tích");
}

TEST_F(ImportTest, AutomaticNamesKeepTheirBaseAfterARestartAndARelink)
{
    ASSERT_TRUE(write_track(music() + "/Short 1.wav", 1.5, 1));
    ASSERT_TRUE(write_track(music() + "/Short 2.wav", 1.5, 2));
    {
        auto view = open_window();
        view->lower_ui.auto_fix_check->setChecked(true);
        view->add_paths({music()});
        ASSERT_TRUE(wait_until([&] { return run_ended(*view); }));
        ASSERT_TRUE(view->close());
    }
    auto view = open_window();
    ASSERT_EQ(view->results.size(), 2u);
    const auto named = [&](const char* stem) {
        for (const auto& entry : view->results.entries())
            if (QFileInfo(entry.first).completeBaseName().startsWith(QString::fromUtf8(stem) + " - "))
                return entry.first;
        return QString();
    };
    const QString first = named("Short 1");
    const QString second = named("Short 2");
    ASSERT_FALSE(first.isEmpty());
    ASSERT_FALSE(second.isEmpty());
    const qsizetype parts = QFileInfo(first).completeBaseName().count(" - ");

    // A tempo edit and "save changes": the name is made from the first stem again.
    view->results.find(first)->bpm = 97.0;
    const auto [saved, errors] = view->_save_changes_for_results({first});
    EXPECT_EQ(saved, 1) << errors.join("|").toStdString();
    const QString edited = named("Short 1");
    EXPECT_TRUE(QFileInfo(edited).completeBaseName().endsWith(" - 97")) << edited.toStdString();
    EXPECT_EQ(QFileInfo(edited).completeBaseName().count(" - "), parts) << edited.toStdString();

    // Moved away, found again by hand, analysed again: the name stays.
    QDir().mkpath(work.path() + "/moved");
    const QString moved = work.path() + "/moved/" + QFileInfo(second).fileName();
    ASSERT_TRUE(QFile::rename(second, moved));
    view->table->clearSelection();
    view->table->selectRow(view->row_by_path.value(second));
    picked_file = moved;
    relocate_choice = 0;
    view->reanalyze_selected();  // offers the box for the one missing file, then analyses it
    ASSERT_TRUE(wait_until([&] { return run_ended(*view); }));
    const QString relinked = QFileInfo(moved).canonicalFilePath();
    EXPECT_TRUE(view->results.contains(relinked)) << named("Short 2").toStdString();
    EXPECT_TRUE(QFileInfo(relinked).isFile());
}

// The list lost the analysis and the automatic rename of a track (restored from before them),
// the renamed file is found again and analysed again: its name keeps one suffix, by hand or
// by the automatic search, also when the renamer had numbered a taken name.
TEST_F(ImportTest, RelinkedFileThatCarriesItsAutomaticNameIsNotNamedTwice)
{
    struct Case {
        const char* label;
        int relocate_choice;  // 0: picked by hand, 1: the automatic search
        bool numbered;        // the file carries " (2)" after the suffix
    };
    const Case cases[] = {{"picked by hand", 0, false}, {"automatic search", 1, false}, {"numbered name", 0, true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const QString folder = music() + "/" + QString::number(++n);
        const QString first = folder + "/Short 37.wav";
        ASSERT_TRUE(write_track(first, 1.5, n));
        QString named;
        {
            QFile::remove(history_file());
            auto view = open_window();
            view->actions_ui.auto_analyze_check->setChecked(true);
            view->lower_ui.auto_fix_check->setChecked(true);
            view->add_paths({folder});
            ASSERT_TRUE(wait_until([&] { return run_ended(*view); }));
            ASSERT_EQ(view->results.size(), 1u);
            named = view->results.entries().front().first;
            ASSERT_NE(QFileInfo(named).fileName(), "Short 37.wav");
            ASSERT_TRUE(view->close());
        }
        if (c.numbered) {
            const QString numbered = QFileInfo(named).path() + "/" + QFileInfo(named).completeBaseName() + " (2).wav";
            ASSERT_TRUE(QFile::rename(named, numbered));
            named = numbered;
        }
        // The list from before the run: the track unanalysed under its first name.
        QDir(QFileInfo(history_file()).path()).removeRecursively();
        const std::string old_path = QFileInfo(folder).canonicalFilePath().toStdString() + "/Short 37.wav";
        history::save_history(history_file().toStdString(),
                              {models::TrackResult{.path = old_path, .original_path = old_path}});

        auto view = open_window();
        view->actions_ui.auto_analyze_check->setChecked(false);
        view->lower_ui.auto_fix_check->setChecked(true);
        ASSERT_TRUE(settle(*view));
        view->table->clearSelection();
        view->table->selectRow(0);
        relocate_choice = c.relocate_choice;
        picked_file = named;
        picked_folder = folder;
        view->reanalyze_selected();  // offers the box for the missing file, then analyses it
        ASSERT_TRUE(wait_until([&] { return run_ended(*view); }));
        ASSERT_EQ(view->results.size(), 1u);
        const QString now = QFileInfo(view->results.entries().front().first).completeBaseName();
        const QString expected = QFileInfo(named).completeBaseName();
        EXPECT_EQ(now, c.numbered ? expected.chopped(4) : expected);  // " (2)" is taken off again
        EXPECT_EQ(now.count(" - "), QFileInfo(named).completeBaseName().count(" - "));
        EXPECT_TRUE(view->results.entries().front().second.analyzed());
        settle(*view);
    }
}

// Writing the changes of several tracks whose names change: each move is in the journal as
// soon as its file has moved (a kill cannot lose it), and no move writes the whole list; the
// command writes it once when it is done.
TEST_F(ImportTest, RenamesOfACommandAreJournalledAndTheListWrittenOnce)
{
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(write_track(music() + QString("/Song %1.wav").arg(i), 1.5, i));
    auto view = open_window();
    view->lower_ui.auto_fix_check->setChecked(false);
    view->add_paths({music()});
    ASSERT_TRUE(wait_until([&] { return run_ended(*view); }));
    view->_list_saving->saved_list->wait();
    int writes = 0;
    QObject::connect(view->_list_saving->saved_list, &deck_view::SavedListWriter::save_ended, [&] { ++writes; });
    QStringList keys;
    for (const auto& [key, record] : view->results.entries()) keys << key;
    const auto [written, errors] = view->_save_changes_for_results(keys);
    ASSERT_EQ(written, 4) << errors.join("|").toStdString();
    // No whole save yet (the command asks for one when it is done): the journal alone names
    // every new file.
    QFile journal(history_file() + ".journal");
    ASSERT_TRUE(journal.open(QIODevice::ReadOnly));
    const QByteArray lines = journal.readAll();
    for (const auto& [key, record] : view->results.entries()) {
        SCOPED_TRACE(key.toStdString());
        EXPECT_TRUE(QFileInfo(key).completeBaseName().contains(" - "));  // renamed by the pattern
        EXPECT_TRUE(lines.contains("\"" + key.toUtf8() + "\""));
    }
    view->_list_saving->saved_list->wait();
    EXPECT_EQ(writes, 0);
    view->_save_history();
    view->_list_saving->saved_list->wait();
    EXPECT_EQ(writes, 1);
    const auto saved = history::read_history(history_file().toStdString());
    EXPECT_TRUE(saved.complete);
    ASSERT_EQ(saved.records.size(), 4u);
    for (const auto& record : saved.records) EXPECT_TRUE(view->results.contains(QString::fromStdString(record.path)));
}

// The saved list is read behind the shown window and its rows arrive over several turns of
// the event loop. Whatever the user does meanwhile, the list on disk never gets shorter: a
// save waits for the restore, added files join the restored list, an analysis starts after
// it, a track asked for by the player waits for it (here the first one, whose file is gone, is
// found again under a new path), and a close leaves the saved list as it was. Every record
// ends with exactly one row.
TEST_F(ImportTest, RequestsDuringTheRestoreWaitForItAndNeverShortenTheList)
{
    // More records than the first slice of rows takes, so the rows come in several turns.
    constexpr std::size_t LISTED = 1500;
    const QString listed_file = work.path() + "/listed/Listed.wav";
    ASSERT_TRUE(write_track(listed_file, 1.0));
    ASSERT_TRUE(write_track(music() + "/New.wav", 1.0, 2));
    const QString found_file = work.path() + "/found/Found elsewhere.wav";
    ASSERT_TRUE(write_track(found_file, 1.0, 3));
    const QString found_key = QFileInfo(found_file).canonicalFilePath();
    const std::string listed_key = QFileInfo(listed_file).canonicalFilePath().toStdString();
    std::vector<models::TrackResult> saved;
    for (std::size_t i = 0; i + 1 < LISTED; ++i) {
        const std::string path = work.path().toStdString() + "/gone/Bài " + std::to_string(i) + ".mp3";
        saved.push_back({.path = path, .original_path = path, .added_at = 1.7e9 + static_cast<double>(i)});
    }
    saved.push_back({.path = listed_key, .original_path = listed_key, .added_at = 1.6e9});
    const auto saved_size = [&] {
        history::wait_for_history_saves(history_file().toStdString());
        return history::load_history(history_file().toStdString()).size();
    };

    enum class When { before_the_rows, while_the_rows_arrive };
    const struct {
        const char* label;
        When when;
        std::function<void(deck_view::DeckView&)> act;
        bool closes;
        std::size_t listed_after;
        bool analyses;
        bool relinks = false;
    } cases[] = {
        {"a save before the list is read", When::before_the_rows, [](auto& v) { v._save_history(); }, false, LISTED,
         false},
        {"a save while the rows arrive", When::while_the_rows_arrive, [](auto& v) { v._save_history(); }, false, LISTED,
         false},
        {"a folder added", When::before_the_rows, [&](auto& v) { v.add_paths({music()}); }, false, LISTED + 1, false},
        {"the analysis started", When::while_the_rows_arrive, [](auto& v) { v.analyze_pending(); }, false, LISTED,
         true},
        {"the window closed", When::before_the_rows, [](auto& v) { EXPECT_TRUE(v.close()); }, true, LISTED, false},
        {"the next track asked for, its file gone and found", When::while_the_rows_arrive,
         [](auto& v) { v.player_ui.next_button->click(); }, false, LISTED, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        QFile::remove(history_file() + ".journal");
        history::save_history(history_file().toStdString(), saved);
        relocate_choice = 0;
        picked_file = found_file;
        answer = QMessageBox::Yes;
        auto view = open_window(false);
        ASSERT_TRUE(view->restoring());
        view->actions_ui.auto_analyze_check->setChecked(false);
        EXPECT_EQ(view->status_label->text(), "Đang khôi phục lịch sử…");
        EXPECT_TRUE(view->table->isEnabled()) << "the table scrolls while its rows arrive";
        EXPECT_FALSE(view->table_header->sectionsClickable());
        EXPECT_FALSE(view->actions_ui.top_add_button->isEnabled());
        EXPECT_FALSE(view->lower_ui.save_all_button->isEnabled());

        int slices = 0;
        std::size_t rows_when_the_loop_ran = LISTED;
        QObject::connect(view->table->model(), &QAbstractItemModel::rowsInserted, view.get(), [&] {
            if (++slices != 1) return;
            // A request of the user's between the first slice and the next one: a timer of the
            // restore's own kind, started before the restore starts the one of its next slice.
            QTimer::singleShot(1, Qt::PreciseTimer, view.get(), [&] {
                rows_when_the_loop_ran = static_cast<std::size_t>(view->table->rowCount());
                if (c.when == When::while_the_rows_arrive) c.act(*view);
            });
        });
        if (c.when == When::before_the_rows) c.act(*view);
        EXPECT_EQ(saved_size(), LISTED) << "nothing is written over the list while it is read";
        if (c.closes) {
            view.reset();
            EXPECT_EQ(saved_size(), LISTED);
            continue;
        }
        bool told = false;
        bool analysing_when_told = false;
        QObject::connect(view.get(), &deck_view::DeckView::history_restored, view.get(), [&] {
            told = true;
            analysing_when_told = !view->_analysis_queue->active_workers.isEmpty();
        });
        view->wait_for_restore();
        EXPECT_TRUE(told);
        EXPECT_GE(slices, 2);
        EXPECT_LT(rows_when_the_loop_ran, LISTED) << "the event loop ran between the slices";
        EXPECT_EQ(view->results.size(), c.listed_after);
        EXPECT_EQ(static_cast<std::size_t>(view->table->rowCount()), c.listed_after);
        QSet<QString> row_keys;
        for (int row = 0; row < view->table->rowCount(); ++row) {
            const QString key = view->_row_key(row);
            EXPECT_TRUE(view->results.contains(key)) << key.toStdString();
            EXPECT_FALSE(row_keys.contains(key)) << "shown twice: " << key.toStdString();
            row_keys.insert(key);
            EXPECT_EQ(view->row_by_path.value(key, -1), row);
        }
        EXPECT_EQ(view->results.contains(found_key), c.relinks);
        EXPECT_TRUE(view->table_header->sectionsClickable());
        EXPECT_TRUE(view->actions_ui.top_add_button->isEnabled());
        EXPECT_EQ(analysing_when_told, c.analyses);
        ASSERT_TRUE(settle(*view));
        if (c.analyses) EXPECT_TRUE(view->results.find(QString::fromStdString(listed_key))->analyzed());
        view->_save_history();
        EXPECT_EQ(saved_size(), c.listed_after);
    }
}

TEST_F(ImportTest, SavesThatKeepFailingAreToldOnce)
{
    QDir().mkpath(history_file());  // a folder where the list belongs: no save can succeed
    auto view = open_window();
    view->_save_history();
    QCoreApplication::processEvents();
    EXPECT_TRUE(warnings.isEmpty());  // one failure passes quietly; the next save tries again
    for (int i = 0; i < 6; ++i) view->_save_history();
    ASSERT_TRUE(wait_until([&] { return !warnings.isEmpty(); }));
    QCoreApplication::processEvents();
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_EQ(warnings.front().first, "Không lưu được danh sách bài");
    EXPECT_TRUE(warnings.front().second.contains(history_file()));

    // Writable again: saved; failing again later in the same session is not told twice.
    QDir(history_file()).removeRecursively();
    const int saves = view->_list_saving->history_saves;
    view->_save_history();
    ASSERT_TRUE(wait_until([&] { return view->_list_saving->history_saves == saves + 1; }, 10000));
    QFile::remove(history_file());
    QDir().mkpath(history_file());
    for (int i = 0; i < 6; ++i) view->_save_history();
    QCoreApplication::processEvents();
    EXPECT_EQ(warnings.size(), 1);
}

// A save that fails is tried again on its own until one succeeds, backing off; the renames the
// fix held meanwhile (the list could not name the new files) are made once a save succeeds,
// by the retry or by the close's "Yes", and the user is told once that they wait.
TEST_F(ImportTest, FailedSavesAreRetriedAndHeldRenamesFollowTheFirstThatSucceeds)
{
    constexpr int TRACKS = 3;
    const struct {
        const char* label;
        std::vector<int> retry_ms;
        bool closes;  // room comes back and the window is closed before any retry
    } cases[] = {
        {"made after the retry", {1, 2, 4}, false},
        {"made by the close", {600000}, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const QString folder = music() + u'/' + QString::number(++n);
        for (int i = 0; i < TRACKS; ++i) ASSERT_TRUE(write_track(folder + QString::asprintf("/t%02d.wav", i), 1.0, i));
        QDir(QFileInfo(history_file()).path()).removeRecursively();
        warnings.clear();
        auto view = open_window();
        view->actions_ui.auto_analyze_check->setChecked(false);
        view->add_paths({folder});
        ASSERT_TRUE(settle(*view));
        view->_list_saving->saved_list->wait();
        view->_list_saving->saved_list->set_retry_delays(c.retry_ms);

        // Neither the list nor its journal can be written: folders hold their names.
        QFile::remove(history_file());
        QFile::remove(history_file() + ".journal");
        ASSERT_TRUE(QDir().mkpath(history_file()));
        ASSERT_TRUE(QDir().mkpath(history_file() + ".journal"));
        std::vector<bool> outcomes;
        QObject::connect(view->_list_saving->saved_list, &deck_view::SavedListWriter::save_ended, view.get(),
                         [&](bool ok) { outcomes.push_back(ok); });
        view->_save_history();
        ASSERT_TRUE(wait_until([&] { return !outcomes.empty(); }));
        view->lower_ui.auto_fix_check->setChecked(true);
        view->analyze_pending();
        ASSERT_TRUE(wait_until([&] { return run_ended(*view) && view->_writes->writer().in_flight() == 0; }));
        EXPECT_TRUE(renamed_files(folder).isEmpty());
        EXPECT_EQ(view->_pending_file_changes.size(), TRACKS);
        for (const auto& [key, record] : view->results.entries())
            EXPECT_TRUE(QString::fromStdString(record.error).contains("sẽ đổi khi lưu lại được")) << record.error;
        const auto held_notices = [&] {
            return std::count_if(warnings.begin(), warnings.end(),
                                 [](const auto& w) { return w.first == "Chưa đổi tên file"; });
        };
        ASSERT_TRUE(wait_until([&] { return held_notices() > 0; }));
        const std::size_t failed = outcomes.size();
        if (!c.closes) {
            ASSERT_TRUE(wait_until([&] { return outcomes.size() >= failed + 3; })) << "retried without a request";
        }
        EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), true), 0);

        // Room again: nothing but the retry, or the close, saves.
        QDir(history_file()).removeRecursively();
        QDir(history_file() + ".journal").removeRecursively();
        if (c.closes) {
            answer = QMessageBox::Yes;
            EXPECT_TRUE(view->close());
        } else {
            ASSERT_TRUE(wait_until(
                [&] { return view->_pending_file_changes.isEmpty() && view->_writes->writer().in_flight() == 0; }));
            view->_list_saving->saved_list->wait();
        }
        const QStringList renamed = renamed_files(folder);
        EXPECT_EQ(renamed.size(), TRACKS);
        std::set<QString> saved;
        for (const auto& record : history::load_history(history_file().toStdString()))
            saved.insert(QFileInfo(QString::fromStdString(record.path)).canonicalFilePath());
        EXPECT_EQ(saved, std::set<QString>(renamed.begin(), renamed.end()));
        EXPECT_EQ(held_notices(), 1);
        settle(*view);
    }
}

// Held renames outlive the program: a record saved with the held-rename note comes back into
// the pause, so a line the journal takes makes its rename, and a close before that offers it.
TEST_F(ImportTest, RestoredHeldRenamesAreMadeOrOfferedByTheClose)
{
    const struct {
        const char* label;
        std::vector<int> retry_ms;
        bool closes;  // the window is closed before the pause's first step
    } cases[] = {
        {"made once a journal line is taken", {1}, false},
        {"offered and made by the close", {600000}, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const QString folder = music() + u'/' + QString::number(++n);
        const QString track = folder + "/t00.wav";
        ASSERT_TRUE(write_track(track, 1.0));
        models::TrackResult held{.path = track.toStdString(), .original_path = track.toStdString()};
        held.bpm = 120.0;
        held.camelot = "8A";
        held.musical_key = "A Minor";
        held.energy = 6;
        held.status = "Đã phân tích · Tự động sửa chưa đủ";
        held.error = std::string("Tên file: ") + track_writes::RENAMES_PAUSED_TEXT;
        QDir(QFileInfo(history_file()).path()).removeRecursively();
        history::save_history(history_file().toStdString(), {held});
        questions.clear();

        auto view = open_window(false);
        view->_list_saving->saved_list->set_retry_delays(c.retry_ms);
        view->wait_for_restore();
        if (c.closes) {
            answer = QMessageBox::Yes;
            EXPECT_TRUE(view->close());
            ASSERT_EQ(questions.size(), 1);
            EXPECT_TRUE(questions.front().second.contains("t00.wav")) << questions.front().second.toStdString();
        } else {
            ASSERT_TRUE(wait_until([&] {
                return renamed_files(folder).size() == 1 && view->_pending_file_changes.isEmpty() &&
                       view->_writes->writer().in_flight() == 0;
            }));
            view->_list_saving->saved_list->wait();
        }
        const QStringList renamed = renamed_files(folder);
        ASSERT_EQ(renamed.size(), 1);
        EXPECT_FALSE(QFileInfo::exists(track));
        const auto saved = history::load_history(history_file().toStdString());
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(QFileInfo(QString::fromStdString(saved.front().path)).canonicalFilePath(), renamed.front());
        EXPECT_EQ(saved.front().error, "");
    }
}

// With the journal unwritable and the list writable, a held rename waits without saving the
// list over and over: the pause looks at the journal on the steps of the retry series, and a
// save that succeeds lifts nothing. Once the journal takes a line the rename is made.
TEST_F(ImportTest, AJournalThatRefusesLinesHoldsRenamesWithoutSavingTheListAgainAndAgain)
{
    const QString folder = music() + "/1";
    ASSERT_TRUE(write_track(folder + "/t00.wav", 1.0));
    auto view = open_window();
    view->actions_ui.auto_analyze_check->setChecked(false);
    view->add_paths({folder});
    ASSERT_TRUE(settle(*view));
    view->_list_saving->saved_list->wait();
    view->_list_saving->saved_list->set_retry_delays({1});
    const QString journal = history_file() + ".journal";
    QFile::remove(journal);
    ASSERT_TRUE(QDir().mkpath(journal));  // a folder at the journal's name; the list saves
    view->lower_ui.auto_fix_check->setChecked(true);
    view->analyze_pending();
    ASSERT_TRUE(wait_until([&] {
        return run_ended(*view) && view->_writes->writer().in_flight() == 0 && !view->_list_saving->history_save_timer->isActive();
    }));
    view->_list_saving->saved_list->wait();
    QCoreApplication::processEvents();
    view->_list_saving->saved_list->wait();
    ASSERT_EQ(view->_pending_file_changes.size(), 1);

    // Steps of the series pass while the window is idle: each looks at the journal, none saves.
    const int saves = view->_list_saving->history_saves;
    const std::size_t steps = view->_writes->rename_pause_steps();
    ASSERT_TRUE(wait_until([&] { return view->_writes->rename_pause_steps() >= steps + 20; }));
    view->_list_saving->saved_list->wait();
    EXPECT_LE(view->_list_saving->history_saves - saves, 1);
    EXPECT_TRUE(renamed_files(folder).isEmpty());
    ASSERT_EQ(view->results.size(), 1u);
    EXPECT_TRUE(
        QString::fromStdString(view->results.entries().front().second.error).contains("sẽ đổi khi lưu lại được"));

    QDir(journal).removeRecursively();
    ASSERT_TRUE(wait_until([&] {
        return renamed_files(folder).size() == 1 && view->_pending_file_changes.isEmpty() &&
               view->_writes->writer().in_flight() == 0;
    }));
    settle(*view);
}

// A save copies only the records handed out for change since the saves before it, yet no
// change is left behind: one made through a pointer taken before a save and used after it,
// one stored by insert, and one in a record that was handed out many saves ago.
TEST_F(ImportTest, SavesCopyWhatChangedAndMissNoChange)
{
    deck_view::SavedListWriter writer(nullptr);
    deck_view::TrackList list;
    for (int i = 0; i < 200; ++i) {
        const std::string path = "/m/" + std::to_string(i) + ".wav";
        list.insert(QString::fromStdString(path), models::TrackResult{.path = path, .added_at = 1.0});
    }
    const auto saved_status = [&](int i) {
        writer.save_async(history_file(), list);
        writer.wait();
        for (const auto& r : history::load_history(history_file().toStdString()))
            if (r.path == "/m/" + std::to_string(i) + ".wav") return r.status;
        return std::string("(not saved)");
    };
    EXPECT_EQ(saved_status(0), models::DEFAULT_TRACK_STATUS);
    models::TrackResult* held = list.find("/m/7.wav");
    writer.save_async(history_file(), list);  // a save while the pointer is held
    held->status = "changed after the save";
    EXPECT_EQ(saved_status(7), "changed after the save");
    models::TrackResult stored = *list.find("/m/9.wav");
    stored.status = "stored";
    list.insert("/m/9.wav", stored);
    EXPECT_EQ(saved_status(9), "stored");
    // Held for longer than the saves that look at it: still written within a bounded number.
    models::TrackResult* long_held = list.find("/m/11.wav");
    for (int i = 0; i < 5; ++i) saved_status(0);
    long_held->status = "changed much later";
    bool written = false;
    for (int i = 0; i < 80 && !written; ++i) written = saved_status(11) == "changed much later";
    EXPECT_TRUE(written);
}

// The list through long runs of re-keys (erase, then insert under the new key), replacements,
// erases, looks at the whole order, sorts and removals of many keys, against a plain list of
// keys: every record found under its key, the size right, and the order that of the plain list
// (a re-keyed record at the end). More erases between two looks than the list keeps marked are
// among them.
TEST(TrackList, KeepsKeysAndOrderThroughRunsOfReKeys)
{
    deck_view::TrackList list;
    std::vector<QString> order;  // the reference
    int next_name = 0;
    const auto add = [&] {
        const QString key = QStringLiteral("/m/%1.wav").arg(next_name++);
        list.insert(key, models::TrackResult{.path = key.toStdString()});
        order.push_back(key);
    };
    const auto erase = [&](std::size_t at) {
        ASSERT_TRUE(list.erase(order[at]));
        order.erase(order.begin() + static_cast<std::ptrdiff_t>(at));
    };
    const auto check_all = [&](const char* after) {
        SCOPED_TRACE(after);
        ASSERT_EQ(list.size(), order.size());
        for (const QString& key : order) {
            const models::TrackResult* found = std::as_const(list).find(key);
            ASSERT_NE(found, nullptr) << key.toStdString();
            EXPECT_EQ(found->path, key.toStdString());
        }
        std::vector<QString> listed;
        for (const auto& [key, record] : list.entries()) listed.push_back(key);
        EXPECT_EQ(listed, order);
        for (const auto& [key, record] : list.entries()) EXPECT_EQ(record.path, key.toStdString());
    };
    for (int i = 0; i < 300; ++i) add();
    std::uint32_t seed = 12345;
    const auto pick = [&seed](std::size_t below) {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<std::size_t>(seed >> 8) % below;
    };
    // Looks at the order in the first steps only: the later ones erase more than the list keeps
    // marked between two looks.
    for (int step = 0; step < 8000; ++step) {
        const std::size_t at = pick(order.size());
        switch (pick(10)) {
            case 0:  // a record replaced under its own key keeps its place
                list.insert(order[at], models::TrackResult{.path = order[at].toStdString(), .status = "again"});
                break;
            case 1:
                erase(at);
                add();
                break;
            case 2:
                if (step < 1500 && step % 50 == 0) check_all("a look at the order");
                break;
            default: {  // a re-key: the record moves to the end under its new name
                const QString new_key = QStringLiteral("/m/%1.wav").arg(next_name++);
                ASSERT_TRUE(list.erase(order[at]));
                list.insert(new_key, models::TrackResult{.path = new_key.toStdString()});
                order.erase(order.begin() + static_cast<std::ptrdiff_t>(at));
                order.push_back(new_key);
            }
        }
        if (const QString& last = order.back(); std::as_const(list).find(last)->path != last.toStdString())
            FAIL() << "step " << step;
    }
    check_all("the run");
    // A sort (the reverse order) and a removal of every third key.
    std::vector<std::size_t> reversed(order.size());
    for (std::size_t i = 0; i < reversed.size(); ++i) reversed[i] = reversed.size() - 1 - i;
    for (int i = 0; i < 7; ++i) {
        const QString key = QStringLiteral("/m/x%1.wav").arg(i);
        list.erase(order[static_cast<std::size_t>(i)]);  // marked, then the sort closes them up
        list.insert(key, models::TrackResult{.path = key.toStdString()});
        order.erase(order.begin() + i);
        order.push_back(key);
    }
    list.reorder(reversed);
    std::reverse(order.begin(), order.end());
    check_all("a sort");
    // A sort that moves records along long cycles, and one that leaves some in place.
    std::vector<std::size_t> shuffled(order.size());
    for (std::size_t i = 0; i < shuffled.size(); ++i) shuffled[i] = i;
    for (std::size_t i = shuffled.size() - 1; i > 0; --i) std::swap(shuffled[i], shuffled[pick(i + 1)]);
    for (std::size_t i = 0; i < shuffled.size(); i += 5) {
        const auto at = std::find(shuffled.begin(), shuffled.end(), i);
        std::swap(*at, shuffled[i]);
    }
    std::vector<QString> reordered;
    for (const std::size_t i : shuffled) reordered.push_back(order[i]);
    list.reorder(shuffled);
    order = reordered;
    check_all("a shuffled sort");
    QSet<QString> removed;
    for (std::size_t i = 0; i < order.size(); i += 3) removed.insert(order[i]);
    list.erase(*removed.begin());
    std::erase(order, *removed.begin());
    list.erase_all(removed);
    std::erase_if(order, [&removed](const QString& key) { return removed.contains(key); });
    check_all("a removal of many keys");
}

// Requests that fold into one save are each counted once, so the failure notice comes with the
// third failed request, never with a second one that waited beside the first.
TEST_F(ImportTest, ThreeMergedRequestsAreCountedOnceEach)
{
    auto view = open_window();
    view->_list_saving->saved_list->wait();
    const int saves = view->_list_saving->history_saves;
    for (int i = 0; i < 3; ++i) view->_save_history();
    view->_list_saving->saved_list->wait();
    EXPECT_EQ(view->_list_saving->history_saves, saves + 3);

    QFile::remove(history_file());
    QDir().mkpath(history_file());  // a folder where the list belongs: no save can succeed
    for (int i = 0; i < 2; ++i) view->_save_history();
    view->_list_saving->saved_list->wait();
    QCoreApplication::processEvents();
    EXPECT_TRUE(warnings.isEmpty());
    view->_save_history();
    ASSERT_TRUE(wait_until([&] { return !warnings.isEmpty(); }));
    EXPECT_EQ(warnings.front().first, "Không lưu được danh sách bài");
    EXPECT_EQ(view->_list_saving->history_saves, saves + 3);
}

TEST_F(ImportTest, PromotionOfTheReleaseFetchOpensOnClick)
{
    const std::string url = public_setup::WEBSITE_URL() + "/uu-dai?a=1&b=2";
    const std::string message = "Giảm 30% \"Tết\" & <b>quà</b> cho bạn";
    auto view = open_window();
    view->set_promotion_fetch([&] {
        return QVariant::fromValue(
            promotion::Promotion{.title = "Ưu đãi", .message = message, .button_text = "Xem", .url = url});
    });
    view->_start_promotion_fetch();
    ASSERT_TRUE(wait_until([&] { return !view->header_ui.promotion_banner->isHidden(); }, 10000));

    test_support::UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    view->header_ui.promotion_open_button->click();
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(catcher.urls.front(), QUrl(QString::fromStdString(url)));

    // The tooltips show the texts as they are: no entities, no markup taking effect.
    const auto shown = [](const QString& tooltip) {
        EXPECT_TRUE(Qt::mightBeRichText(tooltip));  // so Qt renders it rather than printing it
        QTextDocument document;
        document.setHtml(tooltip);
        return document.toPlainText();
    };
    EXPECT_EQ(shown(view->header_ui.promotion_message->toolTip()), QString::fromStdString(message));
    EXPECT_EQ(shown(view->header_ui.promotion_open_button->toolTip()),
              QStringLiteral("Mở ưu đãi trên website: ") + QString::fromStdString(url));
}

}  // namespace

