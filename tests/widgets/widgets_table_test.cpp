/*
 * Drives a table that can be panned with the left button, and checks its selection, scrolling,
 * cursor, glide and drops. The fixture sends synthetic mouse events to the viewport and lends the
 * table a clock that only the tests advance, so speeds and glide distances are exact. A left press
 * on an overflowing table changes the selection without reporting it; the gesture then either
 * becomes a pan, which puts the old selection back, or ends otherwise and reports the change once.
 * Releasing a fast pan starts a glide, which the tests step by hand. Two free functions that
 * compute runs of shown rows and fully selected rows are checked on their own at the end.
 */
#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QFocusEvent>
#include <QKeyEvent>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTimer>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include "support/qt_app.h"
#include "widget_events.h"
#include "widgets/widgets.h"

using widget_events::send_mouse;

namespace {

// Opens the glide steps to the test, which drives them tick by tick with a fake clock.
class ProbeTable : public widgets::DropTable {
public:
    using DropTable::DropTable;
    using DropTable::_advance_momentum;
    using DropTable::_start_momentum;
    // The view's state is protected in Qt, so these two questions need a subclass.
    bool drag_selecting() const { return state() == DragSelectingState; }
    bool idle() const { return state() == NoState; }
};

class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        // Returning false lets the event travel on, so the watched widget still paints itself.
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

constexpr int ROWS = 6;
constexpr int START_SCROLL = 200;

// A shown table of ROWS rows, whole-row extended selection as the window sets it up, row 0
// selected and current, scrolled to START_SCROLL when its columns overflow.
class TableTest : public ::testing::Test {
public:  // the case tables' lambdas drive the fixture
    // Tests call this again, inside their loops too, to get a fresh table; the old one is
    // destroyed by the assignment. The fake clock is not reset and simply runs on, which is
    // harmless because the tests only use time differences.
    void make_table(int columns, int column_width)
    {
        test_support::qt_app();
        table = std::make_unique<ProbeTable>(ROWS, columns);
        table->setSelectionBehavior(QAbstractItemView::SelectRows);
        table->setSelectionMode(QAbstractItemView::ExtendedSelection);
        for (int row = 0; row < ROWS; ++row) {
            for (int column = 0; column < columns; ++column) {
                table->setItem(row, column, new QTableWidgetItem(QString("r%1c%2").arg(row).arg(column)));
            }
        }
        for (int column = 0; column < columns; ++column) table->setColumnWidth(column, column_width);
        table->resize(420, 260);
        table->set_clock([this] { return now; });
        table->show();
        // The layout has to be done before the scroll range is read below; until then maximum()
        // need not reflect the column widths.
        QApplication::processEvents();
        table->selectRow(0);
        table->setCurrentCell(0, 1);
        if (bar()->maximum() > 0) bar()->setValue(START_SCROLL);
        // Both the reset and the connection come after the initial selection, so the count starts
        // at 0 and holds only what the test causes, with nothing carried over from an earlier
        // table.
        selection_signals = 0;
        QObject::connect(table.get(), &QTableWidget::itemSelectionChanged, [this] { ++selection_signals; });
    }
    void SetUp() override { make_table(8, 150); }

    QScrollBar* bar() const { return table->horizontalScrollBar(); }
    QWidget* viewport() const { return table->viewport(); }
    int scroll() const { return bar()->value(); }
    // A point in viewport coordinates that moves with the scrolling. Tests that pan take it once
    // before the press and add offsets to it, because a second call after the pan would give
    // another point.
    QPointF cell_point(int row) const
    {
        const QRect cell = table->visualRect(table->model()->index(row, 1));
        return QPointF(cell.center()) + QPointF(0.5, 0.5);
    }
    QList<int> selected_rows() const
    {
        QList<int> rows;
        for (const QModelIndex& index : table->selectionModel()->selectedRows()) rows.append(index.row());
        // selectedRows() promises no order, so the rows are sorted to compare with the literal
        // lists.
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    std::optional<Qt::CursorShape> viewport_cursor() const
    {
        // A widget without a cursor of its own reports the inherited one through cursor(). Only
        // the attribute tells "nothing set" apart from an arrow that was set on purpose.
        if (!viewport()->testAttribute(Qt::WA_SetCursor)) return std::nullopt;
        return viewport()->cursor().shape();
    }

    void press(QPointF at, Qt::MouseButton button = Qt::LeftButton, Qt::KeyboardModifiers modifiers = {})
    {
        // Qt's convention for the held buttons: a press already counts its own button, a move
        // names no button but lists those held, and a release no longer lists the one let go.
        send_mouse(viewport(), QEvent::MouseButtonPress, at, button, button, modifiers);
    }
    void move(QPointF at, Qt::MouseButtons buttons = Qt::LeftButton, Qt::KeyboardModifiers modifiers = {})
    {
        send_mouse(viewport(), QEvent::MouseMove, at, Qt::NoButton, buttons, modifiers);
    }
    void release(QPointF at, Qt::MouseButton button = Qt::LeftButton, Qt::KeyboardModifiers modifiers = {})
    {
        send_mouse(viewport(), QEvent::MouseButtonRelease, at, button, Qt::NoButton, modifiers);
    }
    // A pan from `from` that moves by `travel` px in `seconds` and is released there at once.
    void flick(QPointF from, double travel, double seconds)
    {
        press(from);
        now += seconds;
        move(from + QPointF(travel, 0));
        release(from + QPointF(travel, 0));
    }
    // A glide is recognised by its timer, which runs exactly as long as the glide does.
    // IsBuiltForDropsAndPixelScrolling checks that this child is the frame timer and that it
    // exists.
    bool gliding() const { return table->findChild<QTimer*>()->isActive(); }
    // Glide ticks of 16 ms until the glide ends; returns their number.
    int glide_to_rest()
    {
        int ticks = 0;
        // The cap turns a glide that never stops into a failed expectation instead of a hang. The
        // clock must move before each step, since the step length is taken from it.
        while (gliding() && ticks < 1000) {
            now += 0.016;
            table->_advance_momentum();
            ++ticks;
        }
        return ticks;
    }

    std::unique_ptr<ProbeTable> table;
    // Seconds, handed to the table through set_clock.
    double now = 100.0;
    int selection_signals = 0;
};

// Stands in for the end of the scroll range, which depends on the viewport width and so cannot be
// written into the case table.
constexpr int TO_MAXIMUM = INT_MAX;

}  // namespace

TEST_F(TableTest, IsBuiltForDropsAndPixelScrolling)
{
    EXPECT_EQ(table->parent(), nullptr);
    EXPECT_TRUE(table->acceptDrops());
    EXPECT_TRUE(viewport()->acceptDrops());
    EXPECT_EQ(table->horizontalScrollMode(), QAbstractItemView::ScrollPerPixel);
    EXPECT_EQ(table->rowCount(), ROWS);
    EXPECT_EQ(table->columnCount(), 8);
    const QTimer* timer = table->findChild<QTimer*>();
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->interval(), widgets::DropTable::FRAME_INTERVAL);
    EXPECT_EQ(timer->timerType(), Qt::PreciseTimer);
    // The timer has to repeat, because a glide consists of many frames, and it must be idle until
    // a glide starts.
    EXPECT_FALSE(timer->isSingleShot());
    EXPECT_FALSE(timer->isActive());
}

// One left (or other) press on row 2, moves relative to it, release where the last move went.
// Before the press row 0 is selected and current.
TEST_F(TableTest, GestureCases)
{
    // Sideways travel of 7 px starts a pan, 6 px does not. The scroll change counts from the press
    // and not from the threshold, so a move by -7 takes the bar from 200 to 207. A pan leaves row
    // 0 selected without a single signal, whereas a plain click is silent at the press and reports
    // once by the release. With Ctrl, Shift or the right button the signal comes at the press.
    // Once a gesture counts as vertical, later sideways travel, such as -40 in that case, no
    // longer pans.
    struct Case {
        const char* label;
        Qt::MouseButton button;
        Qt::KeyboardModifiers modifiers;
        int press_row;
        std::vector<QPointF> moves;
        int scroll_delta;  // TO_MAXIMUM: the end of the range
        QList<int> rows_after;
        int current_after;
        int signals_at_press;
        int signals_at_end;
        std::optional<Qt::CursorShape> cursor_after_moves;  // nothing: as before the press
    } cases[] = {
        {"click", Qt::LeftButton, {}, 2, {}, 0, {2}, 2, 0, 1, std::nullopt},
        {"6 px sideways stays a click", Qt::LeftButton, {}, 2, {{-6, 0}}, 0, {2}, 2, 0, 1, std::nullopt},
        {"7 px sideways pans", Qt::LeftButton, {}, 2, {{-7, 0}}, 7, {0}, 0, 0, 0, Qt::ClosedHandCursor},
        {"7 px to the right pans back", Qt::LeftButton, {}, 2, {{7, 0}}, -7, {0}, 0, 0, 0, Qt::ClosedHandCursor},
        {"8 across, 10 down is vertical", Qt::LeftButton, {}, 2, {{-8, 10}, {-40, 12}}, 0, {2}, 2, 0, 1, std::nullopt},
        {"7 across, 8 down pans", Qt::LeftButton, {}, 2, {{-7, 8}}, 7, {0}, 0, 0, 0, Qt::ClosedHandCursor},
        {"a running pan ignores vertical travel", Qt::LeftButton, {}, 2, {{-7, 0}, {-20, 80}}, 20, {0}, 0, 0, 0,
         Qt::ClosedHandCursor},
        {"a pan stops at the end of the range", Qt::LeftButton, {}, 2, {{-7, 0}, {-5000, 0}}, TO_MAXIMUM, {0}, 0, 0, 0,
         Qt::ClosedHandCursor},
        {"alt does not matter", Qt::LeftButton, Qt::AltModifier, 2, {{-7, 0}}, 7, {0}, 0, 0, 0, Qt::ClosedHandCursor},
        {"ctrl-click adds at once and never pans", Qt::LeftButton, Qt::ControlModifier, 2, {{-20, 0}}, 0, {0, 2}, 2, 1,
         1, std::nullopt},
        {"shift-click extends at once and never pans", Qt::LeftButton, Qt::ShiftModifier, 2, {{-20, 0}}, 0, {0, 1, 2},
         2, 1, 1, std::nullopt},
        {"right button never pans", Qt::RightButton, {}, 2, {{-20, 0}}, 0, {2}, 2, 1, 1, std::nullopt},
        {"click on the selected row changes nothing", Qt::LeftButton, {}, 0, {}, 0, {0}, 0, 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        make_table(8, 150);
        const QPointF start = cell_point(c.press_row);
        const Qt::MouseButtons held = c.button;
        // Read and not assumed, so that the cases without a pan check for "unchanged" whatever the
        // cursor was.
        const auto cursor_before = viewport_cursor();
        press(start, c.button, c.modifiers);
        EXPECT_EQ(selection_signals, c.signals_at_press);
        QPointF last = start;
        for (const QPointF& offset : c.moves) {
            last = start + offset;
            move(last, held, c.modifiers);
        }
        EXPECT_EQ(scroll(), c.scroll_delta == TO_MAXIMUM ? bar()->maximum() : START_SCROLL + c.scroll_delta);
        EXPECT_EQ(viewport_cursor(), c.cursor_after_moves ? c.cursor_after_moves : cursor_before);
        release(last, c.button, c.modifiers);
        EXPECT_EQ(selection_signals, c.signals_at_end);
        EXPECT_EQ(selected_rows(), c.rows_after);
        EXPECT_EQ(table->currentRow(), c.current_after);
        EXPECT_EQ(table->verticalScrollBar()->value(), 0);
        // After a pan the hand opens again at the release, as the pointer is still over a table
        // that can be panned.
        EXPECT_EQ(viewport_cursor(), c.cursor_after_moves ? Qt::OpenHandCursor : cursor_before);
    }
}

TEST_F(TableTest, WithoutOverflowAPressIsTheToolkitsAtOnce)
{
    // Eight columns of 40 px need 320 of the 420 px width, so there is nothing to pan. The press
    // then reports its selection immediately, and entering shows an arrow instead of the open
    // hand.
    make_table(8, 40);
    ASSERT_EQ(bar()->maximum(), bar()->minimum());
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(table.get(), &enter);
    EXPECT_EQ(viewport_cursor(), Qt::ArrowCursor);
    press(cell_point(2));
    EXPECT_EQ(selection_signals, 1);
    move(cell_point(2) + QPointF(-20, 0));
    release(cell_point(2) + QPointF(-20, 0));
    EXPECT_EQ(selection_signals, 1);
    EXPECT_EQ(selected_rows(), QList<int>{2});
    EXPECT_EQ(viewport_cursor(), Qt::ArrowCursor);
}

TEST_F(TableTest, SilentPressAndRestoresRepaintViewAndHeaders)
{
    // A selection changed without a report must still reach the screen. The headers are watched as
    // well, since they highlight the selected sections.
    PaintCounter view, columns, rows;
    viewport()->installEventFilter(&view);
    table->horizontalHeader()->viewport()->installEventFilter(&columns);
    table->verticalHeader()->viewport()->installEventFilter(&rows);
    QApplication::processEvents();
    const auto repainted = [&](const char* moment) {
        SCOPED_TRACE(moment);
        // Zeroing first and then processing events counts just the paints that were pending at
        // this moment.
        view.paints = columns.paints = rows.paints = 0;
        QApplication::processEvents();
        EXPECT_GT(view.paints, 0);
        EXPECT_GT(columns.paints, 0);
        EXPECT_GT(rows.paints, 0);
    };
    const QPointF start = cell_point(2);
    press(start);
    repainted("after the silent press");
    move(start + QPointF(-3, 0));
    // Flushes the paints caused by the small move; otherwise they would be counted for the pan
    // start and could hide a missing repaint there.
    QApplication::processEvents();
    move(start + QPointF(-7, 0));
    repainted("after the restore at the pan start");
    release(start + QPointF(-7, 0));
    repainted("after the restore at the release");
}

TEST_F(TableTest, SilentChangeIsReportedWhenTheCandidateEndsWithoutAPan)
{
    // While a press may still become a pan, its selection change is held back. Each of these
    // events rules the pan out, and the report must come right then, not at the release.
    struct Case {
        const char* label;
        std::function<void(TableTest&, QPointF)> end_candidate;
    } cases[] = {
        {"vertical drag", [](TableTest& t, QPointF at) { t.move(at + QPointF(-2, 12)); }},
        {"focus loss",
         [](TableTest& t, QPointF) {
             QFocusEvent out(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
             QApplication::sendEvent(t.table.get(), &out);
         }},
        {"another button", [](TableTest& t, QPointF at) { t.press(at, Qt::RightButton); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        make_table(8, 150);
        const QPointF start = cell_point(2);
        press(start);
        EXPECT_EQ(selection_signals, 0);
        c.end_candidate(*this, start);
        EXPECT_EQ(selection_signals, 1);
        release(start, Qt::LeftButton);
        EXPECT_EQ(selection_signals, 1);  // once, not again at the release
    }
}

TEST_F(TableTest, ToolkitChangeBeforeThePanIsUndoneAudibly)
{
    // Pressed near the bottom of row 2, a move just under the threshold and not steep enough
    // to cancel drags the toolkit's selection into row 3, which it reports.
    const QRect cell = table->visualRect(table->model()->index(2, 1));
    const QPointF start(cell.center().x(), cell.bottom() - 2.0);
    press(start);
    // The pointer goes from 2 px above the bottom of row 2 to 5 px below it, so it lies in row 3.
    // Until this move a listener still believed in row 0; from now on it has heard of rows 2 and
    // 3, which is why the restore has to be reported here although it is silent in other pans.
    move(start + QPointF(-6, 7));
    ASSERT_EQ(selected_rows(), (QList<int>{2, 3}));
    EXPECT_EQ(selection_signals, 1);
    move(start + QPointF(-7, 7));  // the pan puts row 0 back: the window must hear of it
    EXPECT_EQ(selected_rows(), QList<int>{0});
    EXPECT_EQ(selection_signals, 2);
    release(start + QPointF(-7, 7));
    EXPECT_EQ(selection_signals, 2);
}

TEST_F(TableTest, PanStartEndsTheToolkitsDragSelection)
{
    const QPointF start = cell_point(2);
    press(start);
    move(start + QPointF(-3, 0));  // below the threshold: the toolkit drag-selects
    EXPECT_TRUE(table->drag_selecting());
    move(start + QPointF(-9, 0));
    // The pan takes the gesture over in the middle of a drag selection, so the view must be put
    // back to its idle state at this point.
    EXPECT_TRUE(table->idle());
    release(start + QPointF(-9, 0));
    // The toolkit never saw that release; a later plain move must not select anything.
    move(cell_point(4), Qt::NoButton);
    EXPECT_EQ(selected_rows(), QList<int>{0});
    EXPECT_EQ(selection_signals, 0);
}

TEST_F(TableTest, RestoredSelectionSkipsRowsThatWentAway)
{
    // Row 5 is both selected and current before the press, so the selection and the current cell
    // remembered for the restore each refer to a row that is about to vanish. Row 4 has to
    // survive.
    table->setCurrentCell(5, 1);
    table->selectionModel()->select(table->model()->index(4, 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    ASSERT_EQ(selected_rows(), (QList<int>{4, 5}));
    const QPointF start = cell_point(1);
    press(start);
    table->setRowCount(5);  // rows 5 and up vanish during the gesture
    move(start + QPointF(-7, 0));
    release(start + QPointF(-7, 0));
    EXPECT_EQ(selected_rows(), QList<int>{4});
    EXPECT_NE(table->currentRow(), 5);
}

TEST_F(TableTest, GlideFiguresAtSixteenMillisecondTicks)
{
    // Sixty columns of 150 px make 9000 px, so 413.5 px either way from 3000 never meets an end of
    // the range and the friction alone decides the distance.
    make_table(60, 150);
    struct Case {
        double velocity;
        double seconds;
        double distance;
    } cases[] = {{2600.0, 0.784, 413.5}, {-2600.0, 0.784, -413.5}, {180.0, 0.384, 26.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.velocity);
        bar()->setValue(3000);
        table->_start_momentum(c.velocity);
        const int ticks = glide_to_rest();
        // 0.784 s is 49 ticks and 0.384 s is 24. The tolerance of 0.02 s allows one tick more or
        // less, but not two.
        EXPECT_NEAR(ticks * 0.016, c.seconds, 0.02);
        EXPECT_NEAR(scroll() - 3000, c.distance, 1.5);
    }
}

TEST_F(TableTest, ReleaseSpeedDecidesTheGlide)
{
    // The speed is travel over time: 22 px in 0.125 s is 176 px/s and too slow, 22.5 px gives 180
    // and just enough. 0.125 has an exact binary form, so the limit is met precisely and shown to
    // be inclusive. 100 px in 0.01 s would be 10000 px/s and is capped at 2600. The scroll value
    // moves against the pointer, hence the opposite signs of travel and first_tick.
    struct Case {
        const char* label;
        double travel;
        double seconds;
        double rest;          // pointer held still before the release
        bool glides;
        double first_tick;    // expected scroll change of the first 16 ms tick
    } cases[] = {
        {"176 px/s stops where it is", -22.0, 0.125, 0.0, false, 0.0},
        {"180 px/s exactly glides", -22.5, 0.125, 0.0, true, 180 * 0.99344 * 0.016},
        {"a flick to the left glides to the right", -100.0, 0.05, 0.0, true, 2000 * 0.99344 * 0.016},
        {"above 2600 px/s glides at 2600", -100.0, 0.01, 0.0, true, 2600 * 0.99344 * 0.016},
        {"a flick to the right glides back", 100.0, 0.05, 0.0, true, -2000 * 0.99344 * 0.016},
        {"resting 150 ms first measures nothing", -100.0, 0.05, 0.15, false, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        make_table(30, 150);
        const QPointF start = cell_point(2);
        press(start);
        now += c.seconds;
        move(start + QPointF(c.travel, 0));
        // With a rest of 0.15 s the release comes long after the last move, so a fast flick counts
        // as standing still.
        now += c.rest;
        release(start + QPointF(c.travel, 0));
        EXPECT_EQ(gliding(), c.glides);
        if (!c.glides) {
            // Without a glide the table stays where the pan left it: 200 + 22 = 222 in the first
            // case.
            EXPECT_EQ(scroll(), START_SCROLL - static_cast<int>(c.travel));
            continue;
        }
        // Read after the release, because starting a glide already makes a small first step. What
        // follows is the tick alone, for 2000 px/s about 31.8 px.
        const double before = table->horizontalScrollBar()->value();
        now += 0.016;
        table->_advance_momentum();
        EXPECT_NEAR(scroll() - before, c.first_tick, 1.0);
        table->cancel_momentum();
    }
}

TEST_F(TableTest, GlideStopsExactlyAtEitherEnd)
{
    for (const double velocity : {2600.0, -2600.0}) {
        SCOPED_TRACE(velocity);
        const int end = velocity > 0 ? bar()->maximum() : bar()->minimum();
        // 30 px is more than the first 1 ms step of 2.6 px, so the glide is still running after
        // its start, and less than the next tick, which therefore has to be cut off at the end.
        bar()->setValue(velocity > 0 ? end - 30 : end + 30);
        table->_start_momentum(velocity);
        EXPECT_TRUE(gliding());
        now += 0.016;
        table->_advance_momentum();  // would move about 41 px
        EXPECT_EQ(scroll(), end);
        EXPECT_FALSE(gliding());
    }
}

TEST_F(TableTest, GlideKeepsItsOwnPositionOverOtherScrolling)
{
    make_table(30, 150);
    bar()->setValue(1000);
    table->_start_momentum(1000.0);  // first step: 1 ms, 1 px
    // A bare setValue does not interrupt a glide, unlike pressing the slider or a scroll bar
    // action. The glide counts from its own position, so the next tick lands near 1017 and not
    // near 16.
    bar()->setValue(0);               // someone else scrolls mid-glide
    now += 0.016;
    table->_advance_momentum();
    EXPECT_NEAR(scroll(), 1000 + 1 + 1000 * 0.99344 * 0.016, 1.0);
}

TEST_F(TableTest, EverySourceOfInterruptionStopsAGlide)
{
    // Each case starts a running glide on a fresh table and delivers one event, which must stop it
    // at once, without waiting for the next tick.
    struct Case {
        const char* label;
        std::function<void(TableTest&)> interrupt;
    } cases[] = {
        {"left press", [](TableTest& t) { t.press(t.cell_point(3)); }},
        {"right press", [](TableTest& t) { t.press(t.cell_point(3), Qt::RightButton); }},
        {"wheel",
         [](TableTest& t) {
             QWheelEvent wheel(QPointF(50, 50), t.viewport()->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, -120),
                               Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
             QApplication::sendEvent(t.viewport(), &wheel);
         }},
        {"double click",
         [](TableTest& t) {
             send_mouse(t.viewport(), QEvent::MouseButtonDblClick, t.cell_point(3), Qt::LeftButton, Qt::LeftButton);
         }},
        {"focus loss",
         [](TableTest& t) {
             QFocusEvent out(QEvent::FocusOut, Qt::MouseFocusReason);
             QApplication::sendEvent(t.table.get(), &out);
         }},
        {"scroll bar slider pressed", [](TableTest& t) { t.bar()->setSliderDown(true); }},
        {"scroll bar action", [](TableTest& t) { t.bar()->triggerAction(QAbstractSlider::SliderSingleStepAdd); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        make_table(30, 150);
        table->_start_momentum(2000.0);
        ASSERT_TRUE(gliding());
        c.interrupt(*this);
        EXPECT_FALSE(gliding());
        bar()->setSliderDown(false);
    }
}

TEST_F(TableTest, CursorFollowsTheGesture)
{
    // Enter and leave are sent to the table itself, while the cursor under test is the one set on
    // its viewport.
    const auto enter = [&] {
        QEnterEvent event(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(table.get(), &event);
    };
    const auto leave = [&] {
        QEvent event(QEvent::Leave);
        QApplication::sendEvent(table.get(), &event);
    };
    enter();
    EXPECT_EQ(viewport_cursor(), Qt::OpenHandCursor);
    leave();
    EXPECT_EQ(viewport_cursor(), std::nullopt);

    const QPointF start = cell_point(2);
    press(start);
    EXPECT_EQ(viewport_cursor(), std::nullopt);  // a press alone changes nothing
    move(start + QPointF(-8, 0));
    EXPECT_EQ(viewport_cursor(), Qt::ClosedHandCursor);
    leave();  // leaving during a pan keeps the closed hand
    enter();
    EXPECT_EQ(viewport_cursor(), Qt::ClosedHandCursor);
    QFocusEvent out(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
    QApplication::sendEvent(table.get(), &out);  // the pan ends, the cursor goes
    EXPECT_EQ(viewport_cursor(), std::nullopt);
    // The focus loss has already ended the pan, so this late release must not bring the open hand
    // back.
    release(start + QPointF(-8, 0));
    EXPECT_EQ(viewport_cursor(), std::nullopt);
}

TEST_F(TableTest, DropsOfLocalPathsAreReported)
{
    QList<QStringList> received;
    QObject::connect(table.get(), &widgets::DropTable::files_dropped,
                     [&](const QStringList& paths) { received.append(paths); });
    bool accepted = false;
    // The second URL names a folder with a trailing slash, which is gone from the reported path.
    const auto files = widget_events::mime_with_urls({QUrl("file:///music/a.mp3"), QUrl("file:///music/set/")});
    EXPECT_TRUE(widget_events::deliver_drop(viewport(), files.get(), &accepted));
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received[0], (QStringList{"/music/a.mp3", "/music/set"}));
    EXPECT_TRUE(accepted);

    const auto web = widget_events::mime_with_urls({QUrl("https://example.com/a.mp3")});
    // A web address gets the same return value from deliver_drop as local files, but the drop ends
    // unaccepted and nothing is reported. Plain text, even if it looks like a path, already gives
    // false.
    EXPECT_TRUE(widget_events::deliver_drop(viewport(), web.get(), &accepted));
    EXPECT_EQ(received.size(), 1);
    EXPECT_FALSE(accepted);

    const auto text = widget_events::mime_with_text("/music/a.mp3");
    EXPECT_FALSE(widget_events::deliver_drop(viewport(), text.get(), &accepted));
    EXPECT_EQ(received.size(), 1);
    // The table only reports drops; it must not take the data in as new rows.
    EXPECT_EQ(table->rowCount(), ROWS);
}

TEST(ShownRowRuns, RunsOfShownRowsBetweenTwoEnds)
{
    // Both ends of a run are inclusive. With rows 1, 3 and 4 hidden in 0 to 5, row 0 closes a run,
    // row 2 stands alone and row 5 starts the last one. A last row below the first means there are
    // no rows and gives no runs.
    struct Case {
        const char* label;
        int first, last;
        std::set<int> hidden;
        std::vector<std::pair<int, int>> runs;
    } cases[] = {
        {"nothing hidden", 0, 5, {}, {{0, 5}}},
        {"hidden rows inside", 0, 5, {1, 3, 4}, {{0, 0}, {2, 2}, {5, 5}}},
        {"hidden at both ends", 0, 5, {0, 5}, {{1, 4}}},
        {"all hidden", 0, 5, {0, 1, 2, 3, 4, 5}, {}},
        {"a part of the rows", 2, 4, {3}, {{2, 2}, {4, 4}}},
        {"one row", 3, 3, {}, {{3, 3}}},
        {"no rows (an empty table)", 0, -1, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(widgets::shown_row_runs(c.first, c.last, [&](int row) { return c.hidden.count(row) > 0; }), c.runs);
    }
}

// Qt's own selectedRows() is the reference: the same rows for every shape of selection.
TEST(FullySelectedRows, SameRowsAsTheToolkitReads)
{
    test_support::qt_app();
    QStandardItemModel model(8, 3);
    const auto range = [&](int top, int left, int bottom, int right) {
        return QItemSelectionRange(model.index(top, left), model.index(bottom, right));
    };
    // A row counts when its three columns are covered together, no matter by how many ranges. In
    // the overlapping case rows 6 and 7 lack column 0 and drop out, while rows 2, 3 and 5 are
    // covered twice and still appear once.
    struct Case {
        const char* label;
        std::vector<QItemSelectionRange> ranges;
        std::vector<int> rows;
    } cases[] = {
        {"nothing", {}, {}},
        {"whole rows in runs", {range(0, 0, 1, 2), range(4, 0, 4, 2), range(6, 0, 7, 2)}, {0, 1, 4, 6, 7}},
        {"a row missing a column", {range(2, 0, 2, 1)}, {}},
        {"a row made of two stretches", {range(3, 0, 3, 0), range(3, 1, 3, 2)}, {3}},
        {"stretches that leave a gap", {range(3, 0, 3, 0), range(3, 2, 3, 2)}, {}},
        {"overlapping ranges", {range(0, 0, 5, 2), range(2, 0, 3, 2), range(5, 1, 7, 2)}, {0, 1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        QItemSelectionModel selection_model(&model);
        QItemSelection selection;
        for (const auto& r : c.ranges) selection.append(r);
        selection_model.select(selection, QItemSelectionModel::Select);
        std::vector<int> reference;
        for (const QModelIndex& index : selection_model.selectedRows()) reference.push_back(index.row());
        // Only the reference is sorted, so the function itself has to deliver its rows in
        // ascending order.
        std::sort(reference.begin(), reference.end());
        const std::vector<int> rows = widgets::fully_selected_rows(selection_model.selection(), model.columnCount());
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(rows, reference);
    }
}

// Rows 1, 3 and 4 are hidden, as the filter hides rows; row 3 was selected before that.
// Every gesture that selects a span of rows takes only the shown ones, and a hidden row
// selected before stays selected unless the gesture starts a new selection.
TEST_F(TableTest, SelectionGesturesTakeOnlyShownRows)
{
    make_table(2, 100);  // no horizontal overflow: a press is the toolkit's, never a pan
    const auto key = [&](int code, Qt::KeyboardModifiers modifiers) {
        QKeyEvent event(QEvent::KeyPress, code, modifiers);
        QApplication::sendEvent(table.get(), &event);
    };
    // Row 3 is hidden but selected. Ctrl+A and Ctrl+click add to the selection and keep it; Shift
    // gestures and a drag start a new one and lose it. Shift+Down goes from row 0 to 2 and then to
    // 5, stepping over the hidden rows.
    struct Case {
        const char* label;
        std::function<void()> gesture;
        QList<int> selected;
    } cases[] = {
        {"Ctrl+A", [&] { key(Qt::Key_A, Qt::ControlModifier); }, {0, 2, 3, 5}},
        {"select all slot", [&] { table->selectAll(); }, {0, 2, 3, 5}},
        {"Shift+click over hidden rows",
         [&] {
             press(cell_point(5), Qt::LeftButton, Qt::ShiftModifier);
             release(cell_point(5), Qt::LeftButton, Qt::ShiftModifier);
         },
         {0, 2, 5}},
        {"Shift+Down twice",
         [&] {
             key(Qt::Key_Down, Qt::ShiftModifier);
             key(Qt::Key_Down, Qt::ShiftModifier);
         },
         {0, 2, 5}},
        {"drag from the first to the last row",
         [&] {
             press(cell_point(0));
             move(cell_point(2));
             move(cell_point(5));
             release(cell_point(5));
         },
         {0, 2, 5}},
        {"Ctrl+click adds one row", [&] {
             press(cell_point(5), Qt::LeftButton, Qt::ControlModifier);
             release(cell_point(5), Qt::LeftButton, Qt::ControlModifier);
         },
         {0, 3, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // One table serves all cases, so the rows hidden by the previous case are shown again
        // before the selection is rebuilt. Row 3 must be selected before it is hidden, to match a
        // filter applied later.
        for (int row = 0; row < ROWS; ++row) table->setRowHidden(row, false);
        table->clearSelection();
        table->setCurrentCell(0, 1);  // anchor and current on row 0, row 0 selected
        table->selectionModel()->select(table->model()->index(3, 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
        for (int row : {1, 3, 4}) table->setRowHidden(row, true);
        ASSERT_EQ(selected_rows(), (QList<int>{0, 3}));
        c.gesture();
        EXPECT_EQ(selected_rows(), c.selected);
    }
}

TEST_F(TableTest, SelectAllWithEveryRowShownSelectsEveryRow)
{
    QKeyEvent event(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier);
    QApplication::sendEvent(table.get(), &event);
    EXPECT_EQ(selected_rows(), (QList<int>{0, 1, 2, 3, 4, 5}));
    // One signal for the whole gesture, not one per row.
    EXPECT_EQ(selection_signals, 1);
}
