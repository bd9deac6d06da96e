/*
 * Exercises a wheel widget of twelve numbers, each with an A sector on the inner ring and a B
 * sector on the outer one, at three levels: the state set_current leaves behind, the geometry
 * for_size derives from a width and height, and the pixels a paint produces. The paint tests draw
 * into an image and ask a WheelGeometry of the same size where each sector lies, so both must be
 * given equal dimensions or the samples land in the wrong place. The widget, font and paint tests
 * call qt_app first; the pure geometry tests do without it.
 */
#include <array>
#include <cmath>
#include <vector>

#include <QHash>
#include <QImage>
#include <QPainter>
#include <QSet>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "shared/theme.h"
#include "support/qt_app.h"
#include "widget_events.h"
#include "widgets/widgets.h"

using widgets::KivoWheel;
using widgets::WheelGeometry;

namespace {

// The tooltip expected while no code is selected, both on a new wheel and after rejected input.
// The set_current table stands for it with nullptr.
const QString IDLE = QString::fromUtf8("Chọn một track để xem Deckmark và Musical Key ở tâm vòng tròn.");

// Counts repaint requests: a paint event arrives once the event loop runs after update().
class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) ++paints;
        // Returning false passes the event on to the widget, so counting does not stop the paint.
        return false;
    }
};

// Paints the wheel at the given size without showing it. DrawChildren is passed without
// DrawWindowBackground, so no window background is filled in and pixels the wheel leaves alone
// keep alpha 0; the corner checks depend on this.
QImage render(KivoWheel& wheel, int width, int height)
{
    wheel.resize(width, height);
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    wheel.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// Rebuilds the expected fill from the wheel's own palette. number % 12 sends 12 to entry 0 and
// leaves 1 to 11 unchanged. The selection highlight is applied on top of the ring's shade, not on
// the base colour, so the order of the two steps matters.
QColor ring_fill(int number, QChar letter, bool selected)
{
    const QColor base(QLatin1String(KivoWheel::COLORS[number % 12].data()));
    const QColor ring = letter == QLatin1Char('A') ? base.darker(112) : base.lighter(116);
    return selected ? ring.lighter(134) : ring;
}

// The colour most pixels of a code's sector show, away from its outline: the fill, whatever
// the label covers. The geometry that paints the wheel also says which pixels are the sector's.
QColor dominant_fill(const QImage& image, const WheelGeometry& g, int number, QChar letter)
{
    const QString code = QString::number(number) + letter;
    QHash<QRgb, int> counts;
    // Sampling every second pixel in both directions cuts the hit tests to a quarter, and the fill
    // can still win the count.
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            // Hit testing works on continuous coordinates, so a pixel is judged by its centre,
            // half a pixel in from its corner.
            const QPointF p(x + 0.5, y + 0.5);
            bool inside = g.code_at(p) == code;
            // A pixel counts only if the points 3 px to its left, right, top and bottom lie in the
            // same sector, which leaves out the border strip where outline and antialiasing mix
            // colours.
            for (const QPointF d : {QPointF(3, 0), QPointF(-3, 0), QPointF(0, 3), QPointF(0, -3)}) {
                inside = inside && g.code_at(p + d) == code;
            }
            if (inside) ++counts[image.pixel(x, y)];
        }
    }
    // If no pixel qualifies, best stays 0 and the function returns fully transparent black.
    QRgb best = 0;
    int best_count = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > best_count) {
            best = it.key();
            best_count = it.value();
        }
    }
    return QColor::fromRgba(best);
}

}  // namespace

TEST(KivoWheelState, NewWheelIsIdle)
{
    // A QWidget cannot be constructed before a QApplication exists, so this call has to come
    // first.
    test_support::qt_app();
    KivoWheel wheel;
    EXPECT_EQ(wheel.parent(), nullptr);
    EXPECT_TRUE(wheel.current().isEmpty());
    EXPECT_EQ(wheel.toolTip(), IDLE);
    EXPECT_EQ(wheel.minimumSize(), QSize(110, 110));
    // An opaque widget promises to paint every one of its pixels; the wheel leaves its corners
    // unpainted and so must not carry this attribute.
    EXPECT_FALSE(wheel.testAttribute(Qt::WA_OpaquePaintEvent));
}

// Accepted input loses surrounding white space and leading zeros and gets a capital letter, so "
// 08a\t" is stored as 8A. A missing or wrong letter, a number outside 1 to 12, swapped order or a
// space inside the code clears the selection instead of keeping the old one. The tooltip lists the
// code itself, the number below, the number above and the other letter, wrapping at the ends: 12B
// gives 11B and 1B.
TEST(KivoWheelState, SetCurrentNormalisesValidatesAndSetsTooltip)
{
    test_support::qt_app();
    struct Case {
        const char* input;
        const char* current;
        const char* tooltip;  // nullptr: the idle text
    } cases[] = {
        {"8A", "8A", "8A · A Minor\nHòa âm phù hợp: 8A · 7A · 9A · 8B"},
        {"  08a\t", "8A", "8A · A Minor\nHòa âm phù hợp: 8A · 7A · 9A · 8B"},
        {"12b", "12B", "12B · E Major\nHòa âm phù hợp: 12B · 11B · 1B · 12A"},
        {"1A", "1A", "1A · G# Minor\nHòa âm phù hợp: 1A · 12A · 2A · 1B"},
        {"008B", "8B", "8B · C Major\nHòa âm phù hợp: 8B · 7B · 9B · 8A"},
        {"13A", "", nullptr},
        {"8C", "", nullptr},
        {"A8", "", nullptr},
        {"8", "", nullptr},
        {"1 2A", "", nullptr},
        {"0", "", nullptr},
        {"00", "", nullptr},
        {"0A", "", nullptr},
        {"", "", nullptr},
    };
    KivoWheel wheel;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        wheel.set_current("5A");  // start from a selection, so clearing shows
        wheel.set_current(QString::fromUtf8(c.input));
        EXPECT_EQ(wheel.current(), QString::fromUtf8(c.current));
        EXPECT_EQ(wheel.toolTip(), c.tooltip ? QString::fromUtf8(c.tooltip) : IDLE);
    }
}

TEST(KivoWheelState, EveryCallRepaints)
{
    test_support::qt_app();
    KivoWheel wheel;
    wheel.resize(120, 120);
    wheel.show();
    // Lets the paints caused by show() run before the counter is installed, so they are not
    // counted.
    QApplication::processEvents();
    PaintCounter counter;
    wheel.installEventFilter(&counter);
    // The second 8A changes nothing and 13A is rejected, yet each call must still lead to exactly
    // one paint.
    for (const char* code : {"8A", "8A", "13A"}) {
        const int before = counter.paints;
        wheel.set_current(code);
        // update() only schedules a repaint, so the count cannot change until the event loop has
        // run.
        QApplication::processEvents();
        EXPECT_EQ(counter.paints, before + 1) << code;
    }
}

// Fixes the order of the four compatible codes: the code itself, one number down, one up, then the
// same number with the other letter. The 1 and 12 cases cover the wrap in both directions, as 1A
// gives 12A and 2A.
TEST(KivoWheelState, CompatibleCodesAndLabels)
{
    test_support::qt_app();
    struct Case {
        const char* code;
        std::array<const char*, 4> compatible;
        const char* root;
        const char* mode;
    } cases[] = {
        {"8A", {"8A", "7A", "9A", "8B"}, "A", "Minor"},
        {"1A", {"1A", "12A", "2A", "1B"}, "G#", "Minor"},
        {"12B", {"12B", "11B", "1B", "12A"}, "E", "Major"},
        {"12A", {"12A", "11A", "1A", "12B"}, "C#", "Minor"},
        {"1B", {"1B", "12B", "2B", "1A"}, "B", "Major"},
        {"8B", {"8B", "7B", "9B", "8A"}, "C", "Major"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const auto compatible = KivoWheel::_compatible_codes(c.code);
        for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(compatible[i], QString(c.compatible[i]));
        EXPECT_EQ(KivoWheel::_label_for(c.code), (std::pair<QString, QString>(c.root, c.mode)));
    }
    // The static helper throws on an unknown code, whereas set_current turns the same input into
    // an empty selection; callers of the helper need a valid code.
    EXPECT_THROW(KivoWheel::_label_for("13A"), errors::ValueError);
}

TEST(KivoWheelState, FontsArePixelSizedHalfToEven)
{
    test_support::qt_app();
    struct Case {
        double requested;
        int pixels;
    } cases[] = {{8.5, 8}, {9.5, 10}, {12.5, 12}, {0.3, 1}, {0.0, 1}, {12.4785, 12}, {16.3701, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        const QFont font = KivoWheel::_make_font(c.requested, QFont::DemiBold);
        EXPECT_EQ(font.pixelSize(), c.pixels);
        EXPECT_EQ(font.weight(), QFont::DemiBold);
        // The family comes from the application's default font, which is why the inner ring test
        // can change the labels' face through QApplication::setFont.
        EXPECT_EQ(font.family(), QFont().family());
    }
}

// Each label row is its rounded pixel size plus 2 px high, the block placed from total / 2
// above the centre: the ink must lie within those rows.
TEST(KivoWheelState, SectorLabelRowsFollowTheirFontSizes)
{
    test_support::qt_app();
    struct Case {
        const char* label;
        double band;
        bool compact;
        // Font sizes of the code, root and mode rows, from top to bottom.
        std::array<int, 3> pixels;
        double total;
    } cases[] = {
        {"110 px wheel, ring A", 13.895, true, {9, 7, 6}, 23.6},
        {"110 px wheel, ring B", 20.21, false, {9, 7, 6}, 24.6},
        {"300 px wheel, ring A", 41.595, true, {12, 9, 7}, 30.70055},
        {"300 px wheel, ring B", 60.63, false, {16, 11, 10}, 40.65123},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        QImage image(200, 200, QImage::Format_ARGB32);
        // On a white ground, whatever is not pure white counts as ink, including the faint edges
        // of antialiased glyphs.
        image.fill(Qt::white);
        QPainter painter(&image);
        // The rectangle is centred on y = 100 whatever the band, so the expected rows can be
        // worked out from that line alone.
        const QRectF rect(50, 100 - c.band / 2, 100, c.band);
        KivoWheel::_draw_sector_label(painter, rect, "8A", "A", "Minor", c.compact, false);
        EXPECT_EQ(painter.font().pixelSize(), c.pixels[2]);  // the mode row's font stays set
        EXPECT_EQ(painter.pen().color(), KivoWheel::_TEXT);
        painter.end();
        const double top = 100 - c.total / 2;
        // The 6.0 is 2 px for each of the three rows. In the first case top is 100 - 11.8 = 88.2
        // and bottom is 88.2 + 22 + 6 = 116.2, so ink may lie in rows 88 to 117. The rows add up
        // to 28 px, more than the 23.6 total used for placing them, so they reach further below
        // the centre than above it.
        const double bottom = top + c.pixels[0] + c.pixels[1] + c.pixels[2] + 6.0;
        int first_ink = -1, last_ink = -1;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (image.pixelColor(x, y) != QColor(Qt::white)) {
                    if (first_ink < 0) first_ink = y;
                    last_ink = y;
                    break;
                }
            }
        }
        // If nothing was drawn, first_ink is still -1 and fails here, so a blank label cannot
        // pass.
        EXPECT_GE(first_ink, std::floor(top));
        EXPECT_LE(last_ink, std::ceil(bottom));
    }
}

// The shorter side sets the circle and the longer one only centres it. For 400 x 200 the radius is
// 100 - 8 = 92, the target is 184 wide, and its left edge is (400 - 184) / 2 = 108. The margin is
// 8 for shorter sides of 110 and 200 and grows to 9 at 300. Each ring measure is a fixed share of
// the radius.
TEST(WheelGeometryTest, RingsFollowTheWidgetSize)
{
    struct Case {
        int width, height;
        double margin, left, top, radius;
    } cases[] = {
        {110, 110, 8.0, 8.0, 8.0, 47.0},
        {300, 300, 9.0, 9.0, 9.0, 141.0},
        {400, 200, 8.0, 108.0, 8.0, 92.0},
        {200, 400, 8.0, 8.0, 108.0, 92.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        const auto g = WheelGeometry::for_size(c.width, c.height);
        EXPECT_DOUBLE_EQ(g.margin, c.margin);
        EXPECT_DOUBLE_EQ(g.target.left(), c.left);
        EXPECT_DOUBLE_EQ(g.target.top(), c.top);
        EXPECT_DOUBLE_EQ(g.radius, c.radius);
        EXPECT_DOUBLE_EQ(g.target.width(), 2 * c.radius);
        EXPECT_DOUBLE_EQ(g.inner_radius, 0.57 * c.radius);
        EXPECT_DOUBLE_EQ(g.hub_radius, 0.275 * c.radius);
        EXPECT_DOUBLE_EQ(g.diameter, 0.55 * c.radius);
        EXPECT_DOUBLE_EQ(g.inner_hub.width(), g.diameter - 6.0);
        EXPECT_EQ(g.center, g.target.center());
    }
    const auto small = WheelGeometry::for_size(110, 110);
    EXPECT_NEAR(small.inner_radius, 26.79, 1e-9);
    EXPECT_NEAR(small.hub_radius, 12.925, 1e-9);
    EXPECT_NEAR(small.diameter, 25.85, 1e-9);
}

// Because y grows downwards, a positive angle turns clockwise: 90 degrees from (100, 100) at
// distance 10 is (100, 110), below the centre. Angles that differ by a full turn, such as -90 and
// 270, give the same point.
TEST(WheelGeometryTest, AnglesRunClockwiseFromThreeOClock)
{
    const QPointF c(100, 100);
    struct Case {
        double angle;
        QPointF expected;
    } cases[] = {{0, {110, 100}}, {90, {100, 110}}, {-90, {100, 90}}, {270, {100, 90}}, {180, {90, 100}}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.angle);
        const QPointF p = WheelGeometry::point(c, 10, k.angle);
        EXPECT_NEAR(p.x(), k.expected.x(), 1e-9);
        EXPECT_NEAR(p.y(), k.expected.y(), 1e-9);
    }
    // Number 12 sits at the top, 3 at the right, 8 at 150 degrees; 27.7 degrees each.
    EXPECT_EQ(WheelGeometry::sector_span(12), (std::pair<double, double>(255.0 + 1.15, 285.0 - 1.15)));
    // A number's middle lies at number * 30 - 90 degrees, so 3 is centred on 0 and its span starts
    // below zero. Each side gives up 1.15 degrees, which leaves a 2.3 degree gap between
    // neighbours.
    EXPECT_EQ(WheelGeometry::sector_span(3), (std::pair<double, double>(-15.0 + 1.15, 15.0 - 1.15)));
    const auto [start, end] = WheelGeometry::sector_span(8);
    EXPECT_DOUBLE_EQ((start + end) / 2, 150.0);
    EXPECT_NEAR(end - start, 27.7, 1e-9);
}

TEST(WheelGeometryTest, SectorOutlineIsAClosedPolyline)
{
    const QPointF c(0, 0);
    // Collects the path's points and drops a last one equal to the first, so the counts below hold
    // only distinct corners.
    const auto vertices = [](const QPainterPath& path) {
        QList<QPointF> points;
        for (int i = 0; i < path.elementCount(); ++i) points.append(path.elementAt(i));
        if (points.size() > 1 && points.front() == points.back()) points.removeLast();  // the closing edge
        return points;
    };
    const auto wheel_sector = vertices(WheelGeometry::sector_path(c, 100, 50, 10, 37.7));
    // Six segments need seven points, and two arcs make 14. The outer arc comes first and the
    // inner one runs back, so points 0 and 13 both lie at the start angle.
    ASSERT_EQ(wheel_sector.size(), 14);  // 6 segments per arc
    EXPECT_NEAR(wheel_sector[0].x(), 100 * std::cos(10 * M_PI / 180), 1e-9);
    EXPECT_NEAR(wheel_sector[13].x(), 50 * std::cos(10 * M_PI / 180), 1e-9);
    // A 5 degree span is held at four segments per arc, which gives 2 * 5 = 10 points.
    EXPECT_EQ(vertices(WheelGeometry::sector_path(c, 100, 50, 0, 5)).size(), 10);      // never fewer than 4
    EXPECT_EQ(vertices(WheelGeometry::sector_path(c, 100, 50, 37.7, 10)).size(), 14);  // either direction
    EXPECT_EQ(KivoWheel::_sector_path(c, 100, 50, 10, 37.7), WheelGeometry::sector_path(c, 100, 50, 10, 37.7));
}

TEST(WheelGeometryTest, HitTestingFindsEachPaintedSector)
{
    for (const QSize size : {QSize(110, 110), QSize(300, 300), QSize(400, 200)}) {
        SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
        const auto g = WheelGeometry::for_size(size.width(), size.height());
        for (int number = 1; number <= 12; ++number) {
            for (const QChar letter : {QLatin1Char('A'), QLatin1Char('B')}) {
                const QString code = QString::number(number) + letter;
                // The middle of the label rectangle must fall in its own sector, which ties label
                // placement to hit testing.
                EXPECT_EQ(g.code_at(g.label_rect(number, letter).center()), code);
            }
        }
        EXPECT_EQ(g.code_at(g.center), QString());                                         // hub
        EXPECT_EQ(g.code_at(WheelGeometry::point(g.center, g.radius * 0.8, -105.0)), "");  // gap 11B | 12B
        EXPECT_EQ(g.code_at(WheelGeometry::point(g.center, g.radius * 0.8, -110.0)), "11B");
        // The hub ends at 0.275 of the radius and the inner ring at 0.57, so 0.4 falls in ring A,
        // while 0.8 above falls in ring B. The angle of 150 degrees is the middle of number 8.
        EXPECT_EQ(g.code_at(WheelGeometry::point(g.center, g.radius * 0.4, 150.0)), "8A");
        EXPECT_EQ(g.code_at(WheelGeometry::point(g.center, g.radius + 2.0, 0.0)), "");  // outside
        EXPECT_EQ(g.code_at(QPointF(0, 0)), "");                                        // corner
    }
}

// Renders the same wheel with and without a selection and compares the main fill of eight sectors.
// Only 8A may differ between the two images: its compatible neighbours 7A, 9A and 8B must keep
// their plain ring colours, although the tooltip names them.
TEST(KivoWheelPaint, FillsShowSelectionOnlyAndCornersStayTransparent)
{
    test_support::qt_app();
    KivoWheel wheel;
    const auto g = WheelGeometry::for_size(300, 300);
    wheel.set_current("8A");
    const QImage selected = render(wheel, 300, 300);
    wheel.set_current("");
    const QImage idle = render(wheel, 300, 300);

    EXPECT_EQ(selected.pixelColor(0, 0).alpha(), 0);
    EXPECT_EQ(selected.pixelColor(299, 299).alpha(), 0);
    EXPECT_EQ(idle.pixelColor(2, 297).alpha(), 0);

    struct Case {
        int number;
        QChar letter;
        bool selected_in_first;
    } cases[] = {
        {8, 'A', true},   {8, 'B', false},  {7, 'A', false},  {9, 'A', false},
        {12, 'A', false}, {12, 'B', false}, {3, 'B', false},  {1, 'A', false},
    };
    for (const auto& c : cases) {
        const QString code = QString::number(c.number) + c.letter;
        SCOPED_TRACE(code.toStdString());
        const QColor in_selected = dominant_fill(selected, g, c.number, c.letter);
        const QColor in_idle = dominant_fill(idle, g, c.number, c.letter);
        EXPECT_TRUE(widget_events::near_colour(in_selected, ring_fill(c.number, c.letter, c.selected_in_first), 1))
            << in_selected.name().toStdString();
        EXPECT_TRUE(widget_events::near_colour(in_idle, ring_fill(c.number, c.letter, false), 1))
            << in_idle.name().toStdString();
    }

    // Card between the outer ring and its rim, inner hub above the hub text.
    const QPoint card = WheelGeometry::point(g.center, g.radius * 0.8, -105.0).toPoint();
    // The sample lies in the gap between 11B and 12B. At 0.8 * 141 = 112.8 px from the centre, 2.3
    // degrees is only about 4.5 px wide, so sector outlines are close by.
    EXPECT_TRUE(widget_events::near_colour(idle.pixelColor(card), QColor("#151a22"), 40));
    // For this size the hub radius is 38.775, so the point is 30.775 px above the centre, inside
    // the inner hub's radius of 35.775.
    const QPoint inner_hub = (g.center - QPointF(0, g.hub_radius - 8)).toPoint();
    EXPECT_TRUE(widget_events::near_colour(idle.pixelColor(inner_hub), QColor("#121a22")));
    EXPECT_TRUE(widget_events::near_colour(selected.pixelColor(inner_hub), QColor("#121a22")));
}

TEST(KivoWheelPaint, SelectedSectorHasAGoldOutlineAndTheHubShowsTheCode)
{
    test_support::qt_app();
    KivoWheel wheel;
    const auto g = WheelGeometry::for_size(300, 300);
    wheel.set_current("8A");
    const QImage image = render(wheel, 300, 300);
    // The straight start edge of 8A's sector runs along its first angle, between the rings.
    const auto [start, end] = WheelGeometry::sector_span(8);
    const QPoint edge = WheelGeometry::point(g.center, (g.inner_radius + g.hub_radius) / 2, start).toPoint();
    bool gold = false;
    // The edge point is rounded to a whole pixel and the line is antialiased, so one match within
    // 2 px in either direction is enough.
    for (int dx = -2; dx <= 2 && !gold; ++dx) {
        for (int dy = -2; dy <= 2 && !gold; ++dy) {
            gold = widget_events::near_colour(image.pixelColor(edge + QPoint(dx, dy)), KivoWheel::_GOLD, 12);
        }
    }
    EXPECT_TRUE(gold);
    // Gold code text and the key name colour are both inked inside the hub.
    int gold_ink = 0, key_ink = 0;
    for (int y = int(g.hub.top()); y < int(g.hub.bottom()); ++y) {
        for (int x = int(g.hub.left()); x < int(g.hub.right()); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // A match adds 1. Blended glyph edges miss the narrow colour range, so the thresholds
            // below ask for a number of solid pixels, not for an exact count.
            gold_ink += widget_events::near_colour(pixel, KivoWheel::_GOLD, 6);
            key_ink += widget_events::near_colour(pixel, KivoWheel::_CENTER_KEY_TEXT, 6);
        }
    }
    EXPECT_GT(gold_ink, 10);
    EXPECT_GT(key_ink, 5);
}

namespace {

// Where the painted label of an inner-ring sector puts ink: the label drawn alone, as the
// paint draws it for the wheel's form.
std::vector<QPoint> inner_label_ink(const WheelGeometry& g, const KivoWheel::LabelForm& form, int number, int size)
{
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    const QString code = QString::number(number) + QLatin1Char('A');
    const auto [root, mode] = KivoWheel::_label_for(code);
    const QRectF rect = g.label_rect(number, QLatin1Char('A'));
    // Three rows go through the full label routine, and fewer rows through the one that takes the
    // form. The test must follow the same choice as the wheel or it would measure a label that is
    // never shown.
    if (form.rows == 3)
        KivoWheel::_draw_sector_label(painter, rect, code, root, mode, true, false);
    else
        KivoWheel::_draw_label_form(painter, rect, code, root, mode, form, false);
    // Painting has to end before the pixels are read.
    painter.end();
    std::vector<QPoint> ink;
    // Pixels with alpha of 60 or less out of 255 are dropped, so faint antialiasing does not count
    // as two labels touching.
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            if (qAlpha(image.pixel(x, y)) > 60) ink.emplace_back(x, y);
    return ink;
}

}  // namespace

// A small wheel (the sidebar of a laptop window, or the largest zoom) has an inner ring too
// narrow for three rows a sector: its labels keep apart from each other and within the ring,
// and show their code; a large one keeps the designed three rows.
TEST(KivoWheelPaint, InnerRingLabelsKeepApartAtEverySize)
{
    test_support::qt_app();
    // The faces the application draws with: its font names Segoe UI, which has a substitute.
    theme::install_font_substitutes();
    const QFont before = QApplication::font();
    // The labels take their family from the application font, so it is set before a form is chosen
    // or a label drawn. The checks in the loop are non-fatal; an ASSERT there would return before
    // the old font is put back.
    QApplication::setFont(QFont(QStringLiteral("Segoe UI")));
    for (const int size : {110, 140, 180, 220, 272, 330, 420}) {
        SCOPED_TRACE(size);
        const WheelGeometry g = WheelGeometry::for_size(size, size);
        const KivoWheel::LabelForm form = KivoWheel::_inner_ring_label_form(g);
        EXPECT_GE(form.rows, 1);
        EXPECT_GE(form.code_size, KivoWheel::MIN_INNER_CODE_SIZE);
        std::array<std::vector<QPoint>, 12> inks;
        for (int number = 1; number <= 12; ++number) {
            inks[number - 1] = inner_label_ink(g, form, number, size);
            EXPECT_FALSE(inks[number - 1].empty()) << number << "A draws nothing";
            // Within the ring band, a pixel of antialiasing either side.
            for (const QPoint& p : inks[number - 1]) {
                // Measured from the pixel's centre. The band runs from the hub's edge to the inner
                // radius, with 1.5 px allowed at both ends.
                const double distance = std::hypot(p.x() + 0.5 - g.center.x(), p.y() + 0.5 - g.center.y());
                if (distance < g.hub_radius - 1.5 || distance > g.inner_radius + 1.5) {
                    ADD_FAILURE() << number << "A has ink at " << distance << " px from the centre";
                    // One stray pixel is enough to report a label, so the rest of its ink is
                    // skipped.
                    break;
                }
            }
        }
        for (int number = 1; number <= 12; ++number) {
            const auto& mine = inks[number - 1];
            // number - 1 is this label's slot, so number % 12 is the next one's; for 12 it is 0,
            // which compares 12A with 1A and closes the circle.
            const auto& next = inks[number % 12];
            QSet<quint64> taken;
            // Packs x into the high and y into the low 32 bits. Both are non-negative image
            // coordinates, so each pixel gets its own key.
            for (const QPoint& p : mine) taken.insert((quint64(p.x()) << 32) | quint64(p.y()));
            int shared = 0;
            for (const QPoint& p : next) shared += taken.contains((quint64(p.x()) << 32) | quint64(p.y()));
            EXPECT_EQ(shared, 0) << number << "A and " << number % 12 + 1 << "A share pixels";
        }
        if (size >= 420) {
            // Room for the designed label: three rows at the designed sizes.
            const double band = g.inner_radius - g.hub_radius;
            EXPECT_EQ(form.rows, 3);
            // The 8.8 floor applies only to bands under about 29.3 px. For comparison, the 41.595
            // px band of a 300 px wheel gives 41.595 * 0.30 = 12.4785.
            EXPECT_DOUBLE_EQ(form.code_size, std::max(8.8, band * 0.30));
        }
    }
    QApplication::setFont(before);
}
