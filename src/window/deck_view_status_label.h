#pragma once
// The window's one-line status text. Messages quote file names and error reasons of any
// length while the line has a bounded width: the label shows the text shortened at its right
// end when it does not fit, and its tooltip then shows the whole text. text() always holds
// the whole message.

#include <QLabel>

namespace deck_view {

class StatusLabel : public QLabel {
    Q_OBJECT

   public:
    using QLabel::QLabel;

    // The text as painted: the whole text, or its right end elided to the label's width.
    QString shown_text() const;
    // Any width will do: a long message is elided instead of widening the window.
    QSize minimumSizeHint() const override;

   protected:
    // Shows the whole message as the tooltip while it is elided, else the label's own tooltip.
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace deck_view
