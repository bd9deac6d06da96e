#pragma once
// The player bar's output device choice. Qt Multimedia does not report device changes on
// every platform (PulseAudio on Linux keeps the list current but never signals it), so the
// window also rebuilds the list each time the user opens it: the combo says so first.

#include <QComboBox>

namespace deck_view {

class DeviceCombo : public QComboBox {
    Q_OBJECT

   public:
    using QComboBox::QComboBox;

    // Emits popup_about_to_open, then opens the list with the entries as they are then.
    void showPopup() override;

   signals:
    void popup_about_to_open();
};

}  // namespace deck_view
