// Paints the ZELVAR logo: a dark rounded tile, a twelve-segment key wheel in the brand's
// gold, a geometric "Z" and a short teal energy pulse. Pure geometry, no fonts, so the
// picture is the same on every machine.
//
// Usage: zelvar_logo <output.png> [size]   (QT_QPA_PLATFORM=offscreen works)

#include <cmath>
#include <cstdio>
#include <numbers>

#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QString>

namespace {

constexpr int kDefaultSize = 512;
constexpr int kWheelSegments = 12;
// Gap between wheel segments, degrees.
constexpr double kSegmentGapDegrees = 4.0;

void paint_logo(QPainter& p, double s)
{
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);

    // Tile.
    const QRectF tile(0.03 * s, 0.03 * s, 0.94 * s, 0.94 * s);
    QLinearGradient tile_fill(tile.topLeft(), tile.bottomRight());
    tile_fill.setColorAt(0.0, QColor("#16222a"));
    tile_fill.setColorAt(1.0, QColor("#091217"));
    p.setBrush(tile_fill);
    p.drawRoundedRect(tile, 0.2 * s, 0.2 * s);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor("#80623c"), 0.012 * s));
    p.drawRoundedRect(tile.adjusted(0.006 * s, 0.006 * s, -0.006 * s, -0.006 * s), 0.194 * s, 0.194 * s);
    p.setPen(Qt::NoPen);

    // Key wheel: twelve ring segments, the one at the top lit in teal (the current key).
    const QPointF centre(s / 2, s / 2);
    const double outer = 0.385 * s;
    const double inner = 0.305 * s;
    const double step = 360.0 / kWheelSegments;
    for (int i = 0; i < kWheelSegments; ++i) {
        const double start = 90.0 - step / 2 + i * step + kSegmentGapDegrees / 2;
        const double span = step - kSegmentGapDegrees;
        QPainterPath segment;
        segment.arcMoveTo(QRectF(centre.x() - outer, centre.y() - outer, 2 * outer, 2 * outer), start);
        segment.arcTo(QRectF(centre.x() - outer, centre.y() - outer, 2 * outer, 2 * outer), start, span);
        segment.arcTo(QRectF(centre.x() - inner, centre.y() - inner, 2 * inner, 2 * inner), start + span, -span);
        segment.closeSubpath();
        QColor colour = (i % 2 == 0) ? QColor("#e3c88f") : QColor("#c99b67");
        if (i == 0) colour = QColor("#49f5c8");
        colour.setAlphaF(i == 0 ? 1.0 : 0.55 + 0.45 * std::cos(i * std::numbers::pi / kWheelSegments));
        p.setBrush(colour);
        p.drawPath(segment);
    }

    // Inner disc with a soft glow.
    QRadialGradient glow(centre, inner);
    glow.setColorAt(0.0, QColor("#1d2a31"));
    glow.setColorAt(1.0, QColor("#0c161b"));
    p.setBrush(glow);
    p.drawEllipse(centre, inner - 0.018 * s, inner - 0.018 * s);

    // Geometric "Z": top bar, diagonal, bottom bar.
    const double w = 0.30 * s;   // letter width
    const double h = 0.30 * s;   // letter height
    const double t = 0.062 * s;  // stroke
    const double left = centre.x() - w / 2;
    const double top = centre.y() - h / 2 - 0.03 * s;
    QPainterPath z;
    z.moveTo(left, top);
    z.lineTo(left + w, top);
    z.lineTo(left + w, top + t);
    z.lineTo(left + t * 1.35, top + h - t);
    z.lineTo(left + w, top + h - t);
    z.lineTo(left + w, top + h);
    z.lineTo(left, top + h);
    z.lineTo(left, top + h - t);
    z.lineTo(left + w - t * 1.35, top + t);
    z.lineTo(left, top + t);
    z.closeSubpath();
    QLinearGradient gold(QPointF(left, top), QPointF(left + w, top + h));
    gold.setColorAt(0.0, QColor("#f4dfae"));
    gold.setColorAt(1.0, QColor("#c99b67"));
    p.setBrush(gold);
    p.drawPath(z);

    // Energy pulse under the letter: five bars rising to the middle.
    const double bar = 0.022 * s;
    const double gap = 0.014 * s;
    const double heights[] = {0.022, 0.04, 0.058, 0.04, 0.022};
    const double base = 0.765 * s;
    const double total = 5 * bar + 4 * gap;
    for (int i = 0; i < 5; ++i) {
        const double x = centre.x() - total / 2 + i * (bar + gap);
        const double bh = heights[i] * s;
        p.setBrush(QColor("#49f5c8"));
        p.drawRoundedRect(QRectF(x, base - bh, bar, bh), bar / 2, bar / 2);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <output.png> [size]\n", argv[0]);
        return 2;
    }
    const int size = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : kDefaultSize;
    if (size < 16) {
        std::fprintf(stderr, "size must be at least 16\n");
        return 2;
    }
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paint_logo(painter, size);
    painter.end();
    if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "could not write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
