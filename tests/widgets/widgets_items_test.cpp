/*
 * Paints two widgets off screen and checks what was drawn. A probe delegate records the elide mode
 * each cell is prepared with, before and after the table's sections are moved. A probe check box
 * exposes its indicator rectangle; the tick points computed from it tell which pixels of the
 * grabbed image to compare, and an ordinary check box under the same style sheet serves as the
 * control.
 */
#include <QMap>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTableWidget>
#include <gtest/gtest.h>

#include "shared/theme.h"
#include "support/qt_app.h"
#include "widget_events.h"
#include "widgets/widgets.h"

namespace {

// Records the elide mode each column's cell is painted with: the base class prepares the
// option it paints from through initStyleOption.
class ElideProbe : public widgets::TrackTableItemDelegate {
public:
    using TrackTableItemDelegate::TrackTableItemDelegate;
    // Mutable because it is filled inside a const override. The key is the model column, so the
    // last cell painted in a column wins.
    mutable QMap<int, Qt::TextElideMode> modes;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
    {
        TrackTableItemDelegate::initStyleOption(option, index);
        modes[index.column()] = option->textElideMode;
    }
};

class ProbeBox : public widgets::CheckmarkBox {
public:
    using CheckmarkBox::CheckmarkBox;
    QRect indicator() const
    {
        QStyleOptionButton option;
        initStyleOption(&option);
        return style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
    }
};

// The darkest pixel of the 3 x 3 block around `at`: the core of an antialiased stroke.
QColor darkest_around(const QImage& image, QPoint at)
{
    // The comparison below is strict, so a block with nothing darker than white gives plain white.
    QColor darkest = Qt::white;
    for (int dx = -1; dx <= 1; ++dx) {
        for (int dy = -1; dy <= 1; ++dy) {
            const QColor pixel = image.pixelColor(at + QPoint(dx, dy));
            if (pixel.lightness() < darkest.lightness()) darkest = pixel;
        }
    }
    return darkest;
}

}  // namespace

TEST(TrackTableItemDelegateTest, OnlyTheTrackNameColumnElides)
{
    test_support::qt_app();
    QTableWidget table(2, 4);
    auto* delegate = new ElideProbe(&table);
    table.setItemDelegate(delegate);
    table.setTextElideMode(Qt::ElideRight);
    for (int column = 0; column < 4; ++column) {
        table.setItem(0, column, new QTableWidgetItem(QString("a rather long text in column %1").arg(column)));
        table.setColumnWidth(column, 60);
    }
    table.resize(400, 120);
    const auto painted_modes = [&] {
        delegate->modes.clear();
        // Grabbing renders the unshown table at once, so the map is complete on return. Only
        // visible cells are painted: four columns of 60 px fit into the 400 px width, otherwise a
        // column would be missing from the map.
        table.grab();
        return delegate->modes;
    };
    const QMap<int, Qt::TextElideMode> expected = {
        {0, Qt::ElideNone}, {1, Qt::ElideRight}, {2, Qt::ElideNone}, {3, Qt::ElideNone}};
    EXPECT_EQ(painted_modes(), expected);
    // Moved sections keep their mode: the model column decides, not the visual place.
    table.horizontalHeader()->moveSection(1, 3);
    table.horizontalHeader()->moveSection(0, 1);
    EXPECT_EQ(painted_modes(), expected);
    EXPECT_EQ(table.textElideMode(), Qt::ElideRight);  // the view's own mode is left alone
}

TEST(CheckmarkBoxTest, TickPointsFollowTheIndicator)
{
    // The second case is the first one moved by (5, 9): (4, 8) becomes (9, 17). The points follow
    // the indicator's corner, not the widget's.
    struct Case {
        QRect indicator;
        std::array<QPoint, 3> tick;
    } cases[] = {
        {QRect(0, 0, 17, 17), {QPoint(4, 8), QPoint(7, 12), QPoint(13, 4)}},
        {QRect(5, 9, 17, 17), {QPoint(9, 17), QPoint(12, 21), QPoint(18, 13)}},
        {QRect(2, 2, 20, 20), {QPoint(6, 11), QPoint(10, 17), QPoint(18, 6)}},
        {QRect(-3, -3, 16, 16), {QPoint(1, 4), QPoint(3, 8), QPoint(9, 1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.indicator.x() << "," << c.indicator.y() << " " << c.indicator.width());
        EXPECT_EQ(widgets::CheckmarkBox::_tick_points(c.indicator), c.tick);
    }
}

TEST(CheckmarkBoxTest, CheckedBoxShowsTheDarkTickOnTheGoldIndicator)
{
    test_support::qt_app();
    const QString sheet = QString::fromUtf8(theme::APP_STYLE.data(), theme::APP_STYLE.size());
    ProbeBox box(QString::fromUtf8("Tự phân tích"));
    QCheckBox plain(QString::fromUtf8("Tự phân tích"));
    for (QCheckBox* each : {static_cast<QCheckBox*>(&box), &plain}) {
        each->setStyleSheet(sheet);
        each->resize(200, 40);
        // Neither box is ever shown, so the style sheet is applied here, before the indicator is
        // measured.
        each->ensurePolished();
    }
    const QRect indicator = box.indicator();
    ASSERT_FALSE(indicator.isEmpty());  // 17 px inside its 1 px border
    const auto tick = widgets::CheckmarkBox::_tick_points(indicator);
    // The middle of the long stroke, and a point of the indicator away from the tick.
    const QPoint on_tick = (tick[1] + tick[2]) / 2;
    const QPoint off_tick(indicator.left() + 3, indicator.bottom() - 2);
    const QColor ink("#3a2208");

    box.setChecked(true);
    plain.setChecked(true);
    const QImage checked = box.grab().toImage();
    // Antialiasing mixes the ink with the gold beneath it, hence a tolerance of 24 where the flat
    // areas get 8.
    EXPECT_TRUE(widget_events::near_colour(darkest_around(checked, on_tick), ink, 24))
        << darkest_around(checked, on_tick).name().toStdString();
    EXPECT_TRUE(widget_events::near_colour(checked.pixelColor(off_tick), QColor("#d2ad72"), 8));
    const QImage plain_checked = plain.grab().toImage();
    EXPECT_TRUE(widget_events::near_colour(darkest_around(plain_checked, on_tick), QColor("#d2ad72"), 8));

    box.setChecked(false);
    const QImage unchecked = box.grab().toImage();
    EXPECT_TRUE(widget_events::near_colour(darkest_around(unchecked, on_tick), QColor("#161a20"), 8));
    plain.setChecked(false);
    EXPECT_EQ(unchecked, plain.grab().toImage());  // unchecked, it is a plain check box
}
