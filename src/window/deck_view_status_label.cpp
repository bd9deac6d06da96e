#include "window/deck_view_status_label.h"

#include <QEvent>
#include <QPainter>
#include <QStyle>

#include "window/deck_view_rules.h"

namespace deck_view {

void StatusLabel::setText(const QString& text)
{
    QLabel::setText(text);
    _follow_text();
}

void StatusLabel::clear()
{
    QLabel::clear();
    _follow_text();
}

QString StatusLabel::shown_text() const
{
    return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

QSize StatusLabel::minimumSizeHint() const
{
    const QSize hint = QLabel::minimumSizeHint();
    const QMargins margins = contentsMargins();
    return {fontMetrics().horizontalAdvance(QStringLiteral("…")) + margins.left() + margins.right(), hint.height()};
}

void StatusLabel::_follow_text()
{
    if (!_own_tooltip_read) {
        _own_tooltip = toolTip();
        _own_tooltip_read = true;
    }
    // The message may quote a file name that looks like markup.
    const QString wanted = shown_text() != text() ? plain_tooltip(text()) : _own_tooltip;
    if (toolTip() == wanted) return;
    _setting_tooltip = true;
    setToolTip(wanted);
    _setting_tooltip = false;
}

bool StatusLabel::event(QEvent* event)
{
    // Whatever changed the width since (a layout pass, a style), the tip shown is current.
    if (event->type() == QEvent::ToolTip) _follow_text();
    return QLabel::event(event);
}

void StatusLabel::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::ToolTipChange && !_setting_tooltip) {
        // Set from outside: the line's own description, shown whenever the message fits.
        _own_tooltip = toolTip();
        _own_tooltip_read = true;
        _follow_text();
    } else if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        _follow_text();
    }
    QLabel::changeEvent(event);
}

void StatusLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    _follow_text();
}

void StatusLabel::paintEvent(QPaintEvent* event)
{
    const QString shown = shown_text();
    if (shown == text()) {
        QLabel::paintEvent(event);
        return;
    }
    // The frame and background as QLabel draws them, then the shortened text in its place.
    QFrame::paintEvent(event);
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                          isEnabled(), shown, foregroundRole());
}

}  // namespace deck_view
