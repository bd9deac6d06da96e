#pragma once
// Event and pixel helpers of the widget tests: synthetic drops and pointer events sent
// straight to a widget, and colour comparison with a tolerance for antialiasing.

#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QColor>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>
#include <QWidget>

namespace widget_events {

inline std::unique_ptr<QMimeData> mime_with_urls(const QList<QUrl>& urls)
{
    auto mime = std::make_unique<QMimeData>();
    mime->setUrls(urls);
    return mime;
}

inline std::unique_ptr<QMimeData> mime_with_text(const QString& text)
{
    auto mime = std::make_unique<QMimeData>();
    mime->setText(text);
    return mime;
}

inline QDropEvent drop_event(const QMimeData* mime, QPointF at = {10, 10})
{
    return QDropEvent(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
}

inline QDragEnterEvent drag_enter_event(const QMimeData* mime, QPointF at = {10, 10})
{
    return QDragEnterEvent(at.toPoint(), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
}

// Delivers a drag enter and then, as the toolkit does only to a target that accepted the
// enter, the drop; the drop event is returned so its accepted state can be read.
inline bool deliver_drop(QWidget* target, const QMimeData* mime, bool* drop_accepted)
{
    QDragEnterEvent enter = drag_enter_event(mime);
    enter.setAccepted(false);
    QApplication::sendEvent(target, &enter);
    QDropEvent drop = drop_event(mime);
    drop.setAccepted(false);
    QApplication::sendEvent(target, &drop);
    if (drop_accepted != nullptr) *drop_accepted = drop.isAccepted();
    return enter.isAccepted();
}

// Sends a mouse event of `type` at `at` (widget coordinates) to `target`.
inline void send_mouse(QWidget* target, QEvent::Type type, QPointF at, Qt::MouseButton button,
                       Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QMouseEvent event(type, at, target->mapToGlobal(at), button, buttons, modifiers);
    QApplication::sendEvent(target, &event);
}

// True when every channel of `actual` lies within `tolerance` of `expected`.
inline bool near_colour(const QColor& actual, const QColor& expected, int tolerance = 3)
{
    return std::abs(actual.red() - expected.red()) <= tolerance &&
           std::abs(actual.green() - expected.green()) <= tolerance &&
           std::abs(actual.blue() - expected.blue()) <= tolerance && actual.alpha() == expected.alpha();
}

}  // namespace widget_events
