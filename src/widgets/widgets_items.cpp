// The row delegate and the checkmark box: one painting detail each.
#include "widgets/widgets.h"

#include <QPainter>
#include <QPen>
#include <QStyle>
#include <QStyleOptionButton>

namespace widgets {

void TrackTableItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const
{
    // Only long track names may be shortened; a compact value replaced by "…" would read as
    // another value. The test is on the model column, so moved sections keep their mode.
    QStyleOptionViewItem view_option(option);
    view_option.textElideMode = index.column() == TRACK_COLUMN ? Qt::ElideRight : Qt::ElideNone;
    QStyledItemDelegate::paint(painter, view_option, index);
}

std::array<QPoint, 3> CheckmarkBox::_tick_points(const QRect& indicator)
{
    const int left = indicator.left();
    const int top = indicator.top();
    const int right = left + indicator.width() - 1;
    const int bottom = top + indicator.height() - 1;
    // Floor, not truncation, so an indicator at negative coordinates keeps its centre pixel.
    const auto floor_half = [](int sum) { return sum >= 0 ? sum / 2 : -((-sum + 1) / 2); };
    const int centre_x = floor_half(left + right);
    const int centre_y = floor_half(top + bottom);
    return {QPoint(left + 4, centre_y), QPoint(centre_x - 1, bottom - 4), QPoint(right - 3, top + 4)};
}

void CheckmarkBox::paintEvent(QPaintEvent* event)
{
    QCheckBox::paintEvent(event);
    if (!isChecked()) return;
    QStyleOptionButton option;
    initStyleOption(&option);
    const QRect indicator = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
    if (indicator.isEmpty()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(QLatin1String(TICK_COLOR.data(), TICK_COLOR.size())), TICK_WIDTH, Qt::SolidLine,
                        Qt::RoundCap, Qt::RoundJoin));
    const auto tick = _tick_points(indicator);
    painter.drawLine(tick[0], tick[1]);
    painter.drawLine(tick[1], tick[2]);
}

}  // namespace widgets
