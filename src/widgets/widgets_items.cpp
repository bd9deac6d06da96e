// The row delegate and the checkmark box: one painting detail each.
#include "widgets/widgets.h"

#include <QApplication>
#include <QPainter>
#include <QPen>
#include <QStyle>
#include <QStyleOptionButton>

namespace widgets {

const QColor TrackTableItemDelegate::CHIP_BORDER = QColor(9, 18, 23, 71);  // 0.28 of 255, rounded
// The window's background (#121212) at 0.6: text of #f2f5f7 comes out near #6b7584, the
// disabled buttons' text.
const QColor TrackTableItemDelegate::DISABLED_VEIL = QColor(18, 18, 18, 153);

void TrackTableItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const
{
    // Only long track names may be shortened; a compact value replaced by "…" would read as
    // another value. The test is on the model column, so moved sections keep their mode.
    QStyleOptionViewItem cell(option);
    cell.textElideMode = index.column() == TRACK_COLUMN ? Qt::ElideRight : Qt::ElideNone;
    initStyleOption(&cell, index);
    const bool chip = index.data(CHIP_ROLE).toBool();
    const QString text = cell.text;
    if (chip) cell.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, widget);
    if (chip) paint_chip(painter, option, index, cell.font, text);
    // A table that takes no input (the window waits for its writes) looks it, as the disabled
    // controls around it do: every cell's colours, its own and the selection's, dimmed.
    if (!(option.state & QStyle::State_Enabled)) painter->fillRect(option.rect, DISABLED_VEIL);
}

void TrackTableItemDelegate::paint_chip(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                                        const QFont& cell_font, const QString& text) const
{
    const QRect outer = chip_rect(option, index);
    if (outer.isEmpty()) return;
    const QColor background = qvariant_cast<QBrush>(index.data(Qt::BackgroundRole)).color();
    const QColor foreground = qvariant_cast<QBrush>(index.data(Qt::ForegroundRole)).color();
    painter->save();
    painter->setClipRect(option.rect, Qt::IntersectClip);
    painter->setRenderHint(QPainter::Antialiasing, true);
    // The pen is centred on the path: half a border width inside keeps it within the chip.
    const double half = CHIP_BORDER_WIDTH / 2.0;
    const QRectF frame = QRectF(outer).adjusted(half, half, -half, -half);
    painter->setPen(QPen(CHIP_BORDER, CHIP_BORDER_WIDTH));
    painter->setBrush(background);
    painter->drawRoundedRect(frame, CHIP_RADIUS - half, CHIP_RADIUS - half);
    QFont font = cell_font;
    font.setFamily(QStringLiteral("Segoe UI"));
    font.setPixelSize(CHIP_FONT_PIXEL_SIZE);
    font.setWeight(QFont::Bold);
    painter->setFont(font);
    painter->setPen(foreground);
    const int inset = CHIP_BORDER_WIDTH;
    painter->drawText(outer.adjusted(inset, inset, -inset, -inset), Qt::AlignCenter | Qt::TextSingleLine, text);
    painter->restore();
}

QRect TrackTableItemDelegate::chip_rect(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The text area the style gives the cell (its padding taken off), decoration area
    // included, as an editor placed in the cell would get.
    QStyleOptionViewItem cell(option);
    initStyleOption(&cell, index);
    cell.showDecorationSelected = true;
    const QWidget* widget = option.widget;
    const QStyle* style = widget ? widget->style() : QApplication::style();
    const QRect area = style->subElementRect(QStyle::SE_ItemViewItemText, &cell, widget);
    const QRect outer = area.adjusted(CHIP_MARGIN_X, CHIP_MARGIN_Y, -CHIP_MARGIN_X, -CHIP_MARGIN_Y);
    return outer.isValid() ? outer : QRect();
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
