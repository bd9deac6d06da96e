// Opens the real main window on an X server and saves what it shows; checks, without eyes,
// that every control has its room at the sizes and zoom steps users have.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <cmath>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "shared/theme.h"
#include "support/qt_app.h"
#include "support/wait.h"
#include "widgets/widgets.h"
#include "window/deck_view.h"

namespace {

using deck_view::DeckView;

// A bound against a hang only: the passes run within a few event-loop turns.
bool wait_until(const std::function<bool()>& condition)
{
    return test_support::wait_until(condition, 10000);
}

// The settings and data folders of one test, in a temporary folder.
class Sandbox {
   public:
    Sandbox()
    {
        qputenv("XDG_CONFIG_HOME", dir_.path().toUtf8() + "/config");
        qputenv("XDG_DATA_HOME", dir_.path().toUtf8() + "/data");
        qputenv("HOME", dir_.path().toUtf8() + "/home");
        // One plugin registry for the whole build: a fresh one per process costs seconds.
        if (qEnvironmentVariableIsEmpty("GST_REGISTRY")) qputenv("GST_REGISTRY", ZELVAR_GST_REGISTRY);
        test_support::qt_app();
    }
    QString path() const { return dir_.path(); }

    // `count` files with long Vietnamese names: enough rows for the vertical scroll bar.
    QStringList files(int count) const
    {
        QStringList paths;
        for (int i = 0; i < count; ++i) {
            const QString path = dir_.path() + QStringLiteral("/Bài hát số %1 - Hà Nội.mp3").arg(i + 1);
            QFile file(path);
            if (file.open(QIODevice::WriteOnly)) file.write("x");
            paths << path;
        }
        return paths;
    }

   private:
    QTemporaryDir dir_;
};

// True once nothing of the window's layout work is pending: no coalesced reflow, no final
// sidebar pass, no posted column fit or minimum-size update.
bool layout_idle(const DeckView& view)
{
    return !view._layout_reflow_timer->isActive() && !view._sidebar_finalize_timer->isActive() &&
           !view._table_fit_posted && !view._minimum_size_update_posted;
}

// Runs the event loop until the window's layout work has ended: no pass pending and nothing
// posted, three rounds in a row with the posted events delivered in between (a pass may post
// the next one: the frame's new need, the scroll area's layout, the coalesced sidebar pass).
::testing::AssertionResult settle_layout(DeckView& view)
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

// Asks for `requested` and waits until the window has the size it may have (never below its
// minimum) and the layout work the change starts has ended. It waits for what the resize
// leaves, the size the window reports and then idle passes with the posted events delivered,
// not for a count of reflows: the size arrives with the resize event, which starts the reflow
// the idle test waits for, while a count says nothing of the layout events a pass posts and is
// never raised by a reflow that a sidebar pass takes over.
::testing::AssertionResult settle(DeckView& view, QSize requested)
{
    view.resize(requested);
    if (!wait_until([&] { return view.size() == requested.expandedTo(view.minimumSize()); }))
        return ::testing::AssertionFailure() << "window " << view.width() << "x" << view.height() << ", minimum "
                                             << view.minimumWidth() << "x" << view.minimumHeight() << ", asked "
                                             << requested.width() << "x" << requested.height();
    return settle_layout(view);
}

// Waits until the analysis of the added rows is over and its progress bar gone, then shows the
// bar again, as it stands during a run: the tallest the content column gets, and no bar that
// comes or goes (with a layout pass to follow) while the controls are checked.
::testing::AssertionResult hold_progress_bar(DeckView& view)
{
    if (!wait_until([&] {
            return view._analysis_queue->active_workers.isEmpty() && view._quality_scans->quality_workers.isEmpty() &&
                   !view._progress_hide_timer->isActive() && view.progress->isHidden();
        }))
        return ::testing::AssertionFailure() << "the analysis of the rows did not end";
    view.progress->show();
    return settle_layout(view);
}

// Sets the zoom step (not stored) and waits for the reflow it starts (the step starts the
// reflow's timer at once).
::testing::AssertionResult zoom_to(DeckView& view, int zoom)
{
    view._apply_font_zoom(zoom, false);
    return settle_layout(view);
}

QString name_of(const QWidget* widget)
{
    QString text;
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
        text = button->text();
    else if (const auto* label = qobject_cast<const QLabel*>(widget))
        text = label->text();
    return QString::fromLatin1(widget->metaObject()->className()) + QStringLiteral(" '") +
           (widget->objectName().isEmpty() ? text : widget->objectName()) + QStringLiteral("'");
}

QRect rect_in(const QWidget* widget, const QWidget* top)
{
    return QRect(widget->mapTo(top, QPoint(0, 0)), widget->size());
}

// The visible controls of the central widget, outermost only (a line edit's clear button or
// the table's scroll bars belong to their control).
std::vector<QWidget*> visible_controls(QWidget* central)
{
    std::vector<QWidget*> found;
    for (QWidget* widget : central->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(central) || widget->width() <= 0 || widget->height() <= 0) continue;
        const auto* label = qobject_cast<const QLabel*>(widget);
        const bool control = qobject_cast<QAbstractButton*>(widget) || qobject_cast<QComboBox*>(widget) ||
                             qobject_cast<QSlider*>(widget) || qobject_cast<QLineEdit*>(widget) ||
                             qobject_cast<QAbstractItemView*>(widget) || qobject_cast<QProgressBar*>(widget) ||
                             qobject_cast<widgets::KivoWheel*>(widget) ||
                             (label && (!label->text().isEmpty() || !label->pixmap().isNull()));
        if (control) found.push_back(widget);
    }
    std::vector<QWidget*> outermost;
    for (QWidget* widget : found) {
        bool inner = false;
        for (QWidget* other : found)
            if (other != widget && other->isAncestorOf(widget)) inner = true;
        if (!inner) outermost.push_back(widget);
    }
    return outermost;
}

// What a user would see wrong: overlapping or clipped controls, cut button texts, and a
// horizontal scroll bar over a table whose columns fit.
QStringList layout_faults(DeckView& view)
{
    QStringList faults;
    QWidget* central = view.centralWidget();
    const std::vector<QWidget*> controls = visible_controls(central);
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const QRect a = rect_in(controls[i], central);
        // Inside the frame that holds it: a frame too small for its layout clips its controls.
        if (QWidget* parent = controls[i]->parentWidget(); parent && parent != central)
            if (!parent->rect().contains(controls[i]->geometry()))
                faults << name_of(controls[i]) + QStringLiteral(" sticks out of ") + name_of(parent);
        for (std::size_t j = i + 1; j < controls.size(); ++j) {
            const QRect overlap = a.intersected(rect_in(controls[j], central));
            if (overlap.width() > 0 && overlap.height() > 0)
                faults << name_of(controls[i]) + QStringLiteral(" overlaps ") + name_of(controls[j]);
        }
    }
    for (QAbstractButton* button : central->findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(central) || button->text().isEmpty()) continue;
        const QFontMetrics metrics = button->fontMetrics();
        int room = button->width();
        // As the button draws it: "&&" shows one ampersand.
        int needed = metrics.size(Qt::TextShowMnemonic, button->text()).width();
        if (auto* push = qobject_cast<QPushButton*>(button)) {
            QStyleOptionButton option;
            option.initFrom(push);
            option.text = push->text();
            option.icon = push->icon();
            option.iconSize = push->iconSize();
            room = push->style()->subElementRect(QStyle::SE_PushButtonContents, &option, push).width();
            if (!push->icon().isNull()) needed += push->iconSize().width() + 4;
        } else if (qobject_cast<QCheckBox*>(button)) {
            needed = button->sizeHint().width();
        }
        if (needed > room)
            faults << name_of(button) + QStringLiteral(" needs %1 px for its text, has %2").arg(needed).arg(room);
    }
    // The frame keeps what its layout needs, and scrolls only where the window is smaller.
    const QScrollArea* scroll = view.frame_ui._frame_scroll;
    const QSize need = view.frame_ui._frame_scroll->widget()->minimumSize();
    const QSize shown = scroll->viewport()->size();
    if (view.frame_ui._frame->width() < need.width() || view.frame_ui._frame->height() < need.height())
        faults << QStringLiteral("frame %1x%2 below its need %3x%4")
                      .arg(view.frame_ui._frame->width())
                      .arg(view.frame_ui._frame->height())
                      .arg(need.width())
                      .arg(need.height());
    if (scroll->horizontalScrollBar()->isVisible() != (need.width() > shown.width()))
        faults << QStringLiteral("horizontal frame scroll bar %1 for a need of %2 px in %3 px")
                      .arg(scroll->horizontalScrollBar()->isVisible() ? "shown" : "hidden")
                      .arg(need.width())
                      .arg(shown.width());
    if (scroll->verticalScrollBar()->isVisible() != (need.height() > shown.height()))
        faults << QStringLiteral("vertical frame scroll bar %1 for a need of %2 px in %3 px")
                      .arg(scroll->verticalScrollBar()->isVisible() ? "shown" : "hidden")
                      .arg(need.height())
                      .arg(shown.height());
    QTableWidget* table = view.table;
    int fixed = 0;
    for (const auto& column : deck_view::TABLE_FIXED_COLUMN_WIDTHS) fixed += table->columnWidth(column.column);
    const int viewport = table->viewport()->width();
    const auto track = deck_view::fitted_track_width(viewport, fixed, view.width());
    if (table->rowCount() > 0 && track && *track + fixed <= viewport) {
        if (table->columnWidth(deck_view::TRACK_COLUMN_INDEX) != *track)
            faults << QStringLiteral("TRACK is %1 px, the fit gives %2")
                          .arg(table->columnWidth(deck_view::TRACK_COLUMN_INDEX))
                          .arg(*track);
        if (table->horizontalScrollBar()->isVisible())
            faults << QStringLiteral("horizontal scroll bar with columns of %1 px in a %2 px viewport")
                          .arg(table->horizontalHeader()->length())
                          .arg(viewport);
    }
    return faults;
}

// Controls the scrolled frame cannot bring into view: scrolled to, each one shows whole, or as
// much of it as the viewport holds.
QStringList unreachable_controls(DeckView& view)
{
    QStringList faults;
    QScrollArea* scroll = view.frame_ui._frame_scroll;
    QWidget* viewport = scroll->viewport();
    for (QWidget* control : visible_controls(view.frame_ui._frame)) {
        // Its top left corner to the viewport's (the scroll bars stop at their ends).
        const QPoint corner = control->mapTo(scroll->widget(), QPoint(0, 0));
        scroll->horizontalScrollBar()->setValue(corner.x());
        scroll->verticalScrollBar()->setValue(corner.y());
        QCoreApplication::processEvents();
        const QRect seen = QRect(control->mapTo(viewport, QPoint(0, 0)), control->size()).intersected(viewport->rect());
        if (seen.width() < std::min(control->width(), viewport->width()) ||
            seen.height() < std::min(control->height(), viewport->height()))
            faults << name_of(control) + QStringLiteral(" shows %1x%2 of %3x%4 when scrolled to")
                                             .arg(seen.width())
                                             .arg(seen.height())
                                             .arg(control->width())
                                             .arg(control->height());
    }
    return faults;
}

void scroll_to(DeckView& view, int horizontal, int vertical)
{
    view.frame_ui._frame_scroll->horizontalScrollBar()->setValue(horizontal);
    view.frame_ui._frame_scroll->verticalScrollBar()->setValue(vertical);
    QCoreApplication::processEvents();
}

void save_shot(DeckView& view, const QString& name)
{
    QDir().mkpath(QStringLiteral(ZELVAR_SCREENSHOT_DIR));
    const QPixmap pixmap = view.grab();
    ASSERT_FALSE(pixmap.isNull());
    EXPECT_TRUE(pixmap.save(QStringLiteral(ZELVAR_SCREENSHOT_DIR "/") + name));
}

// What the rows show after a run, made up at once: these tests check the layout, not the
// analysis, and decoding placeholder files with the real engine (an FFmpeg start per file and
// job) takes far longer than the checks on a loaded machine. The rows cycle through long and
// short keys, tempos and energies, with every third file a low-quality transcode, so the table
// holds the widest texts its cells take.
models::TrackResult made_up_analysis(const std::string& path, const std::function<void(int)>& progress)
{
    static const struct {
        const char* camelot;
        const char* key;
    } keys[] = {{"12A", "C# Minor"}, {"8A", "A Minor"}, {"11B", "A Major"}, {"1A", "G# Minor"}, {"10A", "B Minor"}};
    const std::size_t n = std::hash<std::string>{}(path);
    progress(50);
    models::TrackResult r{.path = path, .original_path = path};
    r.status = "Đã phân tích";
    r.bpm = 120.0 + static_cast<double>(n % 60);
    r.bpm_type = "Straight";
    r.grid_confidence = 0.93;
    r.time_signature = "4/4";
    r.camelot = keys[n % std::size(keys)].camelot;
    r.musical_key = keys[n % std::size(keys)].key;
    r.energy = static_cast<int>(1 + n % 10);
    r.duration = 245.3;
    r.confidence = 0.81;
    progress(100);
    return r;
}

models::AudioQuality made_up_quality(const std::string& path)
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
    q.spectral_cutoff_hz = std::hash<std::string>{}(path) % 3 == 0 ? 12000.0 : 20500.0;
    return q;
}

// A window on the test's display, with the rows of `files` unless its saved list has some.
struct ShownWindow {
    ShownWindow(const QString& history, const QStringList& files) : view(history)
    {
        view.set_job_functions(made_up_analysis, made_up_quality);
        // The made-up results are changes not yet written to the files: closing leaves them.
        DeckView::ImportDialogs dialogs = DeckView::default_import_dialogs();
        dialogs.question = [](QWidget*, const QString&, const QString&, QMessageBox::StandardButtons,
                              QMessageBox::StandardButton) { return QMessageBox::No; };
        view.set_import_dialogs(dialogs);
        view.wait_for_restore();
        if (view.results.empty()) view.add_paths(files);
        view.show();
        exposed = QTest::qWaitForWindowExposed(&view);
    }
    DeckView view;
    bool exposed = false;
};

TEST(WindowScreen, RealWindowAtTwoSizes)
{
    Sandbox sandbox;
    ASSERT_NE(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    ShownWindow shown(sandbox.path() + QStringLiteral("/history.json"), sandbox.files(6));
    ASSERT_TRUE(shown.exposed);
    DeckView& view = shown.view;

    const struct {
        const char* name;
        QSize size;
    } sizes[] = {{"window_1380x800.png", QSize(1380, 800)}, {"window_1900x1040.png", QSize(1900, 1040)}};
    for (const auto& shot : sizes) {
        ASSERT_TRUE(settle(view, shot.size));
        save_shot(view, QString::fromLatin1(shot.name));
        // The sidebar follows the window: 304 px at 1380, 360 px from 1635.
        EXPECT_EQ(view.sidebar_ui.sidebar->width(), deck_view::sidebar_width_for_window(view.width()));
    }
    view.close();
}

// Every listed size at the smallest and the largest zoom step on a screen with room for what
// the controls need: the window never gets smaller than that, and nothing overlaps, sticks
// out, is cut or scrolls needlessly.
TEST(WindowScreen, ControlsFitAtEverySizeAndZoom)
{
    Sandbox sandbox;
    ASSERT_NE(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    ShownWindow shown(sandbox.path() + QStringLiteral("/history.json"), sandbox.files(30));
    ASSERT_TRUE(shown.exposed);
    DeckView& view = shown.view;
    const QSize screen = QGuiApplication::primaryScreen()->availableGeometry().size();
    ASSERT_TRUE(hold_progress_bar(view));

    for (const int zoom : {0, 5}) {
        ASSERT_TRUE(zoom_to(view, zoom));
        for (const QSize size :
             {QSize(920, 640), QSize(1100, 700), QSize(1380, 800), QSize(1593, 866), QSize(1900, 1040)}) {
            const QString label = QStringLiteral("zoom %1 at %2x%3").arg(zoom).arg(size.width()).arg(size.height());
            SCOPED_TRACE(label.toStdString());
            ASSERT_TRUE(settle(view, size));
            save_shot(view, QStringLiteral("fit_zoom%1_%2x%3.png").arg(zoom).arg(size.width()).arg(size.height()));
            const QStringList faults = layout_faults(view);
            EXPECT_TRUE(faults.isEmpty()) << faults.join(u'\n').toStdString();
            // What the controls need fits the test's screen at both steps.
            EXPECT_LE(view.minimumWidth(), screen.width());
            EXPECT_LE(view.minimumHeight(), screen.height());
        }
    }
}

// A screen smaller than what the controls need (a laptop, or a small screen at zoom step 5):
// the window fits the screen, and the frame scrolls, each control whole and reachable. Run on
// screens of 920 x 640, 1100 x 700 and 1366 x 768 (there the screen-derived minimum).
TEST(WindowScreen, ControlsScrollOnAScreenSmallerThanTheirNeed)
{
    Sandbox sandbox;
    ASSERT_NE(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    ShownWindow shown(sandbox.path() + QStringLiteral("/history.json"), sandbox.files(30));
    ASSERT_TRUE(shown.exposed);
    DeckView& view = shown.view;
    // No window manager on the test's display: the window may have the whole area.
    const QSize screen = view.screen()->availableGeometry().size();
    ASSERT_TRUE(hold_progress_bar(view));

    for (const int zoom : {0, 5}) {
        ASSERT_TRUE(zoom_to(view, zoom));
        // The whole screen, then the smallest window the screen allows (a request of nothing
        // ends at the minimum).
        for (const auto& [form, requested] : {std::pair{"screen", screen}, std::pair{"minimum", QSize(0, 0)}}) {
            const QString name = QStringLiteral("scroll_zoom%1_%2x%3_%4")
                                     .arg(zoom)
                                     .arg(screen.width())
                                     .arg(screen.height())
                                     .arg(QString::fromLatin1(form));
            SCOPED_TRACE(name.toStdString());
            ASSERT_TRUE(settle(view, requested));
            EXPECT_LE(view.width(), screen.width());
            EXPECT_LE(view.height(), screen.height());
            // The case this test is for: the frame needs more than the window has. A whole
            // 1366 x 768 screen holds the frame in its compact and narrow forms, at both steps
            // (window_fit_test.cpp checks that window at steps 0 to 2).
            const QSize need = view.frame_ui._frame_scroll->widget()->minimumSize();
            const bool screen_holds_it = requested == screen && screen.width() >= 1366;
            if (!screen_holds_it) {
                EXPECT_TRUE(need.width() > view.width() || need.height() > view.height())
                    << "the frame needs only " << need.width() << "x" << need.height();
            }
            // The sidebar's width follows the window's, not the wider frame's.
            EXPECT_EQ(view.sidebar_ui.sidebar->width(), deck_view::sidebar_width_for_window(view.width()));

            scroll_to(view, 0, 0);
            save_shot(view, name + QStringLiteral("_start.png"));
            QStringList faults = layout_faults(view);
            faults << unreachable_controls(view);
            EXPECT_TRUE(faults.isEmpty()) << faults.join(u'\n').toStdString();
            scroll_to(view, view.frame_ui._frame_scroll->horizontalScrollBar()->maximum(),
                      view.frame_ui._frame_scroll->verticalScrollBar()->maximum());
            save_shot(view, name + QStringLiteral("_end.png"));
        }
    }
}

// A start with a window enlarged in the previous run: the first passes run at the restored
// size, and the columns fit it at once (no horizontal scroll bar until the first resize).
// Below 1400 px (where the controls allow it) the fit leaves no slack, so a pass that measured
// the table too early shows.
TEST(WindowScreen, ColumnsFitAfterAStartWithAnEnlargedWindow)
{
    Sandbox sandbox;
    ASSERT_NE(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    const QString history = sandbox.path() + QStringLiteral("/history.json");
    const QStringList files = sandbox.files(30);
    for (const QSize size : {QSize(1900, 1040), QSize(1399, 900)}) {
        SCOPED_TRACE(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()).toStdString());
        {
            ShownWindow first(history, files);
            ASSERT_TRUE(first.exposed);
            ASSERT_TRUE(settle(first.view, size));
            first.view._save_window_state();
            first.view._save_history();
            first.view.hide();
        }
        ShownWindow shown(history, {});
        ASSERT_TRUE(shown.exposed);
        DeckView& view = shown.view;
        ASSERT_GT(view.table->rowCount(), 0);
        ASSERT_TRUE(wait_until([&] {
            // The size the first window had: at least what the controls need.
            const QSize restored = size.expandedTo(view.minimumSize());
            return view.size() == restored &&
                   view.sidebar_ui.sidebar->width() == deck_view::sidebar_width_for_window(restored.width()) &&
                   layout_idle(view);
        })) << view.width()
            << "x" << view.height();
        QCoreApplication::processEvents();
        save_shot(view, QStringLiteral("restart_%1x%2.png").arg(size.width()).arg(size.height()));
        const QStringList faults = layout_faults(view);
        EXPECT_TRUE(faults.isEmpty()) << faults.join(u'\n').toStdString();
    }
}

// The key column of `rows` rows as the viewport shows it.
QImage key_column(const deck_view::DeckView& view, int rows)
{
    const QRect first = view.table->visualRect(view.table->model()->index(0, deck_view::CAMELOT_COLUMN_INDEX));
    const QRect last = view.table->visualRect(view.table->model()->index(rows - 1, deck_view::CAMELOT_COLUMN_INDEX));
    return view.table->viewport()->grab(first.united(last)).toImage().convertToFormat(QImage::Format_RGB32);
}

// The painted key chip against the label chip the table used to place in every key cell
// (the same style sheet, laid out by the view as a cell widget): same pixels, up to
// antialiasing of the rounded border and of the text.
TEST(WindowScreen, PaintedKeyChipMatchesTheLabelChip)
{
    Sandbox sandbox;
    ASSERT_NE(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    QDir().mkpath(QStringLiteral(ZELVAR_SCREENSHOT_DIR));

    deck_view::DeckView view(sandbox.path() + QStringLiteral("/history.json"));
    view.wait_for_restore();
    // Both letters, one- and two-digit numbers, a track without a code and a selected row.
    const QStringList codes{"8A", "12B", "1A", "11B", "", "5A", "10A"};
    for (int i = 0; i < codes.size(); ++i) {
        const std::string path = sandbox.path().toStdString() + "/Bài " + std::to_string(i) + ".mp3";
        models::TrackResult r{.path = path, .original_path = path};
        r.added_at = 1.7e9 - i;
        r.camelot = codes[i].toStdString();
        r.musical_key = codes[i].isEmpty() ? "" : "A Minor";
        view.results.insert(QString::fromStdString(path), r);
    }
    view._append_missing_rows();
    view.table->selectRow(2);
    // Tall enough for every row in the viewport, with the progress bar's room kept below.
    view.resize(1600, 1000);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view._perform_layout_reflow();
    view.table->doItemsLayout();
    const int rows = static_cast<int>(codes.size());
    const QImage painted = key_column(view, rows);
    const QPixmap painted_window = view.grab();

    // The label chip: the cell paints its text as a plain cell and a label covers it.
    for (int row = 0; row < rows; ++row) {
        QTableWidgetItem* item = view.table->item(row, deck_view::CAMELOT_COLUMN_INDEX);
        if (!item->data(widgets::TrackTableItemDelegate::CHIP_ROLE).toBool()) continue;
        item->setData(widgets::TrackTableItemDelegate::CHIP_ROLE, false);
        const QColor background = item->background().color();
        const QColor foreground = item->foreground().color();
        auto* label = new QLabel(item->text());
        label->setAlignment(Qt::AlignCenter);
        label->setAttribute(Qt::WA_TransparentForMouseEvents, true);
        label->setStyleSheet(QStringLiteral("QLabel { background: ") + background.name() + QStringLiteral("; color: ") +
                             foreground.name() +
                             QStringLiteral("; border: 1px solid rgba(9,18,23,0.28); border-radius: 8px; "
                                            "font-family: 'Segoe UI'; font-weight: 700; font-size: 13px; "
                                            "margin: 4px 6px; }"));
        view.table->setCellWidget(row, deck_view::CAMELOT_COLUMN_INDEX, label);
    }
    view.table->doItemsLayout();  // places the labels as the view places cell widgets
    const QImage labelled = key_column(view, rows);
    const QPixmap labelled_window = view.grab();

    EXPECT_TRUE(painted.save(QStringLiteral(ZELVAR_SCREENSHOT_DIR "/key_chips_painted.png")));
    EXPECT_TRUE(labelled.save(QStringLiteral(ZELVAR_SCREENSHOT_DIR "/key_chips_label.png")));
    EXPECT_TRUE(painted_window.save(QStringLiteral(ZELVAR_SCREENSHOT_DIR "/window_key_chips_painted.png")));
    EXPECT_TRUE(labelled_window.save(QStringLiteral(ZELVAR_SCREENSHOT_DIR "/window_key_chips_label.png")));
    ASSERT_EQ(painted.size(), labelled.size());
    ASSERT_FALSE(painted.isNull());

    // Tolerance: a channel may differ by up to CLOSE on edge pixels (the two draw the rounded
    // border and the glyphs with their own antialiasing); a chip drawn in another place,
    // size, colour or font differs on far more than MAX_FAR_SHARE of the pixels.
    constexpr int CLOSE = 60;
    constexpr double MAX_FAR_SHARE = 0.01;
    constexpr double MAX_MEAN_DIFFERENCE = 2.0;
    long far = 0;
    double total = 0.0;
    QImage difference(painted.size(), QImage::Format_RGB32);
    for (int y = 0; y < painted.height(); ++y)
        for (int x = 0; x < painted.width(); ++x) {
            const QRgb a = painted.pixel(x, y);
            const QRgb b = labelled.pixel(x, y);
            const int d =
                std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
            total += d;
            if (d > CLOSE) ++far;
            difference.setPixel(x, y, qRgb(d, d, d));
        }
    EXPECT_TRUE(difference.save(QStringLiteral(ZELVAR_SCREENSHOT_DIR "/key_chips_difference.png")));
    const double pixels = static_cast<double>(painted.width()) * painted.height();
    EXPECT_LE(far / pixels, MAX_FAR_SHARE) << far << " of " << pixels << " pixels differ by more than " << CLOSE;
    EXPECT_LE(total / pixels, MAX_MEAN_DIFFERENCE);
    view.close();
}

// ---- Fonts, cell texts and the window's minimum ----

// The window as the application shows it: the Segoe UI families set in their registered
// substitute (the application registers it before its first widget).
class ApplicationFonts : public ::testing::Environment {
   public:
    void SetUp() override { theme::install_font_substitutes(); }
};
const ::testing::Environment* const application_fonts = ::testing::AddGlobalTestEnvironment(new ApplicationFonts);

// The frame's need (what the header, content column and sidebar at its smallest need), as the
// test log reports it.
void report_need(const DeckView& view, int zoom)
{
    const QSize need = view.frame_ui._frame_scroll->widget()->minimumSize();
    const QString family = QFontInfo(view.table->font()).family();
    std::cout << "layout need at zoom " << zoom << ": " << need.width() << " x " << need.height() << " px ("
              << family.toStdString() << ", window " << view.width() << " x " << view.height() << ")" << std::endl;
}

// Cells whose text the column cannot show whole: the width the style asks for the cell's text
// (the delegate's size hint: padding, margins and the text in the cell's own font), or the
// chip's text in the chip's face, against what the column gives.
QStringList cut_cells(DeckView& view)
{
    QStringList faults;
    QTableWidget* table = view.table;
    auto* delegate = qobject_cast<widgets::TrackTableItemDelegate*>(table->itemDelegate());
    if (!delegate) return {QStringLiteral("the table has no row delegate")};
    for (const auto& fixed : deck_view::TABLE_FIXED_COLUMN_WIDTHS) {
        const int width = table->columnWidth(fixed.column);
        for (int row = 0; row < table->rowCount(); ++row) {
            const QModelIndex index = table->model()->index(row, fixed.column);
            QStyleOptionViewItem option;
            option.initFrom(table);
            option.widget = table;
            option.font = table->font();
            option.rect = table->visualRect(index);
            option.rect.setWidth(width);
            const QString text = index.data().toString();
            const int needed = delegate->sizeHint(option, index).width();
            if (index.data(widgets::TrackTableItemDelegate::CHIP_ROLE).toBool()) {
                QFont font = table->font();
                font.setFamily(QStringLiteral("Segoe UI"));
                font.setPixelSize(widgets::TrackTableItemDelegate::CHIP_FONT_PIXEL_SIZE);
                font.setWeight(QFont::Bold);
                const int chip =
                    delegate->chip_rect(option, index).width() - 2 * widgets::TrackTableItemDelegate::CHIP_BORDER_WIDTH;
                const int chip_text = static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(text)));
                if (chip_text > chip)
                    faults << QStringLiteral("chip '%1' needs %2 px, has %3").arg(text).arg(chip_text).arg(chip);
                continue;
            }
            if (needed > width)
                faults << QStringLiteral("column %1 '%2' needs %3 px, has %4")
                              .arg(fixed.column)
                              .arg(text)
                              .arg(needed)
                              .arg(width);
        }
    }
    return faults;
}

// Rows holding the widest values of every fixed column: the longest key names, a two-digit
// low-quality cutoff, both energy forms, a long mix, a running analysis's percentage.
void add_widest_rows(DeckView& view, const QString& folder)
{
    struct Row {
        const char* camelot;
        const char* key;
        double cutoff_hz;
        int energy;
        double seconds;
    } rows[] = {
        {"12A", "C# Minor", 12000.0, 10, 3 * 3600.0 + 59 * 60 + 59},
        {"11B", "A Major", 18400.0, 8, 59 * 60 + 59},
        {"4A", "F Minor", 19500.0, 1, 245},
        {"2B", "F# Major", 8000.0, 5, 61},
        {"", "", 0.0, 0, -1},
    };
    int i = 0;
    for (const Row& row : rows) {
        const std::string path = folder.toStdString() + "/Bài rộng nhất " + std::to_string(++i) + ".mp3";
        models::TrackResult r{.path = path, .original_path = path};
        r.added_at = 1.7e9 - i;
        r.camelot = row.camelot;
        r.musical_key = row.key;
        if (row.seconds > 0) {
            r.status = "Hoàn tất";
            r.bpm = 174.0;
            r.confidence = 1.0;
            r.energy = row.energy;
            r.duration = row.seconds;
            r.quality.spectral_cutoff_hz = row.cutoff_hz;
        }
        view.results.insert(QString::fromStdString(path), r);
    }
    // A track whose analysis failed: its progress cell says so in the error colour.
    const std::string failed = folder.toStdString() + "/Bài lỗi.mp3";
    view.results.insert(
        QString::fromStdString(failed),
        models::TrackResult{
            .path = failed, .original_path = failed, .status = "Lỗi", .error = "Không đọc được audio: file rỗng"});
    view._append_missing_rows();
}

// Every fixed column holds the widest text its cells can show, at the smallest and the largest
// zoom step, on a wide window and on a narrow one; each energy format.
TEST(WindowScreen, ColumnsHoldTheWidestTextOfTheirCells)
{
    Sandbox sandbox;
    ASSERT_NE(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    ShownWindow shown(sandbox.path() + QStringLiteral("/history.json"), {});
    ASSERT_TRUE(shown.exposed);
    DeckView& view = shown.view;
    add_widest_rows(view, sandbox.path());
    for (const int zoom : {0, 5}) {
        ASSERT_TRUE(zoom_to(view, zoom));
        for (const QSize size : {QSize(1900, 1040), QSize(1100, 700)}) {
            for (int format = 0; format < view.sidebar_ui.energy_format_combo->count(); ++format) {
                const QString label = QStringLiteral("zoom %1 at %2x%3, energy format %4")
                                          .arg(zoom)
                                          .arg(size.width())
                                          .arg(size.height())
                                          .arg(view.sidebar_ui.energy_format_combo->itemData(format).toString());
                SCOPED_TRACE(label.toStdString());
                view.sidebar_ui.energy_format_combo->setCurrentIndex(format);
                ASSERT_TRUE(settle(view, size));
                view._perform_layout_reflow();
                QCoreApplication::processEvents();
                const QStringList faults = cut_cells(view);
                EXPECT_TRUE(faults.isEmpty()) << faults.join(u'\n').toStdString();
                // The designed widths stay the floor.
                for (const auto& fixed : deck_view::TABLE_FIXED_COLUMN_WIDTHS)
                    EXPECT_GE(view.table->columnWidth(fixed.column), fixed.width) << fixed.column;
            }
            save_shot(view, QStringLiteral("columns_zoom%1_%2x%3.png").arg(zoom).arg(size.width()).arg(size.height()));
        }
        report_need(view, zoom);
    }
    view.close();
}

// The window can be made as small as the screen-derived minimum whatever its content needs:
// what does not fit scrolls. On a 1366 x 768 screen the frame fits the width at zoom step 0.
void check_screen_derived_minimum()
{
    Sandbox sandbox;
    ASSERT_NE(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    ShownWindow shown(sandbox.path() + QStringLiteral("/history.json"), {});
    ASSERT_TRUE(shown.exposed);
    DeckView& view = shown.view;
    add_widest_rows(view, sandbox.path());
    const QSize screen = QGuiApplication::primaryScreen()->availableGeometry().size();
    const QSize minimum = deck_view::responsive_window_geometry(screen).minimum;
    for (const int zoom : {0, 5}) {
        SCOPED_TRACE("zoom " + std::to_string(zoom));
        ASSERT_TRUE(zoom_to(view, zoom));
        ASSERT_TRUE(settle(view, screen));
        EXPECT_EQ(view.minimumSize(), minimum);
        report_need(view, zoom);
        save_shot(view, QStringLiteral("screen_zoom%1_%2x%3.png").arg(zoom).arg(screen.width()).arg(screen.height()));
        if (zoom == 0 && screen.width() >= 1366) {
            EXPECT_FALSE(view.frame_ui._frame_scroll->horizontalScrollBar()->isVisible())
                << "the frame needs " << view.frame_ui._frame_scroll->widget()->minimumWidth() << " px of "
                << view.frame_ui._frame_scroll->viewport()->width();
        }
        ASSERT_TRUE(settle(view, QSize(0, 0)));
        EXPECT_EQ(view.size(), minimum);
        EXPECT_EQ(view.minimumSize(), minimum);
    }
    view.close();
}

TEST(WindowScreen, ControlsScrollInAWindowOfTheScreenDerivedMinimum)
{
    check_screen_derived_minimum();
}
TEST(WindowScreen, ControlsFitAWindowOfTheScreenDerivedMinimum)
{
    check_screen_derived_minimum();
}

}  // namespace
