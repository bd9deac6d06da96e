#pragma once
// The window's one-line status text. Messages quote file names, counts and error reasons of
// any length while the line has a bounded width: the label shows the text shortened at its
// right end when it does not fit, and its tooltip then holds the whole text, so every message
// can be read in full (by hovering, or by anything that reads the tooltip). text() always
// holds the whole message.

#include <QLabel>

namespace deck_view {

class StatusLabel : public QLabel {
    Q_OBJECT

   public:
    using QLabel::QLabel;

    // QLabel's setText and clear are not virtual. The window keeps its status line as a
    // StatusLabel, so every writer comes here and the tooltip follows each new text.
    void setText(const QString& text);
    void clear();

    // The text as painted: the whole text, or its right end elided to the label's width.
    QString shown_text() const;
    // Any width will do: a long message is elided instead of widening the window.
    QSize minimumSizeHint() const override;

   protected:
    bool event(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

   private:
    // Tooltip: the whole message while it is elided, else the line's own description (what
    // setToolTip last set from outside).
    void _follow_text();

    QString _own_tooltip;
    bool _own_tooltip_read = false;  // _own_tooltip holds what the builder set
    bool _setting_tooltip = false;   // the ToolTipChange under way is ours
};

}  // namespace deck_view
