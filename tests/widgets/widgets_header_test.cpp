/*
 * Drives the table header that carries a resize grip on the right edge of its TRACK section, and
 * checks cursor, painted grip and resulting section sizes. The fixture shows a table with eight
 * equal columns, sends mouse events to the header's viewport, and finds the grip by counting
 * pixels of its two fill colours. Edge positions are viewport coordinates, so they shift with
 * scrolling, resizing and moving sections, and the tests ask for them again after such changes. A
 * separate test paints this header and a plain toolkit header under the same selections and
 * compares the highlight recorded for each section.
 */
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QImage>
#include <QItemSelectionModel>
#include <QStyleOption>
#include <QScrollBar>
#include <QTableWidget>
#include <gtest/gtest.h>

#include "support/qt_app.h"
#include "widget_events.h"
#include "widgets/widgets.h"

using widget_events::send_mouse;

namespace {

// Each keeps the highlight of every section it paints, as its paint finds it.
struct PaintedHighlight {
    // Just the On and Sunken bits of the style state: On for a section the selection touches,
    // Sunken for one it covers fully. Other bits, such as hover, are masked out so they cannot
    // upset the comparison.
    int state;
    // The option's selectedPosition, which tells whether the neighbouring sections are selected.
    int position;
    bool operator==(const PaintedHighlight&) const = default;
};
// Wraps either header class, so both sides of the comparison are recorded by the same code.
template <class Header>
class Recording : public Header {
public:
    using Header::Header;
    // Keyed by logical index, and a repaint overwrites the earlier entry, so the map holds the
    // latest paint. It is mutable because paintSection is const.
    mutable std::map<int, PaintedHighlight> painted;

protected:
    void paintSection(QPainter* painter, const QRect& rect, int logical_index) const override
    {
        QStyleOptionHeader option;
        // The option is read before the base class paints, while the header is in the state its
        // paintSection will meet.
        this->initStyleOptionForIndex(&option, logical_index);
        painted[logical_index] = {static_cast<int>(option.state & (QStyle::State_On | QStyle::State_Sunken)),
                                  static_cast<int>(option.selectedPosition)};
        Header::paintSection(painter, rect, logical_index);
    }
};

// The second using declaration makes the edge lookup public, so tests can compare positions
// without repeating the header's arithmetic.
class ProbeHeader : public Recording<widgets::TrackTableHeader> {
public:
    using Recording::Recording;
    using TrackTableHeader::_track_boundary_x;
};

// Fill of the grip while the pointer is away from it, and below it the fill while the pointer is
// near. Both are matched exactly.
const QColor AWAY_FILL("#293746");
const QColor NEAR_FILL("#3f4b59");
constexpr int COLUMN_WIDTH = 100;

// A shown table of 8 columns of 100 px with the header installed as the window does it.
class HeaderTest : public ::testing::Test {
public:
    void SetUp() override { make(360); }
    // May be called again within a test to start over. The old table is destroyed with its header,
    // so header points at nothing valid until the next lines replace it. The sections total 800
    // px, so at a table width of 360 the header can scroll.
    void make(int table_width)
    {
        test_support::qt_app();
        table = std::make_unique<QTableWidget>(3, 8);
        header = new ProbeHeader(Qt::Horizontal, table.get());
        table->setHorizontalHeader(header);
        header->setSectionsMovable(true);
        // A header built by hand is not clickable by default, unlike the one a table creates for
        // itself.
        header->setSectionsClickable(true);
        header->setMinimumSectionSize(20);
        for (int column = 0; column < 8; ++column) table->setColumnWidth(column, COLUMN_WIDTH);
        // Makes one scroll bar unit equal one pixel, which the arithmetic around scroll_to depends
        // on.
        table->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
        table->resize(table_width, 200);
        table->show();
        QApplication::processEvents();
    }
    QWidget* surface() const { return header->viewport(); }
    // Without an edge this gives -1000, far outside the pointer zone and unlike any position the
    // tests expect.
    double edge() const { return header->_track_boundary_x().value_or(-1000); }
    // With the default of no buttons this is a plain hover; passing a held button makes it part of
    // a drag.
    void move(double x, Qt::MouseButtons buttons = Qt::NoButton)
    {
        send_mouse(surface(), QEvent::MouseMove, QPointF(x, header->height() / 2.0), Qt::NoButton, buttons);
    }
    // Also asserts that header and viewport agree, so each cursor check covers both widgets.
    Qt::CursorShape cursor() const
    {
        EXPECT_EQ(header->cursor().shape(), surface()->cursor().shape());
        return surface()->cursor().shape();
    }
    // Pixels of a grip fill colour in the painted header.
    int fill_pixels(const QColor& fill) const
    {
        // The grab paints at once, so the count reflects the current state. Blended edge pixels do
        // not match, which is why tests use thresholds rather than exact counts.
        const QImage image = header->grab().toImage();
        int count = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) count += image.pixelColor(x, y) == fill;
        }
        return count;
    }
    void scroll_to(int value)
    {
        table->horizontalScrollBar()->setValue(value);
        QApplication::processEvents();
    }

    std::unique_ptr<QTableWidget> table;
    // Owned by the table, so it must not be deleted here.
    ProbeHeader* header = nullptr;
};

}  // namespace

TEST_F(HeaderTest, IsBuiltWithHandCursorTrackingAndTips)
{
    // Checked by itself because the tests send moves directly, which would arrive even with
    // tracking off. With a real pointer, moves without a button need it.
    EXPECT_TRUE(header->hasMouseTracking());
    EXPECT_EQ(cursor(), Qt::OpenHandCursor);
    EXPECT_EQ(header->toolTip(), QString::fromUtf8("↔ Kéo tay nắm giữa TRACK và TIẾN ĐỘ để đổi độ rộng TRACK"));
    EXPECT_EQ(header->statusTip(),
              QString::fromUtf8("Kéo tay nắm ↔ giữa TRACK và TIẾN ĐỘ để mở rộng hoặc thu gọn tên track."));
}

TEST_F(HeaderTest, TrackSectionComesFromThePropertyOrFallsBackToOne)
{
    struct Case {
        const char* label;
        std::optional<QVariant> value;
        int logical;
    } cases[] = {
        {"not set", std::nullopt, 1}, {"1", QVariant(1), 1},        {"3", QVariant(3), 3},
        {"text 2", QVariant("2"), 2}, {"text 'abc'", QVariant("abc"), 1}, {"text '2.5'", QVariant("2.5"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Setting an invalid QVariant removes a dynamic property, so the first row really tests
        // the unset case. Text that does not convert to an integer falls back to section 1, giving
        // an edge at 200; section 3 gives 3 * 100 + 100 = 400.
        header->setProperty("trackLogicalIndex", c.value.value_or(QVariant()));
        EXPECT_EQ(edge(), c.logical * COLUMN_WIDTH + COLUMN_WIDTH);
    }
    // The number converts, so there is no fallback to section 1: a section that does not exist has
    // no edge.
    header->setProperty("trackLogicalIndex", 42);  // no such section
    EXPECT_FALSE(header->_track_boundary_x().has_value());
}

TEST_F(HeaderTest, ResizeCursorAndNearColoursWithinEightPixels)
{
    ASSERT_EQ(edge(), 200.0);
    EXPECT_GT(fill_pixels(AWAY_FILL), 100);
    // The zone includes both ends: with the edge at 200, x = 192 and x = 208 are near, 191 and 209
    // are away. The two fills never appear together.
    struct Case {
        double offset;
        bool near;
    } cases[] = {{-9, false}, {-8, true}, {-3, true}, {0, true}, {5, true}, {8, true}, {9, false}, {60, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        move(edge() + c.offset);
        EXPECT_EQ(cursor(), c.near ? Qt::SizeHorCursor : Qt::OpenHandCursor);
        EXPECT_GT(fill_pixels(c.near ? NEAR_FILL : AWAY_FILL), 100);
        EXPECT_EQ(fill_pixels(c.near ? AWAY_FILL : NEAR_FILL), 0);
    }
}

TEST_F(HeaderTest, GripIsPaintedOnlyInsideTheHeader)
{
    struct Case {
        int scroll;
        double edge;
        bool painted;
    } cases[] = {{205, -5, false}, {199, 1, false}, {198, 2, true}, {100, 100, true}};
    // Unscrolled, the edge is at 200, so a scroll of 205 puts it at -5. An edge at 1 is too close
    // to the left end to be painted; at 2 it is.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.edge);
        scroll_to(c.scroll);
        ASSERT_EQ(edge(), c.edge);
        EXPECT_EQ(fill_pixels(AWAY_FILL) > 0, c.painted);
    }
    // Off-screen to the left, the edge still counts for the pointer: x = 2 is 7 px from -5.
    scroll_to(205);
    move(2);
    EXPECT_EQ(cursor(), Qt::SizeHorCursor);
    move(120);  // away again, so the grips below show the away colours

    // The right end: TRACK's edge at width - 1 is not painted, one pixel further in it is.
    header->setProperty("trackLogicalIndex", 6);
    const int width = header->width();
    for (const int inset : {1, 2}) {
        SCOPED_TRACE(inset);
        // Section 6 ends at 700 unscrolled, so this scroll puts its edge inset pixels from the
        // right end. A header 330 px wide with inset 1 would scroll to 371 and have its edge at
        // 329.
        scroll_to(700 - (width - inset));
        ASSERT_EQ(edge(), width - inset);
        EXPECT_EQ(fill_pixels(AWAY_FILL) > 0, inset == 2);
    }
}

TEST_F(HeaderTest, HiddenTrackMeansNoGripAndAHandEverywhere)
{
    header->hideSection(1);
    EXPECT_FALSE(header->_track_boundary_x().has_value());
    EXPECT_EQ(fill_pixels(AWAY_FILL), 0);
    // A hidden section has no width, so its edge would fall at 100; 200 is where it was before.
    // Neither place may still act as a grip.
    for (const double x : {100.0, 105.0, 200.0, 300.0}) {
        move(x);
        EXPECT_EQ(cursor(), Qt::OpenHandCursor) << x;
    }
}

TEST_F(HeaderTest, DragsKeepTheCursorUntilTheNextFreeMove)
{
    const double y = header->height() / 2.0;
    // Resizing TRACK from its grip, out to where the pointer is far from the old edge.
    move(edge() + 2);
    ASSERT_EQ(cursor(), Qt::SizeHorCursor);
    send_mouse(surface(), QEvent::MouseButtonPress, QPointF(202, y), Qt::LeftButton, Qt::LeftButton);
    send_mouse(surface(), QEvent::MouseMove, QPointF(150, y), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(cursor(), Qt::SizeHorCursor);
    send_mouse(surface(), QEvent::MouseButtonRelease, QPointF(150, y), Qt::LeftButton, Qt::NoButton);
    // The first move without a button after the release is what works out the cursor again.
    move(300);
    EXPECT_EQ(cursor(), Qt::OpenHandCursor);

    // Dragging another section across the TRACK edge.
    send_mouse(surface(), QEvent::MouseButtonPress, QPointF(300, y), Qt::LeftButton, Qt::LeftButton);
    // The edge is asked for again on each use because the first drag has changed TRACK's width.
    // The pointer passes within a pixel of it, yet a held button keeps the hand.
    send_mouse(surface(), QEvent::MouseMove, QPointF(edge() + 1, y), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(cursor(), Qt::OpenHandCursor);
    send_mouse(surface(), QEvent::MouseButtonRelease, QPointF(edge() + 1, y), Qt::LeftButton, Qt::NoButton);
    move(edge() - 3);
    EXPECT_EQ(cursor(), Qt::SizeHorCursor);
}

TEST_F(HeaderTest, LeavingRestoresTheHandAndAwayColours)
{
    move(edge());
    ASSERT_GT(fill_pixels(NEAR_FILL), 0);
    QEvent leave(QEvent::Leave);
    // Sent to the header itself, whereas the mouse events go to its viewport.
    QApplication::sendEvent(header, &leave);
    EXPECT_EQ(cursor(), Qt::OpenHandCursor);
    EXPECT_EQ(fill_pixels(NEAR_FILL), 0);
    EXPECT_GT(fill_pixels(AWAY_FILL), 100);
}

TEST_F(HeaderTest, GripFollowsAMovedTrackSection)
{
    header->moveSection(1, 3);  // TRACK now third: visual order 0 2 3 1 ...
    // Four sections of 100 px now end with TRACK, so its edge is at 400, and scrolling by 150
    // brings it to 250.
    EXPECT_EQ(edge(), 400.0);
    scroll_to(150);
    EXPECT_EQ(edge(), 250.0);
    move(250 + 8);
    EXPECT_EQ(cursor(), Qt::SizeHorCursor);
    const QImage image = header->grab().toImage();
    EXPECT_EQ(image.pixelColor(250 + 5, header->height() / 2 - 9), NEAR_FILL);
}

TEST_F(HeaderTest, PressAnywhereInTheGripZoneResizesTrack)
{
    struct Case {
        double offset;
        int travel;
        bool resizes;
    } cases[] = {{-8, 20, true}, {-7, 20, true}, {-1, 20, true}, {3, 20, true}, {7, -30, true},
                 {8, 15, true},  {-20, 20, false}, {12, 20, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        // Starts over for each row, since a drag leaves TRACK at another width.
        make(360);
        const double y = header->height() / 2.0;
        // Offsets above zero lie over section 2, and the press must still resize TRACK rather than
        // act on its neighbour.
        const QPointF at(edge() + c.offset, y);
        send_mouse(surface(), QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
        for (int step = 1; step <= 4; ++step) {
            send_mouse(surface(), QEvent::MouseMove, at + QPointF(c.travel * step / 4.0, 0), Qt::NoButton,
                       Qt::LeftButton);
        }
        send_mouse(surface(), QEvent::MouseButtonRelease, at + QPointF(c.travel, 0), Qt::LeftButton, Qt::NoButton);
        // The width changes by the distance travelled and does not snap to the pointer: a press at
        // offset 7 moved by -30 gives 70, not 77.
        EXPECT_EQ(header->sectionSize(1), c.resizes ? COLUMN_WIDTH + c.travel : COLUMN_WIDTH);
        EXPECT_EQ(header->sectionSize(2), COLUMN_WIDTH);
        // Sections are movable, so this makes sure the drag did not carry TRACK to another place.
        EXPECT_EQ(header->visualIndex(1), 1);
    }
    // A TRACK section the user may not resize stays as it is.
    header->setSectionResizeMode(1, QHeaderView::Fixed);
    const QPointF at(edge() + 6, header->height() / 2.0);
    send_mouse(surface(), QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
    send_mouse(surface(), QEvent::MouseMove, at + QPointF(20, 0), Qt::NoButton, Qt::LeftButton);
    send_mouse(surface(), QEvent::MouseButtonRelease, at + QPointF(20, 0), Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(header->sectionSize(1), COLUMN_WIDTH);
}

// The header paints against a selection of its own; each section's highlight (touched, fully
// selected, and whether its neighbours are) is still the one the toolkit's header paints for
// the view's selection: whole rows, rows picked one by one, and cells.
TEST(HeaderHighlight, MatchesTheToolkitsHeaderForEverySelection)
{
    test_support::qt_app();
    struct Case {
        const char* name;
        std::function<void(QTableWidget&)> select;
    };
    // The list is captured by value because the returned function runs long after this call has
    // ended. Rows are selected one at a time, in the order given.
    const auto rows = [](std::vector<int> picked) {
        return [picked](QTableWidget& table) {
            for (int row : picked)
                table.selectionModel()->select(table.model()->index(row, 0),
                                               QItemSelectionModel::Select | QItemSelectionModel::Rows);
        };
    };
    // One row touches each section without filling it, while all five rows fill them, even when
    // picked out of order. The block of cells spans rows 0 to 4, so it fills columns 1 and 2 and
    // leaves their outer neighbours unselected.
    const std::vector<Case> cases{
        {"nothing", [](QTableWidget&) {}},
        {"one row", rows({2})},
        {"every other row", rows({0, 2, 4})},
        {"every row, one by one", rows({4, 0, 1, 3, 2})},
        {"select all", [](QTableWidget& table) { table.selectAll(); }},
        {"cells of two columns",
         [](QTableWidget& table) {
             table.selectionModel()->select(
                 QItemSelection(table.model()->index(0, 1), table.model()->index(4, 2)), QItemSelectionModel::Select);
         }},
        {"one cell", [](QTableWidget& table) { table.setCurrentCell(3, 3, QItemSelectionModel::Select); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTableWidget ours_table(5, 5);
        QTableWidget plain_table(5, 5);
        auto* ours = new ProbeHeader(Qt::Horizontal, &ours_table);
        auto* plain = new Recording<QHeaderView>(Qt::Horizontal, &plain_table);
        ours_table.setHorizontalHeader(ours);
        plain_table.setHorizontalHeader(plain);
        for (QTableWidget* table : {&ours_table, &plain_table}) {
            table->setSelectionMode(QAbstractItemView::ExtendedSelection);
            table->horizontalHeader()->setSectionsClickable(true);
            // The toolkit marks sections for a selection only when they are clickable and
            // highlighting is on, so both are set on both headers.
            table->horizontalHeader()->setHighlightSections(true);
            // Leaves a hidden section before the first visible one, so the neighbour checks have
            // to cope with it.
            table->setColumnHidden(0, true);
            table->resize(600, 300);
            table->show();
            c.select(*table);
            QApplication::processEvents();
            // Forces a paint after the selection is made, so the recorded entries describe the
            // final state.
            table->horizontalHeader()->viewport()->grab();
        }
        // Five columns less the hidden one. Without this check, two headers that painted nothing
        // would compare as equal.
        EXPECT_EQ(ours->painted.size(), 4u);
        EXPECT_EQ(ours->painted, plain->painted);
    }
}
