// The window as it opens on the screen of the test's display, at the size the program picks and
// maximised, at zoom steps 0 to 2: nothing of its content scrolls, the table shows its rows and
// every column, and an analysis run moves nothing. Run on a real X server (tests/support/
// run_on_display.sh), with a window manager where the case says so (tests/support/
// with_window_manager.sh). Each phase prints its figures on one line.

#include <gtest/gtest.h>

#include <QBoxLayout>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

#include "support/qt_app.h"
#include "support/wait.h"
#include "widgets/widgets.h"
#include "window/deck_view.h"
#include "window/deck_view_status_label.h"

namespace {

using deck_view::DeckView;

// A bound against a hang only.
bool wait_until(const std::function<bool()>& condition, int timeout_ms = 15000)
{
    return test_support::wait_until(condition, timeout_ms);
}


// The analyses of a run wait here until the test has looked at the window during the run.
std::atomic<bool> run_released{false};

models::TrackResult held_analysis(const std::string& path, const std::function<void(int)>& progress)
{
    progress(10);
    while (!run_released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    models::TrackResult r{.path = path, .original_path = path};
    r.status = "Đã phân tích";
    r.bpm = 124.0;
    r.bpm_type = "Straight";
    r.grid_confidence = 0.93;
    r.time_signature = "4/4";
    r.camelot = "8A";
    r.musical_key = "A Minor";
    r.energy = 7;
    r.duration = 245.3;
    r.confidence = 0.81;
    progress(100);
    return r;
}

models::AudioQuality made_up_quality(const std::string&)
{
    models::AudioQuality q;
    q.codec = "mp3";
    q.bitrate = 320000;
    q.sample_rate = 44100;
    q.channels = 2;
    q.duration = 245.3;
    q.state = "valid";
    q.nyquist_hz = 22050.0;
    q.cutoff_confidence = 0.9;
    q.spectral_cutoff_hz = 20500.0;
    return q;
}

bool layout_idle(const DeckView& view)
{
    return !view._layout_reflow_timer->isActive() && !view._sidebar_finalize_timer->isActive() &&
           !view._table_fit_posted && !view._minimum_size_update_posted;
}

// Runs the event loop until the window's layout work has ended: no pass pending and nothing
// posted, three rounds in a row with the posted events delivered in between. A bar shown or
// hidden asks for its layout through a posted event, and each pass that follows may post the
// next one (the frame's new need, the scroll area's layout, the coalesced sidebar pass).
::testing::AssertionResult settle(DeckView& view)
{
    int quiet = 0;
    for (int round = 0; round < 200 && quiet < 3; ++round) {
        if (!wait_until([&] { return layout_idle(view); }))
            return ::testing::AssertionFailure() << "the layout passes did not end";
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        quiet = layout_idle(view) ? quiet + 1 : 0;
    }
    if (quiet < 3) return ::testing::AssertionFailure() << "the layout passes kept posting more";
    return ::testing::AssertionSuccess();
}

// What the user sees of the layout at one moment.
struct Look {
    QSize window;
    int scroll_x = 0;  // the frame's scroll ranges: what lies beyond the viewport
    int scroll_y = 0;
    int wheel = 0;
    QPoint player;  // the player bar's place in the window
    QRect bar;      // the progress bar in the viewport's coordinates, when shown
    bool bar_shown = false;
    QPoint lower_bar;   // the lower action bar's place in the window
    int table_height = 0;
    int table_rows = 0;      // whole rows the table's viewport holds
    int table_scroll_x = 0;  // the table's own horizontal scroll range
    QString status_shown;
    QString status_text;
};

Look look_at(DeckView& view)
{
    Look look;
    look.window = view.size();
    look.scroll_x = view.frame_ui._frame_scroll->horizontalScrollBar()->maximum();
    look.scroll_y = view.frame_ui._frame_scroll->verticalScrollBar()->maximum();
    look.wheel = view.sidebar_ui.camelot_wheel->width();
    look.player = view.player_ui.player_bar->mapTo(&view, QPoint(0, 0));
    look.bar_shown = view.progress->isVisible();
    look.bar =
        QRect(view.progress->mapTo(view.frame_ui._frame_scroll->viewport(), QPoint(0, 0)), view.progress->size());
    look.status_shown = view.status_label->shown_text();
    look.status_text = view.status_label->text();
    look.lower_bar = view.lower_ui.lower_actions->mapTo(&view, QPoint(0, 0));
    look.table_height = view.table->height();
    look.table_rows = view.table->viewport()->height() / view.table->verticalHeader()->defaultSectionSize();
    look.table_scroll_x = view.table->horizontalScrollBar()->maximum();
    return look;
}

void print(const std::string& label, const char* phase, const Look& look)
{
    std::cout << "FIGURES " << label << " " << phase << ": window " << look.window.width() << "x"
              << look.window.height() << ", overflow " << look.scroll_x << " x " << look.scroll_y << ", wheel "
              << look.wheel << ", player at " << look.player.x() << "," << look.player.y() << ", bar "
              << (look.bar_shown ? "" : "hidden ") << look.bar.x() << "," << look.bar.y() << " " << look.bar.width()
              << "x" << look.bar.height() << ", lower bar at " << look.lower_bar.x() << "," << look.lower_bar.y()
              << ", table " << look.table_height << " px, " << look.table_rows << " rows, scroll x "
              << look.table_scroll_x << ", status '" << look.status_shown.toStdString() << "'" << std::endl;
}

void save_shot(DeckView& view, const QString& name)
{
    QDir().mkpath(QStringLiteral(ZELVAR_SCREENSHOT_DIR));
    // The screen, as the user sees it (the window manager's frame included).
    const QPixmap pixmap = view.screen()->grabWindow(0);
    ASSERT_FALSE(pixmap.isNull());
    EXPECT_TRUE(pixmap.save(QStringLiteral(ZELVAR_SCREENSHOT_DIR "/") + name));
}

bool has_window_manager()
{
    return !qEnvironmentVariableIsEmpty("ZELVAR_TEST_WINDOW_MANAGER");
}

class WindowFit : public ::testing::Test {
   protected:
    void SetUp() override
    {
        qputenv("XDG_CONFIG_HOME", dir_.path().toUtf8() + "/config");
        qputenv("XDG_DATA_HOME", dir_.path().toUtf8() + "/data");
        qputenv("HOME", dir_.path().toUtf8() + "/home");
        if (qEnvironmentVariableIsEmpty("GST_REGISTRY")) qputenv("GST_REGISTRY", ZELVAR_GST_REGISTRY);
        test_support::qt_app();
        run_released = false;
    }
    void TearDown() override { run_released = true; }

    QStringList files(int first, int count) const
    {
        QStringList paths;
        for (int i = first; i < first + count; ++i) {
            const QString path = dir_.path() + QStringLiteral("/Bài hát số %1 - Hà Nội.mp3").arg(i + 1);
            QFile file(path);
            if (file.open(QIODevice::WriteOnly)) file.write("x");
            paths << path;
        }
        return paths;
    }
    QString history() const { return dir_.path() + QStringLiteral("/history.json"); }

    QTemporaryDir dir_;
};

// Adds 30 tracks, as a drop on the table does; the run starts at once and waits until the test
// has looked at the window. Then the run ends and its bar goes. Checks, at each phase, that
// nothing scrolls, that the bar is inside the viewport, and that nothing else moved.
void check_a_run(DeckView& view, const QStringList& tracks, const std::string& label, const QString& shot,
                 int least_rows)
{
    ASSERT_TRUE(settle(view));
    const Look before = look_at(view);
    print(label, "before", before);
    {
        // Where the column's height goes.
        std::cout << "FIGURES " << label << " column:";
        for (const auto& [name, widget] : {std::pair<const char*, QWidget*>{"top bar", view.actions_ui.primary_actions},
                                           {"card", view.detail_ui.detail_card},
                                           {"search", view.search_ui.search_bar},
                                           {"table", view.table},
                                           {"lower bar", view.lower_ui.lower_actions},
                                           {"progress", view.progress}})
            std::cout << " " << name << " " << widget->mapTo(&view, QPoint(0, 0)).y() << "+" << widget->height();
        std::cout << ", row " << view.table->verticalHeader()->defaultSectionSize() << ", header "
                  << view.table->horizontalHeader()->height() << "; widths: header row "
                  << view.frame_ui._header_row->minimumSize().width() << ", column "
                  << view.frame_ui.content->minimumSize().width() << " (top bar "
                  << view.actions_ui.primary_actions->minimumSizeHint().width() << ", card "
                  << view.detail_ui.detail_card->minimumSizeHint().width() << ", lower bar "
                  << view.lower_ui.lower_actions->minimumSizeHint().width() << "), columns";
        for (int column = 1; column < view.table->columnCount(); ++column)
            std::cout << " " << view.table->columnWidth(column);
        std::cout << " in " << view.table->viewport()->width() << std::endl;
    }
    if (!shot.isEmpty()) save_shot(view, shot + QStringLiteral("_before.png"));

    run_released = false;
    view.add_paths(tracks);
    ASSERT_TRUE(wait_until([&] { return view.progress->isVisible() && !view._analysis_queue->active_workers.isEmpty(); }));
    ASSERT_TRUE(settle(view));
    const Look during = look_at(view);
    print(label, "during", during);
    if (!shot.isEmpty()) save_shot(view, shot + QStringLiteral("_during.png"));

    // The longest line a run writes: whole where the bar has the room beside the buttons.
    view.status_label->setText(QStringLiteral("Đã xử lý 1/30 · đang quét chất lượng, còn 27 bài"));
    ASSERT_TRUE(settle(view));
    {
        // The row of the bar that holds the status line, itself or in a box of its own.
        const auto holds_status = [&](QLayoutItem* item) {
            if (item->widget() == view.status_label) return true;
            QLayout* inner = item->layout();
            return inner && inner->indexOf(view.status_label) >= 0;
        };
        QBoxLayout* row = nullptr;
        for (QBoxLayout* layout : view.actions_ui.primary_actions->findChildren<QBoxLayout*>()) {
            if (layout->direction() != QBoxLayout::LeftToRight) continue;
            for (int i = 0; i < layout->count(); ++i)
                if (holds_status(layout->itemAt(i))) row = layout;
        }
        ASSERT_NE(row, nullptr);
        int start = row->geometry().left();
        for (int i = 0; i < row->count(); ++i) {
            QWidget* other = row->itemAt(i)->widget();
            if (other && !holds_status(row->itemAt(i)) && other->isVisible())
                start = std::max(start, other->geometry().right() + 1 + row->spacing());
        }
        const int room = row->geometry().right() + 1 - start;
        const int need = view.status_label->sizeHint().width();
        std::cout << "FIGURES " << label << " status line: " << view.status_label->width() << " px of a need of "
                  << need << ", room " << room << std::endl;
        EXPECT_GE(view.status_label->width(), std::min(need, room)) << "the status line is cut with room beside it";
        if (need <= room) {
            EXPECT_EQ(view.status_label->shown_text(), view.status_label->text());
        }
    }

    run_released = true;
    ASSERT_TRUE(wait_until([&] {
        return view._analysis_queue->active_workers.isEmpty() && view._quality_scans->quality_workers.isEmpty() &&
               !view._progress_hide_timer->isActive() && view.progress->isHidden();
    }));
    ASSERT_TRUE(settle(view));
    const Look after = look_at(view);
    print(label, "after", after);
    if (!shot.isEmpty()) save_shot(view, shot + QStringLiteral("_after.png"));

    EXPECT_EQ(before.scroll_x, 0) << "content beyond the right edge before the run";
    EXPECT_EQ(before.scroll_y, 0) << "content below the bottom edge before the run";
    EXPECT_EQ(during.scroll_x, 0) << "content beyond the right edge during the run";
    EXPECT_EQ(during.scroll_y, 0) << "content below the bottom edge during the run";
    EXPECT_TRUE(during.bar_shown);
    EXPECT_TRUE(view.frame_ui._frame_scroll->viewport()->rect().contains(during.bar))
        << "the progress bar lies outside the viewport";
    // The designed forms, where the window has their height, keep the designed table: its
    // minimum height holds five rows.
    if (!view._frame_forms->compact) least_rows = std::min(least_rows, 5);
    std::cout << "FIGURES " << label << " forms: " << (view._frame_forms->compact ? "compact" : "designed")
              << (view._frame_forms->narrow ? ", narrow" : "") << std::endl;
    for (const auto& [phase, other] :
         {std::pair{"before", before}, std::pair{"during", during}, std::pair{"after", after}}) {
        SCOPED_TRACE(phase);
        EXPECT_GE(other.table_rows, least_rows) << "the table holds too few whole rows";
        EXPECT_EQ(other.table_scroll_x, 0) << "the table's columns do not fit its viewport";
        EXPECT_EQ(other.window, before.window);
        EXPECT_EQ(other.wheel, before.wheel) << "the key wheel changed size";
        EXPECT_EQ(other.player, before.player) << "the player bar moved";
        EXPECT_EQ(other.table_height, before.table_height) << "the table changed height";
        EXPECT_EQ(other.lower_bar, before.lower_bar) << "the lower action bar moved";
    }
}

// The window inside the work area: with its frame (the window manager's title bar and borders)
// at the size the program picks; maximised, the manager decides about the frame (openbox puts
// its 1 px border outside the screen), so the window itself.
void expect_on_the_work_area(DeckView& view, bool with_frame)
{
    const QRect area = view.screen()->availableGeometry();
    const auto shown = [&] { return with_frame ? view.frameGeometry() : view.geometry(); };
    ASSERT_TRUE(wait_until([&] { return area.contains(shown()); }, 3000))
        << "the window " << shown().width() << "x" << shown().height() << " at " << shown().x() << "," << shown().y()
        << " leaves the work area " << area.width() << "x" << area.height() << " at " << area.x() << "," << area.y();
}

// Whole rows the table shows at least at zoom step 0, at the size the window opens on and
// maximised, on every screen of the cases (the smallest: 1366 x 768 with a 32 px panel).
constexpr int LEAST_ROWS_OPENING = 6;
constexpr int LEAST_ROWS_MAXIMISED = 8;

// Zoom steps 0 to 2 as a user sets them, with the A- and A+ buttons, each with a run; the
// window ends at step 0 again.
void check_runs_at_each_zoom(DeckView& view, const std::function<QStringList()>& next_tracks,
                             const std::string& label, const QString& shot, int least_rows)
{
    for (const int zoom : {0, 1, 2}) {
        SCOPED_TRACE("zoom " + std::to_string(zoom));
        while (view._font_zoom_steps != zoom) {
            QToolButton* button = view._font_zoom_steps < zoom ? view.header_ui.font_zoom_increase
                                                               : view.header_ui.font_zoom_decrease;
            ASSERT_TRUE(button->isVisible() && button->isEnabled());
            QTest::mouseClick(button, Qt::LeftButton);
        }
        check_a_run(view, next_tracks(), label + " zoom " + std::to_string(zoom),
                    shot.isEmpty() ? shot : shot + QStringLiteral("_zoom%1").arg(zoom),
                    zoom == 0 ? least_rows : 0);
    }
    while (view._font_zoom_steps > 0) QTest::mouseClick(view.header_ui.font_zoom_decrease, Qt::LeftButton);
}

TEST_F(WindowFit, OpensWithoutScrollingAndARunMovesNothing)
{
    ASSERT_NE(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const std::string screen = std::to_string(QGuiApplication::primaryScreen()->size().width()) + "x" +
                               std::to_string(QGuiApplication::primaryScreen()->size().height()) + " area " +
                               std::to_string(area.width()) + "x" + std::to_string(area.height()) +
                               (has_window_manager() ? " wm" : " no-wm");
    const QString shot = qEnvironmentVariable("ZELVAR_FIT_SHOT");

    DeckView view(history());
    view.set_job_functions(held_analysis, made_up_quality);
    // The made-up results are changes not yet written to the files: closing leaves them.
    DeckView::ImportDialogs dialogs = DeckView::default_import_dialogs();
    dialogs.question = [](QWidget*, const QString&, const QString&, QMessageBox::StandardButtons,
                          QMessageBox::StandardButton) { return QMessageBox::No; };
    view.set_import_dialogs(dialogs);
    view.wait_for_restore();
    int added = 0;
    const auto next_tracks = [&] {
        added += 30;
        return files(added - 30, 30);
    };
    // As the program starts it: shown at the size it picked.
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    {
        SCOPED_TRACE("opening size");
        expect_on_the_work_area(view, true);
        check_runs_at_each_zoom(view, next_tracks, screen + " opening",
                                shot.isEmpty() ? shot : shot + QStringLiteral("_open"), LEAST_ROWS_OPENING);
    }

    // Maximised as a user does it: the window manager's maximise, or, without one, a window
    // dragged to the whole screen.
    if (has_window_manager()) {
        view.showMaximized();
        ASSERT_TRUE(wait_until([&] { return view.isMaximized() && view.width() == area.width(); }));
    } else {
        view.setGeometry(area);
        ASSERT_TRUE(wait_until([&] { return view.size() == area.size(); }));
    }
    {
        SCOPED_TRACE("maximised");
        expect_on_the_work_area(view, false);
        check_runs_at_each_zoom(view, next_tracks, screen + " maximised",
                                shot.isEmpty() ? shot : shot + QStringLiteral("_max"), LEAST_ROWS_MAXIMISED);
    }
    run_released = true;
    view.close();
}

}  // namespace
