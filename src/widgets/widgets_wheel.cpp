// The key wheel: its geometry, selection, labels and painting.
#include "widgets/widgets.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include <QFontMetricsF>
#include <QPainter>
#include <QPen>

#include "base/errors.h"
#include "base/numeric.h"
#include "shared/camelot.h"

namespace widgets {

namespace {

// Wheel proportions, as fractions of the outer radius R.
constexpr double INNER_RING_FRACTION = 0.57;
// With the ring fraction above, the outer band is 0.43 R deep and the inner one 0.295 R, so the
// inner labels are the first to run out of room as the wheel shrinks.
constexpr double HUB_FRACTION = 0.275;
// Sector polylines use about one straight segment per this many degrees, never fewer than 4.
constexpr double DEGREES_PER_SEGMENT = 4.0;
// A narrow sector still gets a curved look: a 10 degree span would work out at 2 segments and is
// raised to 4.
constexpr int MIN_SEGMENTS = 4;

// The length is passed along because a string_view need not end in a null character.
QColor hex(std::string_view text) { return QColor(QLatin1String(text.data(), static_cast<qsizetype>(text.size()))); }

// Brings a code to the one spelling that paintEvent builds, since the selected sector is found by
// comparing strings: " 08a " becomes "8A". A text of zeros alone ends up empty, which
// is_wheel_code turns down.
QString normal_form(const QString& text)
{
    QString code = text.trimmed().toUpper();
    qsizetype zeros = 0;
    while (zeros < code.size() && code.at(zeros) == QLatin1Char('0')) ++zeros;
    return code.mid(zeros);
}

// Lets the parser decide: a code is valid when from_camelot returns without throwing. Only
// errors::Error counts as "no"; any other exception goes on to the caller.
bool is_wheel_code(const QString& code)
{
    if (code.isEmpty()) return false;
    try {
        camelot::from_camelot(code.toStdString());
        return true;
    } catch (const errors::Error&) {
        return false;
    }
}

QPen solid_pen(const QColor& colour, double width) { return QPen(colour, width, Qt::SolidLine); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Geometry

WheelGeometry WheelGeometry::for_size(int width, int height)
{
    // The wheel is a square centred in the widget. For 400 by 300, size is 300, margin 9 and side
    // 282, so target starts at (59, 9) and radius is 141. The hub radius is then about 38.8 and
    // the inner ring radius about 80.4.
    WheelGeometry g;
    g.size = std::min(width, height);
    // The floor of 8 px applies below a size of about 267, where 3 percent would be less.
    g.margin = std::max(8.0, 0.03 * g.size);
    const double side = g.size - 2.0 * g.margin;
    g.target = QRectF((width - g.size) / 2.0 + g.margin, (height - g.size) / 2.0 + g.margin, side, side);
    g.center = g.target.center();
    g.radius = side / 2.0;
    g.inner_radius = INNER_RING_FRACTION * g.radius;
    g.hub_radius = HUB_FRACTION * g.radius;
    g.hub = QRectF(g.center.x() - g.hub_radius, g.center.y() - g.hub_radius, 2.0 * g.hub_radius, 2.0 * g.hub_radius);
    // Inset by 3 px on every side, so a rim of the hub disc stays visible around it.
    g.inner_hub = g.hub.adjusted(3.0, 3.0, -3.0, -3.0);
    g.diameter = g.hub.width();
    return g;
}

// Angles are in degrees with 0 to the right. Screen y grows downwards, so they increase clockwise
// and -90 is the top of the wheel.
QPointF WheelGeometry::point(QPointF center, double radius, double angle_degrees)
{
    const double radians = angle_degrees * std::numbers::pi / 180.0;
    return {center.x() + radius * std::cos(radians), center.y() + radius * std::sin(radians)};
}

// Builds a closed ring segment from straight lines: along the outer arc from start to end, then
// back along the inner arc. Painting and hit testing both use this outline, so a change here moves
// them together.
QPainterPath WheelGeometry::sector_path(QPointF center, double outer, double inner, double start, double end)
{
    QPainterPath path;
    // A 28 degree span gives 7 segments, hence 8 points on each arc.
    const int steps = std::max(MIN_SEGMENTS, static_cast<int>(std::abs(end - start) / DEGREES_PER_SEGMENT));
    // The multiplication comes first and in double; index / steps by itself would be an integer
    // division, giving 0 for every point but the last.
    const auto angle = [&](int index) { return start + (end - start) * index / steps; };
    for (int index = 0; index <= steps; ++index) {
        const QPointF p = point(center, outer, angle(index));
        if (index == 0) {
            path.moveTo(p);
        } else {
            path.lineTo(p);
        }
    }
    // The inner arc must run backwards. Run forwards, the line joining the two arcs would cut
    // across the sector and the outline would cross itself.
    for (int index = steps; index >= 0; --index) path.lineTo(point(center, inner, angle(index)));
    path.closeSubpath();
    return path;
}

// A sector is centred on 30 * number - 90 degrees, as on a clock face: 12 lies at 270 (the top), 3
// at 0 (the right). The trim comes off both ends, so neighbours are 2 * SECTOR_TRIM_DEGREES apart.
std::pair<double, double> WheelGeometry::sector_span(int number)
{
    return {30.0 * number - 105.0 + SECTOR_TRIM_DEGREES, 30.0 * number - 75.0 - SECTOR_TRIM_DEGREES};
}

// Returns the outer radius first, then the inner, the order in which callers unpack it. Any letter
// other than 'A' gets the outer ring.
std::pair<double, double> WheelGeometry::ring_radii(QChar letter) const
{
    if (letter == QLatin1Char('A')) return {inner_radius, hub_radius};
    return {radius, inner_radius};
}

QPainterPath WheelGeometry::code_sector(int number, QChar letter) const
{
    const auto [outer, inner] = ring_radii(letter);
    const auto [start, end] = sector_span(number);
    return sector_path(center, outer, inner, start, end);
}

// An upright rectangle, not turned with the sector, centred halfway across the band. Its height is
// the whole band and its width 0.82 of that, at least 20 px. With radius 141 an inner label gets
// about 34 by 42 px.
QRectF WheelGeometry::label_rect(int number, QChar letter) const
{
    const auto [outer, inner] = ring_radii(letter);
    const double band = outer - inner;
    const double label_width = std::max(20.0, 0.82 * band);
    const QPointF middle = point(center, (inner + outer) / 2.0, 30.0 * (number % 12) - 90.0);
    return QRectF(middle.x() - label_width / 2.0, middle.y() - band / 2.0, label_width, band);
}

QString WheelGeometry::code_at(QPointF where) const
{
    const double dx = where.x() - center.x();
    const double dy = where.y() - center.y();
    // A cheap first test for the corners outside the disc. The wheel's centre passes it, but lies
    // in neither ring outline and so ends at the empty result below.
    if (std::hypot(dx, dy) > radius) return QString();
    // Only the sector centred nearest the point's angle can hold it; its two ring outlines
    // decide, so the gaps and the polyline edges hit exactly as they are painted.
    const double angle = std::atan2(dy, dx) * 180.0 / std::numbers::pi;
    // atan2 gives -180 to 180, so the rounded quotient runs from -3 to 9 and the next line lifts
    // zero and negatives by 12. Straight up is -90, giving 0 and then 12; -120 gives -1 and then
    // 11; straight left gives 9 from either sign of 180.
    int number = static_cast<int>(std::lround((angle + 90.0) / 30.0)) % 12;
    if (number <= 0) number += 12;
    for (const QChar letter : {QLatin1Char('A'), QLatin1Char('B')}) {
        if (code_sector(number, letter).contains(where)) return QString::number(number) + letter;
    }
    return QString();
}

// ---------------------------------------------------------------------------------------
// State, selection and labels

const QColor KivoWheel::_TEXT = hex("#10161d");
const QColor KivoWheel::_SELECTED_TEXT = hex("#192631");
const QColor KivoWheel::_CARD = hex("#151a22");
const QColor KivoWheel::_GOLD = hex("#e8bd76");
const QColor KivoWheel::_HUB = hex("#0e141b");
const QColor KivoWheel::_CENTER_KEY_TEXT = hex("#d8bb80");
const QString KivoWheel::IDLE_TOOLTIP =
    QString::fromUtf8("Chọn một track để xem Deckmark và Musical Key ở tâm vòng tròn.");

KivoWheel::KivoWheel() : QWidget(nullptr)
{
    // The floor keeps the geometry usable: at 110 by 110 the margin is 8, which leaves a side of
    // 94 and a radius of 47.
    setMinimumSize(110, 110);
    // Outside the card disc the parent's background shows through.
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    setToolTip(IDLE_TOOLTIP);
}

// Selects the sector for a code, or clears the selection when the text is empty or not a valid
// code. The tooltip follows in both cases, so it can't keep describing an earlier track.
void KivoWheel::set_current(const QString& camelot)
{
    const QString code = normal_form(camelot);
    // Storing nothing but an empty string or an accepted code lets paintEvent hand _current to
    // _label_for without catching a parse error.
    _current = is_wheel_code(code) ? code : QString();
    if (!_current.isEmpty()) {
        const auto [root, mode] = camelot::from_camelot(_current.toStdString());
        const auto compatible = _compatible_codes(_current);
        const QString separator = QString::fromUtf8(" · ");
        QStringList codes(compatible.begin(), compatible.end());
        setToolTip(_current + separator + QString::fromStdString(camelot::display_key(root, mode)) +
                   QLatin1Char('\n') + QString::fromUtf8("Hòa âm phù hợp: ") + codes.join(separator));
    } else {
        setToolTip(IDLE_TOOLTIP);
    }
    update();
}

// Gives the code itself, its two neighbours in the same ring and the same number in the other
// ring: 12A yields 12A, 11A, 1A, 12B. The code must already be a valid wheel code, as its last
// character is read without a check.
std::array<QString, 4> KivoWheel::_compatible_codes(const QString& code)
{
    const int number = code.left(code.size() - 1).toInt();
    const QChar letter = code.back();
    // The numbers form a circle, so 1 is preceded by 12 and, on the next line, 12 is followed by
    // 1.
    const int previous = number == 1 ? 12 : number - 1;
    const int following = number == 12 ? 1 : number + 1;
    const QChar other = letter == QLatin1Char('B') ? QLatin1Char('A') : QLatin1Char('B');
    return {code, QString::number(previous) + letter, QString::number(following) + letter,
            QString::number(number) + other};
}

// Throws if the code can't be parsed, so pass only codes that were checked or built from 1 to 12
// with A or B. Any mode other than "minor" is labelled Major.
std::pair<QString, QString> KivoWheel::_label_for(const QString& code)
{
    const auto [root, mode] = camelot::from_camelot(code.toStdString());
    return {QString::fromStdString(root), mode == "minor" ? QStringLiteral("Minor") : QStringLiteral("Major")};
}

QFont KivoWheel::_make_font(double pixel_size, QFont::Weight weight)
{
    QFont font;
    // Pixel sizes keep the labels in proportion to the painted wheel at any pixel density.
    font.setPixelSize(std::max(1, static_cast<int>(numeric::round_half_even(pixel_size))));
    font.setWeight(weight);
    return font;
}

// Draws the designed three-row label: code, root and mode, stacked around the middle of the
// rectangle. Despite the compact flag no row is ever dropped; smaller wheels use _draw_label_form
// for the inner ring instead.
void KivoWheel::_draw_sector_label(QPainter& painter, const QRectF& rect, const QString& code, const QString& root,
                                   const QString& mode, bool compact, bool selected)
{
    // The code row takes its size from the band and the other rows take theirs from the code. An
    // outer band of 60.6 px gives about 16.4, 11.5 and 9.8 px.
    const double code_size = std::max(8.8, rect.height() * (compact ? 0.30 : 0.27));
    const double root_size = std::max(6.8, code_size * 0.7);
    const double mode_size = std::max(6.0, code_size * 0.6);
    const QFont code_font = _make_font(code_size, QFont::Bold);
    const QFont root_font = _make_font(root_size, QFont::DemiBold);
    const QFont mode_font = _make_font(mode_size, QFont::Normal);
    const double total = code_size + root_size + mode_size + (compact ? 2.0 : 3.0);
    double top = rect.center().y() - total / 2.0;
    painter.setPen(selected ? _SELECTED_TEXT : _TEXT);
    // The pointers refer to the parameters and to the fonts above, all of which outlive the loop.
    const std::array<std::pair<const QString*, const QFont*>, 3> rows = {
        {{&code, &code_font}, {&root, &root_font}, {&mode, &mode_font}}};
    for (const auto& [text, font] : rows) {
        painter.setFont(*font);
        const double row_height = std::max(1.0, static_cast<double>(font->pixelSize())) + 2.0;
        painter.drawText(QRectF(rect.left(), top, rect.width(), row_height), Qt::AlignCenter, *text);
        top += row_height;
    }
}

namespace {

// The three row fonts of a label form.
std::array<QFont, 3> label_fonts(const KivoWheel::LabelForm& form)
{
    // Both the fit test and _draw_label_form take their fonts from here, so what is measured is
    // what gets drawn.
    return {KivoWheel::_make_font(form.code_size, QFont::Bold), KivoWheel::_make_font(form.root_size, QFont::DemiBold),
            KivoWheel::_make_font(form.mode_size, QFont::Normal)};
}

// pixelSize() is the size after rounding by _make_font. It is -1 for a font sized in points, which
// the floor of 1 covers. The fit test and the drawing must share this height, or rows judged to
// fit would land elsewhere.
double row_height(const QFont& font)
{
    return std::max(1.0, static_cast<double>(font.pixelSize())) + 2.0;
}

// Pixels kept free between the rows of neighbouring labels.
constexpr double LABEL_GAP = 1.0;

}  // namespace

void KivoWheel::_draw_label_form(QPainter& painter, const QRectF& rect, const QString& code, const QString& root,
                                 const QString& mode, const LabelForm& form, bool selected)
{
    const std::array<QFont, 3> fonts = label_fonts(form);
    const std::array<const QString*, 3> texts = {&code, &root, &mode};
    // Keeps the index inside the three-element arrays. Two rows leave out the mode, one row leaves
    // out the root as well.
    const int rows = std::clamp(form.rows, 1, 3);
    double block = 0.0;
    for (int row = 0; row < rows; ++row) block += row_height(fonts[row]);
    double top = rect.center().y() - block / 2.0;
    painter.setPen(selected ? _SELECTED_TEXT : _TEXT);
    for (int row = 0; row < rows; ++row) {
        painter.setFont(fonts[row]);
        const double height = row_height(fonts[row]);
        painter.drawText(QRectF(rect.left(), top, rect.width(), height), Qt::AlignCenter, *texts[row]);
        top += height;
    }
}

// Picks one form for all twelve inner labels so that they look alike. It tries three rows, then
// two, at the designed sizes, and finally the code alone, shrinking it in half pixels.
KivoWheel::LabelForm KivoWheel::_inner_ring_label_form(const WheelGeometry& g)
{
    const QChar letter = QLatin1Char('A');
    // The rectangle's size depends on the letter and not on the number, so label 1 stands for all
    // twelve.
    const QRectF first = g.label_rect(1, letter);
    const double band = first.height();
    // The designed sizes (those of _draw_sector_label for the inner ring).
    LabelForm form;
    form.code_size = std::max(8.8, band * 0.30);
    form.root_size = std::max(6.8, form.code_size * 0.7);
    form.mode_size = std::max(6.0, form.code_size * 0.6);

    struct Label {
        QPointF centre;
        std::array<QString, 3> texts;
    };
    std::array<Label, 12> labels;
    for (int number = 1; number <= 12; ++number) {
        const QString code = QString::number(number) + letter;
        const auto [root, mode] = _label_for(code);
        labels[number - 1] = {g.label_rect(number, letter).center(), {code, root, mode}};
    }
    // Whether every label's rows lie within the band and the rectangle's width, and the ink
    // of its rows (as _draw_label_form centres them) keeps LABEL_GAP clear of its neighbours'.
    const auto blocks_fit = [&](const LabelForm& candidate) {
        const std::array<QFont, 3> fonts = label_fonts(candidate);
        double block = 0.0;
        for (int row = 0; row < candidate.rows; ++row) block += row_height(fonts[row]);
        // At radius 47 the band is about 13.9 px and the size floors give fonts of 9, 7 and 6 px.
        // Three rows need 11 + 9 + 8 = 28 px and two need 20, so both fail here, while one row of
        // 11 px goes on to the ink test.
        if (block > band) return false;
        // The ink of each row, one rectangle per row: a union would claim the corners beside
        // a short row, where a neighbour's rows may well pass.
        std::array<std::array<QRectF, 3>, 12> inks{};
        for (std::size_t i = 0; i < labels.size(); ++i) {
            double top = labels[i].centre.y() - block / 2.0;
            for (int row = 0; row < candidate.rows; ++row) {
                const QRectF tight = QFontMetricsF(fonts[row]).tightBoundingRect(labels[i].texts[row]);
                if (tight.width() > first.width()) return false;
                const double height = row_height(fonts[row]);
                inks[i][row] = QRectF(labels[i].centre.x() - tight.width() / 2.0, top + (height - tight.height()) / 2.0,
                                      tight.width(), tight.height());
                top += height;
            }
        }
        // Comparing each label with the next one covers every adjacent pair once, and the modulo
        // closes the circle from 12 back to 1. All row pairs are tested because neighbours sit at
        // different heights, so a code may meet a root or a mode.
        for (std::size_t i = 0; i < inks.size(); ++i)
            for (int row = 0; row < candidate.rows; ++row)
                for (int other = 0; other < candidate.rows; ++other) {
                    // Growing one of the two rectangles is enough to demand the whole gap between
                    // them.
                    const QRectF grown = inks[i][row].adjusted(-LABEL_GAP, -LABEL_GAP, LABEL_GAP, LABEL_GAP);
                    if (grown.intersects(inks[(i + 1) % inks.size()][other])) return false;
                }
        return true;
    };
    for (const int rows : {3, 2}) {
        form.rows = rows;
        if (blocks_fit(form)) return form;
    }
    form.rows = 1;
    while (!blocks_fit(form) && form.code_size - 0.5 >= MIN_INNER_CODE_SIZE) form.code_size -= 0.5;
    // The last form is returned even if it still doesn't fit, once another half pixel would go
    // below MIN_INNER_CODE_SIZE. The caller therefore always has something to draw.
    return form;
}

QPointF KivoWheel::_point(QPointF center, double radius, double angle_degrees)
{
    return WheelGeometry::point(center, radius, angle_degrees);
}

QPainterPath KivoWheel::_sector_path(QPointF center, double outer, double inner, double start, double end)
{
    return WheelGeometry::sector_path(center, outer, inner, start, end);
}

// ---------------------------------------------------------------------------------------
// Painting

void KivoWheel::paintEvent(QPaintEvent* /*event*/)
{
    // Painted from back to front: card disc, sectors with their labels, ring outlines, hub discs,
    // then the centre text. Each layer covers what lies beneath, so the order matters.
    QPainter painter(this);
    painter.setClipRect(rect());
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    // Worked out afresh from the current size at each paint, so a resize leaves no stale geometry
    // behind.
    const WheelGeometry g = WheelGeometry::for_size(width(), height());

    painter.setBrush(_CARD);
    painter.setPen(solid_pen(hex("#425261"), std::max(1.7, 0.008 * g.size)));
    painter.drawEllipse(g.target);

    // The inner ring keeps the designed three rows while they fit; a smaller wheel gets the
    // form whose labels stay apart.
    const LabelForm inner_form = _inner_ring_label_form(g);
    const bool inner_designed = inner_form.rows == 3;
    for (int number = 1; number <= 12; ++number) {
        // Number 12 takes entry 0 of COLORS; the others use their own number as the index.
        const QColor base = hex(COLORS[number % 12]);
        for (const QChar letter : {QLatin1Char('A'), QLatin1Char('B')}) {
            const bool ring_a = letter == QLatin1Char('A');
            const QColor ring_colour = ring_a ? base.darker(112) : base.lighter(116);
            const QString code = QString::number(number) + letter;
            const bool is_selected = code == _current;
            painter.setBrush(is_selected ? ring_colour.lighter(134) : ring_colour);
            painter.setPen(is_selected ? solid_pen(_GOLD, 2.8) : solid_pen(hex("#17232e"), std::max(1.6, 0.0062 * g.size)));
            painter.drawPath(g.code_sector(number, letter));
            const auto [root, mode] = _label_for(code);
            // Only the inner ring changes form. The outer ring keeps its three rows at any size.
            if (ring_a && !inner_designed)
                _draw_label_form(painter, g.label_rect(number, letter), code, root, mode, inner_form, is_selected);
            else
                _draw_sector_label(painter, g.label_rect(number, letter), code, root, mode, ring_a, is_selected);
        }
    }

    // Without this the brush of the last sector would still be set, and the circle would be filled
    // over the inner ring and its labels.
    painter.setBrush(Qt::NoBrush);
    painter.setPen(solid_pen(hex("#52616e"), std::max(1.5, 0.006 * g.size)));
    painter.drawEllipse(g.center, g.inner_radius, g.inner_radius);

    painter.setPen(solid_pen(hex("#6d532d"), std::max(1.6, 0.007 * g.size)));
    painter.drawEllipse(g.center, g.hub_radius, g.hub_radius);

    painter.setBrush(_HUB);
    painter.setPen(solid_pen(hex("#6d532d"), std::max(1.2, 0.007 * g.size)));
    painter.drawEllipse(g.hub);

    painter.setBrush(hex("#121a22"));
    painter.setPen(solid_pen(hex("#263442"), 1.0));
    painter.drawEllipse(g.inner_hub);

    if (_current.isEmpty()) {
        painter.setPen(hex("#93a2b2"));
        painter.setFont(_make_font(std::max(9.0, 0.045 * g.size), QFont::DemiBold));
        painter.drawText(g.hub, Qt::AlignCenter, QStringLiteral("KIVO\nWHEEL"));
        return;
    }

    const auto [root, mode] = _label_for(_current);
    // The clamp holds the code between 16 and 28 px. A hub 77.6 px wide would ask for 31 and gets
    // 28; one of 25.9 px would ask for about 10 and gets 16.
    const QFont code_font = _make_font(std::max(16.0, std::min(28.0, 0.4 * g.diameter)), QFont::Bold);
    const QString key_text = root + QLatin1Char(' ') + mode;
    // Shrink the key name in half pixels until it fits the hub, down to 7 px at the least.
    double key_size = std::max(9.5, std::min(15.0, 0.2 * g.diameter));
    QFont key_font = _make_font(key_size, QFont::DemiBold);
    // The limit leaves 4 px free at either side of the hub. The font is rebuilt at every step
    // because the width is measured from it; at the lower bound the loop stops even if the name is
    // still too wide.
    while (key_size > 7.0 && QFontMetricsF(key_font).horizontalAdvance(key_text) > g.diameter - 8.0) {
        key_size -= 0.5;
        key_font = _make_font(key_size, QFont::DemiBold);
    }
    const double code_height = std::max(18.0, 0.36 * g.diameter);
    const double key_height = std::max(12.0, 0.23 * g.diameter);
    const double gap = std::max(2.0, 0.025 * g.diameter);
    // Centres the code, the gap and the key name as one block. For a hub 77.6 px wide they take
    // 27.9 + 2 + 17.8 px, so the block starts about 23.9 px above the centre.
    const double top = g.hub.center().y() - (code_height + gap + key_height) / 2.0;

    painter.setPen(_GOLD);
    painter.setFont(code_font);
    painter.drawText(QRectF(g.hub.left(), top, g.diameter, code_height), Qt::AlignCenter, _current);
    painter.setPen(_CENTER_KEY_TEXT);
    painter.setFont(key_font);
    painter.drawText(QRectF(g.hub.left() - 2.0, top + code_height + gap, g.diameter + 4.0, key_height),
                     Qt::AlignCenter, key_text);
}

}  // namespace widgets
