#pragma once
// Finding and closing the program's window on the test's X server, the way a user and
// a window manager would. Header-only: the tests that use it link xcb themselves.

#include <xcb/xcb.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <cstdlib>
#include <cstring>

namespace x_display {

// What `xwininfo` prints for these arguments, or "" when it fails or takes over 10 s.
inline QString xwininfo(const QStringList& arguments)
{
    QProcess info;
    info.start(QStringLiteral("xwininfo"), arguments);
    if (!info.waitForFinished(10000) || info.exitCode() != 0) return {};
    return QString::fromUtf8(info.readAllStandardOutput());
}

// The id of a viewable top-level window whose title starts with `title_prefix`, or 0.
inline quint32 viewable_window(const QString& title_prefix)
{
    const QString tree = xwininfo({QStringLiteral("-root"), QStringLiteral("-children")});
    const QRegularExpression line(QStringLiteral("(0x[0-9a-fA-F]+) \"") + QRegularExpression::escape(title_prefix));
    for (auto it = line.globalMatch(tree); it.hasNext();) {
        const QString id = it.next().captured(1);
        if (xwininfo({QStringLiteral("-id"), id}).contains(QStringLiteral("IsViewable"))) return id.toUInt(nullptr, 16);
    }
    return 0;
}

// What a window manager sends when the user closes a window; false without a display.
// Returns once the server has taken the message: a connection closed straight after its last
// request may lose that request when the server sees the hang-up first, as a loaded one does.
inline bool send_delete_window(quint32 window)
{
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    auto atom = [&](const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    // The server answers requests in order: this reply comes after the message went out.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    xcb_disconnect(connection);
    return true;
}

// A press and release of the key that types `keysym` (an X keysym: 0x61 is "a"), sent to
// `window` as the X server sends a key to the focused window; false without a display or a
// key for it. Returns once the server has taken both events.
inline bool send_key(quint32 window, xcb_keysym_t keysym)
{
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t* mapping = xcb_get_keyboard_mapping_reply(
        connection, xcb_get_keyboard_mapping(connection, setup->min_keycode, static_cast<uint8_t>(count)), nullptr);
    xcb_keycode_t code = 0;
    if (mapping) {
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping);
        // The unshifted symbol of each key: a key found there types `keysym` without a modifier.
        for (int i = 0; i < count && !code; ++i)
            if (syms[i * mapping->keysyms_per_keycode] == keysym)
                code = static_cast<xcb_keycode_t>(setup->min_keycode + i);
        std::free(mapping);
    }
    if (code) {
        for (const uint8_t type : {uint8_t(XCB_KEY_PRESS), uint8_t(XCB_KEY_RELEASE)}) {
            xcb_key_press_event_t event{};
            event.response_type = type;
            event.detail = code;
            event.time = XCB_CURRENT_TIME;
            event.root = root;
            event.event = window;
            event.child = XCB_WINDOW_NONE;
            event.same_screen = 1;
            xcb_send_event(connection, 0, window,
                           type == XCB_KEY_PRESS ? XCB_EVENT_MASK_KEY_PRESS : XCB_EVENT_MASK_KEY_RELEASE,
                           reinterpret_cast<const char*>(&event));
        }
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }
    xcb_disconnect(connection);
    return code != 0;
}

// Closes the program's window as a user would and waits for the program to end: true when it
// ended. The close is sent again each second while the program runs, since one that arrives
// while the window is still being set up may be dropped. The bound guards against a hang only.
inline bool close_and_wait_for_end(QProcess& program, quint32 window, int bound_ms = 90000)
{
    QElapsedTimer clock;
    clock.start();
    while (program.state() != QProcess::NotRunning && clock.elapsed() < bound_ms) {
        if (!send_delete_window(window)) return false;
        program.waitForFinished(1000);
    }
    return program.state() == QProcess::NotRunning;
}

}  // namespace x_display
