/*
 * Signals first, so directly connected slots can refill the list before it opens.
 */
#include "window/deck_view_device_combo.h"

namespace deck_view {

void DeviceCombo::showPopup()
{
    emit popup_about_to_open();
    QComboBox::showPopup();
}

}  // namespace deck_view
