// The main road of the program as a DJ walks it, on a real X server (a private Xvfb):
// a folder of generated tracks is dropped on the track table, analysed, compared row by row
// with what zelvar-analyze says of the same files, written into tags and file names by the
// rename pattern, one name edited through the context menu, previewed on a PulseAudio null
// sink, closed with pending changes (cancelled once, then saved), reopened with the list
// restored, and finally the built program itself starts on the same settings and data and
// keeps the list. Each step leaves a screenshot in the build folder.
//
// The steps are the tests of one suite and run in order in one process, sharing one window:
// CTest runs the whole program as one test. A step whose part of the window is not in this
// build is skipped with the reason; a step after a failed one is skipped as well, so the
// failure that matters is the first.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QJsonArray>
#include <QLabel>
#include <QMediaPlayer>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTableWidget>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>

#include "app/app.h"
#include "app/app_environment.h"
#include "e2e_support.h"
#include "records/history.h"
#include "records/models.h"
#include "shared/branding.h"
#include "support/qt_app.h"
#include "support/x_display.h"
#include "tags/metadata.h"
#include "widgets/widgets.h"
#include "window/deck_view.h"

#if __has_include("window/player/null_sink.h")
#include "window/player/null_sink.h"
#define ZELVAR_E2E_HAS_NULL_SINK 1
#endif

namespace {

using deck_view::DeckView;

const QString SHOTS = QStringLiteral(ZELVAR_SCREENSHOT_DIR);
// Bounds against a hang only, generous for a loaded two-core CI machine; nothing asserts a time.
constexpr int ANALYSIS_BOUND_MS = 90000;
constexpr int SHORT_BOUND_MS = 20000;

// ---- Parts of the window that land separately: detected at compile time, so this test
// builds against any state of the window and names what it skips.
template <class View>
constexpr bool has_import_work = requires(View& v) { v._analysis_queue->_analysis_finished(QString(), QVariant()); };
template <class View>
constexpr bool has_file_actions = requires { typename View::ActionDialogs; };
template <class View>
constexpr bool has_player_work = requires(View& v) { v.pause_current_track(); };

// Every question the window asked, with the answer given.
struct Asked {
    QString title;
    QString text;
};

struct Road {
    app_test::Sandbox sandbox;
    QString music;  // the dropped folder
    std::vector<e2e::TrackSpec> specs;
    QStringList files;  // absolute paths, as generated
    e2e::ToolView tool;
    std::unique_ptr<QMainWindow> window;
    std::unique_ptr<e2e::ModalGuard> guard;
    // Answers of the window's Yes/No(/Cancel) questions, by title; unlisted titles get No.
    std::map<QString, QMessageBox::StandardButton> answers;
    QList<Asked> asked;
    QList<Asked> notices;  // information and warning boxes
    std::optional<QString> typed_name;  // the answer of the context menu's name box
    QString history_path;               // where the window saves its list
    bool broken = false;                // an earlier step failed
    QString player_failure;             // why no null sink could be had

    DeckView* view() const { return static_cast<DeckView*>(window.get()); }
};

Road& road()
{
    static Road* made = new Road();
    return *made;
}

QMessageBox::StandardButton answer(const QString& title, const QString& text)
{
    Road& r = road();
    r.asked.append({title, text});
    const auto it = r.answers.find(title);
    return it == r.answers.end() ? QMessageBox::No : it->second;
}

template <class View>
void install_stand_ins(View& view)
{
    Road& r = road();
    view.set_prompts(deck_view::Prompts{
        [](QWidget*, const QString& title, const QString& text) { road().notices.append({title, text}); },
        [](QWidget*, const QString& title, const QString& text) { road().notices.append({title, text}); }});
    if constexpr (has_import_work<View>) {
        auto dialogs = View::default_import_dialogs();
        dialogs.question = [](QWidget*, const QString& title, const QString& text, QMessageBox::StandardButtons,
                              QMessageBox::StandardButton) { return answer(title, text); };
        view.set_import_dialogs(std::move(dialogs));
    }
    if constexpr (has_file_actions<View>) {
        auto dialogs = View::default_action_dialogs();
        dialogs.ask = [](QWidget*, QMessageBox::Icon, const QString& title, const QString& text,
                         QMessageBox::StandardButton) { return answer(title, text); };
        dialogs.get_text = [](QWidget*, const QString& title, const QString&, const QString&) {
            road().asked.append({title, QString()});
            return road().typed_name;
        };
        dialogs.critical = [](QWidget*, const QString& title, const QString& text) {
            road().notices.append({title, text});
        };
        view.set_action_dialogs(std::move(dialogs));
    }
    (void)r;
}

// The window as the program makes it, with the program's look, shown on the display.
void open_window()
{
    Road& r = road();
    r.window = app::make_main_window(app::StartupContext{}).window;
    ASSERT_TRUE(dynamic_cast<DeckView*>(r.window.get()));
    install_stand_ins(*r.view());
    r.history_path = r.view()->history_path;
    r.window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(r.window.get(), SHORT_BOUND_MS));
    // The saved list is read in the background and its rows arrive after the window shows.
    r.view()->wait_for_restore();
}

QString cell(int row, int column)
{
    const QTableWidgetItem* item = road().view()->table->item(row, column);
    return item ? item->text() : QString();
}

int row_of(const QString& path)
{
    return road().view()->row_by_path.value(path, -1);
}

void select_paths(const QStringList& paths)
{
    DeckView& view = *road().view();
    view.table->clearSelection();
    QItemSelection selection;
    for (const QString& path : paths) {
        const int row = row_of(path);
        ASSERT_GE(row, 0) << path.toStdString();
        selection.select(view.table->model()->index(row, 0),
                         view.table->model()->index(row, view.table->columnCount() - 1));
    }
    view.table->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

// Every listed track analysed, no job running and no quality scan pending.
bool all_settled()
{
    const DeckView& view = *road().view();
    if (!view._analysis_queue->active_workers.isEmpty() || view.results.size() != static_cast<std::size_t>(road().files.size())) return false;
    for (const auto& [key, record] : view.results.entries()) {
        if (!record.analyzed() || record.quality.state == "pending") return false;
    }
    return true;
}

std::vector<models::TrackResult> saved_list()
{
    return history::load_history(road().history_path.toStdString());
}

// The tag values another program reads from the file (ffprobe's container and stream tags).
QStringList ffprobe_tag_values(const QString& path)
{
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                                            QStringLiteral("format_tags:stream_tags"), QStringLiteral("-of"),
                                            QStringLiteral("json"), path});
    if (!probe.waitForFinished(20000)) return {};
    const QJsonObject root = QJsonDocument::fromJson(probe.readAllStandardOutput()).object();
    QStringList values;
    auto take = [&](const QJsonObject& tags) {
        for (auto it = tags.begin(); it != tags.end(); ++it) values << it.value().toString();
    };
    take(root.value(QStringLiteral("format")).toObject().value(QStringLiteral("tags")).toObject());
    for (const auto& stream : root.value(QStringLiteral("streams")).toArray())
        take(stream.toObject().value(QStringLiteral("tags")).toObject());
    return values;
}

class Road_ : public ::testing::Test {
   protected:
    static void SetUpTestSuite()
    {
        Road& r = road();
        ASSERT_TRUE(r.sandbox.valid());
        r.sandbox.apply_to_this_process();
        qputenv("HOME", r.sandbox.path(QStringLiteral("home")).toUtf8());
#ifdef ZELVAR_E2E_HAS_NULL_SINK
        // The player's backend on this desktop; the sound server must be there before Qt
        // Multimedia first connects.
        if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "gstreamer");
        if (!player_test::NullSinkServer::instance().ready())
            r.player_failure = player_test::NullSinkServer::instance().failure();
#endif
        QApplication& application = test_support::qt_app();
        app::_configure_application_appearance(application);

        r.music = r.sandbox.path(QStringLiteral("home/Music/Tối thứ Bảy"));
        r.specs = e2e::default_tracks();
        for (const auto& spec : r.specs) {
            const QString path = r.music + QLatin1Char('/') + spec.relative_path;
            const QString failure = e2e::generate_track(path, spec);
            ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
            r.files << QFileInfo(path).absoluteFilePath();
        }
        QFile notes(r.music + QStringLiteral("/notes.txt"));
        ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
        notes.write("not audio\n");
        notes.close();
        // The analyser's view first, before the window's jobs share the processor.
        r.tool = e2e::run_analyze_tool(QStringLiteral(ZELVAR_ANALYZE_EXE), {r.music});
        r.guard = std::make_unique<e2e::ModalGuard>();
    }

    static void TearDownTestSuite()
    {
        road().window.reset();
#ifdef ZELVAR_E2E_HAS_NULL_SINK
        player_test::NullSinkServer::instance().stop();
#endif
    }

    void SetUp() override
    {
        if (road().broken) GTEST_SKIP() << "an earlier step failed";
    }
    void TearDown() override
    {
        const QStringList stray = road().guard ? road().guard->take() : QStringList();
        EXPECT_TRUE(stray.isEmpty()) << "unexpected modal boxes: " << stray.join(QStringLiteral("\n")).toStdString();
        if (HasFailure()) road().broken = true;
    }
};

// ---- 1. The folder is dropped on the table; the same folder dropped on the window adds nothing.
TEST_F(Road_, S1_DroppedFolderBecomesRows)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run under xvfb-run";
    open_window();
    Road& r = road();
    DeckView& view = *r.view();
    ASSERT_TRUE(r.tool.failure.isEmpty()) << r.tool.failure.toStdString();
    ASSERT_EQ(r.tool.lines.size(), r.files.size());
    EXPECT_TRUE(e2e::save_screenshot(view, SHOTS, QStringLiteral("01_empty_window.png")));

    auto drop_on = [&](QWidget* target) {
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(r.music)});
        const QPoint at = target->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        EXPECT_TRUE(enter.isAccepted());
        QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &move);
        QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &drop);
        EXPECT_TRUE(drop.isAccepted());
    };
    drop_on(view.table->viewport());
    ASSERT_EQ(view.results.size(), static_cast<std::size_t>(r.files.size())) << view.status_label->text().toStdString();
    for (const QString& file : r.files) EXPECT_GE(row_of(file), 0) << file.toStdString();

    // The window's own drop handling (outside the table) with the same folder: nothing new.
    // Sent before the event loop runs again, so the analysis run (started from the loop) has
    // not begun and cannot overwrite the status line before it is read.
    drop_on(&view);
    EXPECT_EQ(view.results.size(), static_cast<std::size_t>(r.files.size()));
    if constexpr (has_import_work<DeckView>) {
        EXPECT_EQ(view.status_label->text(), QStringLiteral("Đã thêm 0 bài · Tổng %1").arg(r.files.size()));
    }
    EXPECT_TRUE(e2e::save_screenshot(view, SHOTS, QStringLiteral("02_dropped.png")));
}

// ---- 2. Analysis runs by itself; each row says what zelvar-analyze says of its file.
TEST_F(Road_, S2_AnalysedRowsMatchTheAnalyser)
{
    if constexpr (!has_import_work<DeckView>) {
        GTEST_SKIP() << "the analysis queue of the window (import work: _analysis_finished) is not in this build";
    } else {
        Road& r = road();
        DeckView& view = *r.view();
        // A screenshot while the jobs run, when the run is caught in flight.
        if (e2e::wait_until([&] { return !view._analysis_queue->active_workers.isEmpty(); }, 5000)) {
            EXPECT_TRUE(e2e::save_screenshot(view, SHOTS, QStringLiteral("03_run_seen_busy.png")));
        }
        ASSERT_TRUE(e2e::wait_until(all_settled, ANALYSIS_BOUND_MS)) << view.status_label->text().toStdString();
        EXPECT_EQ(view.status_label->text(),
                  QStringLiteral("Hoàn tất · %1 bài đã phân tích").arg(r.files.size()));

        for (std::size_t i = 0; i < static_cast<std::size_t>(r.files.size()); ++i) {
            const QString& file = r.files[static_cast<qsizetype>(i)];
            SCOPED_TRACE(file.toStdString());
            const int row = row_of(file);
            ASSERT_GE(row, 0);
            const QJsonObject line = r.tool.lines.value(file);
            ASSERT_FALSE(line.isEmpty());
            ASSERT_TRUE(line.value(QStringLiteral("error")).toString().isEmpty()) << line.value("error").toString().toStdString();
            EXPECT_EQ(cell(row, 3), DeckView::_format_bpm(line.value(QStringLiteral("bpm")).toDouble()));
            EXPECT_EQ(cell(row, 4), line.value(QStringLiteral("musical_key")).toString());
            EXPECT_EQ(cell(row, 5), line.value(QStringLiteral("camelot")).toString());
            EXPECT_EQ(cell(row, 7), view._format_energy_display(line.value(QStringLiteral("energy")).toInt()));
            models::AudioQuality expected_quality;
            if (line.value(QStringLiteral("spectral_cutoff_hz")).isDouble())
                expected_quality.spectral_cutoff_hz = line.value(QStringLiteral("spectral_cutoff_hz")).toDouble();
            EXPECT_EQ(cell(row, 9), QString::fromStdString(expected_quality.indicator()));
            // The generated track's own key and tempo: the analyser is not its own reference.
            const auto& spec = r.specs[i];
            EXPECT_EQ(cell(row, 5), spec.camelot);
            EXPECT_NEAR(line.value(QStringLiteral("bpm")).toDouble(), spec.bpm, 1.5);
        }
        // Auto-fix is off at the first start: the results wait as unwritten changes.
        EXPECT_EQ(view._pending_file_changes.size(), static_cast<qsizetype>(r.files.size()));
        // The list is saved when the run ends, with the results in it.
        const auto saved = saved_list();
        ASSERT_EQ(saved.size(), static_cast<std::size_t>(r.files.size()));
        for (const auto& record : saved) EXPECT_TRUE(record.analyzed()) << record.path;
        view.table->selectRow(0);
        EXPECT_TRUE(e2e::save_screenshot(view, SHOTS, QStringLiteral("04_analysed.png")));
    }
}

// ---- 3. "LƯU THAY ĐỔI" writes tags and names by the chosen pattern for the selected tracks.
TEST_F(Road_, S3_SaveWritesTagsAndPatternNames)
{
    if constexpr (!has_import_work<DeckView>) {
        GTEST_SKIP() << "writing changes (import work: _save_changes_for_results) is not in this build";
    } else {
        Road& r = road();
        DeckView& view = *r.view();
        const QString pattern = QStringLiteral("Key - Tempo - Tên file");
        const int index = view.sidebar_ui.pattern_combo->findText(pattern);
        ASSERT_GE(index, 0);
        view.sidebar_ui.pattern_combo->setCurrentIndex(index);

        const QStringList chosen{r.files[0], r.files[1]};
        std::vector<models::TrackResult> before;
        for (const QString& file : chosen) before.push_back(*view.results.find(file));
        select_paths(chosen);
        r.answers[QStringLiteral("Lưu thay đổi đang chọn")] = QMessageBox::Yes;
        view.lower_ui.save_all_button->click();
        ASSERT_FALSE(r.asked.isEmpty());
        EXPECT_EQ(r.asked.back().title, QStringLiteral("Lưu thay đổi đang chọn"));

        for (std::size_t i = 0; i < before.size(); ++i) {
            const auto& old = before[i];
            SCOPED_TRACE(old.path);
            const QString expected = QString::fromStdString(metadata::build_renamed_path(
                old, pattern.toStdString(), false, std::nullopt, view._rename_key_format().toStdString(),
                view._energy_format().toStdString()));
            EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(old.path)));
            ASSERT_TRUE(QFileInfo::exists(expected));
            const int row = row_of(expected);
            ASSERT_GE(row, 0);
            EXPECT_EQ(cell(row, 1), QFileInfo(expected).fileName());
            EXPECT_FALSE(view._pending_file_changes.contains(expected));
            const auto tags = metadata::read_existing_analysis(expected.toStdString());
            ASSERT_TRUE(tags.key.has_value());
            EXPECT_EQ(tags.key->camelot, old.camelot);
            EXPECT_EQ(tags.bpm, static_cast<int>(std::lround(*old.bpm)));
            // Read by another program too: the key code is among the file's tags.
            const QStringList values = ffprobe_tag_values(expected);
            EXPECT_TRUE(values.contains(QString::fromStdString(old.camelot))) << values.join(u',').toStdString();
            // The energy has a tag of its own: the file's artist is still the artist.
            EXPECT_TRUE(values.contains(QString::fromUtf8(e2e::TRACK_ARTIST))) << values.join(u',').toStdString();
            r.files[static_cast<qsizetype>(i)] = expected;
        }
        EXPECT_EQ(view._pending_file_changes.size(), r.files.size() - chosen.size());
        EXPECT_TRUE(e2e::save_screenshot(view, SHOTS, QStringLiteral("05_saved_two.png")));
    }
}

// ---- 4. One file renamed by hand through the table's context menu ("Sửa tên bài…").
TEST_F(Road_, S4_ContextMenuRename)
{
    if constexpr (!has_file_actions<DeckView>) {
        GTEST_SKIP() << "the file actions of the window (edit_selected_filename with its dialogs) are not in this "
                        "build";
    } else {
        Road& r = road();
        DeckView& view = *r.view();
        const QString old_path = r.files[2];
        const int row = row_of(old_path);
        ASSERT_GE(row, 0);
        r.typed_name = QStringLiteral("Deep Blue (Extended Mix)");
        bool triggered = false;
        view.set_menu_runner([&](QMenu& menu) {
            for (QAction* action : menu.actions()) {
                if (action->text() == QStringLiteral("Sửa tên bài…") && action->isEnabled()) {
                    action->trigger();
                    triggered = true;
                }
            }
        });
        const QRect cell_rect = view.table->visualItemRect(view.table->item(row, 1));
        view.show_track_context_menu(cell_rect.center());
        ASSERT_TRUE(triggered);
        const QString renamed = QFileInfo(old_path).absolutePath() + QStringLiteral("/Deep Blue (Extended Mix).flac");
        ASSERT_TRUE(QFileInfo::exists(renamed)) << view.status_label->text().toStdString();
        EXPECT_FALSE(QFileInfo::exists(old_path));
        EXPECT_GE(row_of(renamed), 0);
        // The rename itself writes no tags: the analysis results still wait to be written.
        if constexpr (has_import_work<DeckView>) {
            EXPECT_TRUE(view._pending_file_changes.contains(renamed));
        }
        r.files[2] = renamed;
        EXPECT_TRUE(e2e::save_screenshot(view, SHOTS, QStringLiteral("06_renamed_by_hand.png")));
    }
}

// ---- 5. A track plays on the null sink: position advances, pause holds it.
TEST_F(Road_, S5_PreviewPlaysOnTheNullSink)
{
#ifndef ZELVAR_E2E_HAS_NULL_SINK
    GTEST_SKIP() << "the preview player work (and its null-sink server for tests) is not in this build";
#else
    if constexpr (!has_player_work<DeckView>) {
        GTEST_SKIP() << "the preview player of the window (pause_current_track) is not in this build";
    } else {
        Road& r = road();
        if (!r.player_failure.isEmpty()) GTEST_SKIP() << "no PulseAudio null sink: " << r.player_failure.toStdString();
        DeckView& view = *r.view();
        const QString file = r.files[3];
        ASSERT_GE(row_of(file), 0);
        view.play_track(*view.results.find(file));
        ASSERT_TRUE(e2e::wait_until(
            [&] { return view._preview_player->player->playbackState() == QMediaPlayer::PlayingState && view._preview_player->player->position() > 300; },
            SHORT_BOUND_MS))
            << view.status_label->text().toStdString() << " / " << view._preview_player->player->errorString().toStdString();
        EXPECT_TRUE(view.player_ui.now_playing_name->text().contains(QStringLiteral("Warehouse")) ||
                    view.player_ui.now_playing_name->toolTip().contains(QStringLiteral("Warehouse")))
            << view.player_ui.now_playing_name->text().toStdString();
        EXPECT_TRUE(e2e::save_screenshot(view, SHOTS, QStringLiteral("07_playing.png")));
        view.toggle_playback();
        ASSERT_TRUE(e2e::wait_until([&] { return view._preview_player->player->playbackState() == QMediaPlayer::PausedState; },
                                    SHORT_BOUND_MS));
        const qint64 held = view._preview_player->player->position();
        QTest::qWait(300);
        EXPECT_EQ(view._preview_player->player->position(), held);
    }
#endif
}

// ---- 6. Closing with unwritten changes: Cancel keeps the window; Yes writes them and closes.
TEST_F(Road_, S6_CloseWithPendingChanges)
{
    if constexpr (!has_import_work<DeckView>) {
        GTEST_SKIP() << "the close question (import work) is not in this build";
    } else {
        Road& r = road();
        DeckView& view = *r.view();
        const qsizetype pending = view._pending_file_changes.size();
        ASSERT_GT(pending, 0);
        const QString title = QStringLiteral("Còn thay đổi chưa lưu");
        EXPECT_TRUE(e2e::save_screenshot(view, SHOTS, QStringLiteral("08_before_close.png")));
        r.answers[title] = QMessageBox::Cancel;
        const int asked_before = r.asked.size();
        view.close();
        QTest::qWait(50);
        EXPECT_TRUE(view.isVisible());
        ASSERT_EQ(r.asked.size(), asked_before + 1);
        EXPECT_EQ(r.asked.back().title, title);
        EXPECT_TRUE(r.asked.back().text.startsWith(
            QStringLiteral("Có %1 file chưa được ghi tag/đổi tên vào file thật:").arg(pending)))
            << r.asked.back().text.toStdString();
        EXPECT_EQ(view._pending_file_changes.size(), pending);

        r.answers[title] = QMessageBox::Yes;
        view.close();
        ASSERT_TRUE(e2e::wait_until([&] { return !view.isVisible(); }, SHORT_BOUND_MS));
        EXPECT_TRUE(view._pending_file_changes.isEmpty());
        // Every file now carries the pattern's name and its tags; the saved list names them.
        QStringList now;
        for (const auto& [key, record] : view.results.entries()) {
            now << key;
            EXPECT_TRUE(QFileInfo::exists(key)) << key.toStdString();
            EXPECT_TRUE(metadata::read_existing_analysis(key.toStdString()).key.has_value()) << key.toStdString();
        }
        QStringList saved;
        for (const auto& record : saved_list()) saved << QString::fromStdString(record.path);
        now.sort();
        saved.sort();
        EXPECT_EQ(saved, now);
        r.files = now;
    }
}

// ---- 7. A new window (as at the next start) restores the list as it was closed.
TEST_F(Road_, S7_RestartRestoresTheList)
{
    if constexpr (!has_import_work<DeckView>) {
        GTEST_SKIP() << "the saved track list (import work) is not in this build";
    } else {
        Road& r = road();
        std::map<QString, models::TrackResult> closed;
        for (const auto& [key, record] : r.view()->results.entries()) closed.emplace(key, record);
        r.window.reset();
        open_window();
        DeckView& view = *r.view();
        EXPECT_EQ(view.status_label->text(), QStringLiteral("Đã khôi phục lịch sử · %1 bài").arg(closed.size()));
        ASSERT_EQ(view.results.size(), closed.size());
        for (const auto& [key, record] : closed) {
            SCOPED_TRACE(key.toStdString());
            ASSERT_TRUE(view.results.contains(key));
            const auto& back = *view.results.find(key);
            EXPECT_EQ(back.camelot, record.camelot);
            EXPECT_EQ(back.bpm, record.bpm);
            EXPECT_EQ(back.energy, record.energy);
            EXPECT_EQ(back.original_path, record.original_path);
            const int row = row_of(key);
            ASSERT_GE(row, 0);
            EXPECT_EQ(cell(row, 1), QFileInfo(key).fileName());
            EXPECT_EQ(cell(row, 5), QString::fromStdString(record.camelot));
        }
        EXPECT_TRUE(view._pending_file_changes.isEmpty());
        EXPECT_TRUE(e2e::save_screenshot(view, SHOTS, QStringLiteral("09_restored.png")));
        const int asked_before = r.asked.size();
        view.close();
        EXPECT_FALSE(view.isVisible());
        EXPECT_EQ(r.asked.size(), asked_before) << "no question without pending changes";
        r.window.reset();
    }
}

// ---- 8. The built program on the same settings and data shows the list and keeps it.

TEST_F(Road_, S8_BuiltProgramKeepsTheList)
{
    Road& r = road();
    r.window.reset();
    // Whatever the earlier steps left: the program must come back with that list and, when it
    // closes, save it again whole (an empty restore would save an empty list).
    ASSERT_FALSE(r.history_path.isEmpty());
    std::vector<std::string> before;
    for (const auto& record : history::load_history(r.history_path.toStdString())) before.push_back(record.path);
    std::sort(before.begin(), before.end());

    // A returning user: the one-time notice about the new product name was seen before (it
    // is a modal box over the window and would hold the close). The in-process windows ran
    // without a start-up context, so nothing showed it yet.
    {
        QSettings store(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Olvane"),
                        QStringLiteral("Tarnov"));
        store.setValue(QString::fromUtf8(branding::MIGRATION_NOTICE_SETTING.data(),
                                         static_cast<qsizetype>(branding::MIGRATION_NOTICE_SETTING.size())),
                       true);
        store.sync();
    }
    QProcessEnvironment env = r.sandbox.environment(QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), qEnvironmentVariable("DISPLAY"));
    // The start-up update check and the promotion fetch go to a closed local port, so they
    // fail at once, as offline, instead of reaching the maker's service from CI.
    env.insert(QStringLiteral("PELLARIN_API_BASE_URL"), QStringLiteral("https://127.0.0.1:9"));
    QProcess program;
    program.setProcessEnvironment(env);
    // To a file: nobody reads a pipe while this test waits, and a full pipe would stall the program.
    const QString log = r.sandbox.path(QStringLiteral("zelvar.log"));
    program.setStandardOutputFile(log);
    program.setStandardErrorFile(log);
    program.start(QStringLiteral(ZELVAR_EXE), {});
    ASSERT_TRUE(program.waitForStarted(10000));
    auto log_text = [&] {
        QFile file(log);
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
    };

    quint32 window = 0;
    QElapsedTimer clock;
    clock.start();
    while (!window && clock.elapsed() < 30000 && program.state() == QProcess::Running) {
        QThread::msleep(50);
        window = x_display::viewable_window(QStringLiteral("ZELVAR v"));
    }
    ASSERT_NE(window, 0u) << log_text();
    // Let the program paint before the picture is taken (polled, not asserted).
    QThread::msleep(800);
    QProcess shot;
    shot.start(QStringLiteral("import"), {QStringLiteral("-window"), QString::number(window),
                                          SHOTS + QStringLiteral("/10_program_restarted.png")});
    shot.waitForFinished(15000);

    ASSERT_TRUE(x_display::close_and_wait_for_end(program, window)) << log_text();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << log_text();

    std::vector<std::string> after;
    for (const auto& record : history::load_history(r.history_path.toStdString())) after.push_back(record.path);
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
    if constexpr (has_import_work<DeckView>) {
        EXPECT_EQ(after.size(), static_cast<std::size_t>(r.files.size()));
    }
}

}  // namespace
