// The application on a real X display (run under xvfb-run): the built program shows its
// window, answers a second start and quits cleanly when its window is closed; in process,
// the tray's exit entry quits the event loop.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QAction>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QProcess>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThread>
#include <QTimer>

#include "../app_environment.h"
#include "app/app.h"
#include "support/qt_app.h"

namespace {

// The main window's title begins with the product name and " v" and the version.
constexpr const char* WINDOW_TITLE_PREFIX = "ZELVAR v";

QString run_xwininfo(const QStringList& arguments)
{
    QProcess info;
    info.start(QStringLiteral("xwininfo"), arguments);
    if (!info.waitForFinished(5000) || info.exitCode() != 0) return {};
    return QString::fromUtf8(info.readAllStandardOutput());
}

// The id of a viewable top-level window whose title starts with the prefix, or 0.
quint32 viewable_window(const char* title_prefix)
{
    const QString tree = run_xwininfo({QStringLiteral("-root"), QStringLiteral("-children")});
    const QRegularExpression line(QStringLiteral("(0x[0-9a-fA-F]+) \"") +
                                  QRegularExpression::escape(QString::fromUtf8(title_prefix)));
    for (auto it = line.globalMatch(tree); it.hasNext();) {
        const QString id = it.next().captured(1);
        if (run_xwininfo({QStringLiteral("-id"), id}).contains(QStringLiteral("IsViewable")))
            return id.toUInt(nullptr, 16);
    }
    return 0;
}

QString read_file(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// What a window manager sends when the user closes a window.
bool send_delete_window(quint32 window)
{
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    auto atom = [&](const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        free(reply);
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
    xcb_flush(connection);
    xcb_disconnect(connection);
    return true;
}

TEST(AppOnDisplay, ProgramShowsItsWindowAnswersASecondStartAndQuitsCleanly)
{
    ASSERT_FALSE(qEnvironmentVariable("DISPLAY").isEmpty()) << "run under xvfb-run";
    app_test::Sandbox sandbox;
    QProcessEnvironment env = sandbox.environment(QStringLiteral("xcb"));
    env.insert("DISPLAY", qEnvironmentVariable("DISPLAY"));
    QProcess program;
    program.setProcessEnvironment(env);
    // To a file: nobody reads a pipe while this test sleeps, and a full pipe would stall the program.
    const QString log = sandbox.path(QStringLiteral("zelvar.log"));
    program.setStandardOutputFile(log);
    program.setStandardErrorFile(log);
    program.start(QStringLiteral(ZELVAR_EXE), {});
    ASSERT_TRUE(program.waitForStarted(10000));

    // A bound against a hang only; the start-up time is measured in bench/app.
    QElapsedTimer clock;
    clock.start();
    quint32 window = 0;
    while (!window && clock.elapsed() < 30000 && program.state() == QProcess::Running) {
        QThread::msleep(50);
        window = viewable_window(WINDOW_TITLE_PREFIX);
    }
    ASSERT_NE(window, 0u) << "program " << (program.state() == QProcess::Running ? "running" : "ended")
                          << ", output: " << read_file(log).toStdString() << "\nwindows:\n"
                          << run_xwininfo({QStringLiteral("-root"), QStringLiteral("-tree")}).toStdString();

    const app_test::ProgramRun second = app_test::run_program(env);
    EXPECT_EQ(second.exit_code, 0) << second.err.toStdString();
    EXPECT_EQ(program.state(), QProcess::Running);

    // As a window manager would on the user's click. Sent again while the program runs: a
    // close that arrives while the window is still being set up may be dropped.
    bool ended = false;
    for (int attempt = 0; attempt < 20 && !ended; ++attempt) {
        ASSERT_TRUE(send_delete_window(window));
        ended = program.waitForFinished(1000);
    }
    EXPECT_TRUE(ended) << read_file(log).toStdString() << "\nwindows:\n"
                       << run_xwininfo({QStringLiteral("-root"), QStringLiteral("-tree")}).toStdString();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << read_file(log).toStdString();
    // A clean quit releases the one-instance endpoint.
    EXPECT_FALSE(sandbox.endpoint_exists());
}

TEST(AppOnDisplay, TrayExitClosesTheWindowAndEndsTheLoop)
{
    QApplication& application = test_support::qt_app();
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    app::_configure_application_appearance(application);
    app::MainWindow made = app::make_main_window(app::StartupContext{});
    QSystemTrayIcon tray(application.windowIcon());
    tray.show();
    ASSERT_EQ(app::_configure_tray_menu(application, *made.window, made.check_for_updates_from_tray, &tray), &tray);
    made.window->show();
    // A bound against a hang only, generous for a loaded machine.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(made.window.get(), 20000));

    const QVariantList actions = application.property(app::TRAY_ACTIONS_PROPERTY).toList();
    ASSERT_EQ(actions.size(), 5);
    auto* exit_action = qobject_cast<QAction*>(actions[4].value<QObject*>());
    ASSERT_TRUE(exit_action);
    QTimer::singleShot(0, exit_action, &QAction::trigger);
    // Nothing else ends this loop with 3: only the tray's quit ends it with 0.
    QTimer fallback;
    fallback.setSingleShot(true);
    QObject::connect(&fallback, &QTimer::timeout, &application, [&] { application.exit(3); });
    fallback.start(10000);
    EXPECT_EQ(application.exec(), 0);
    fallback.stop();
    EXPECT_FALSE(made.window->isVisible());
    EXPECT_FALSE(tray.isVisible());
    app::_release_tray_menu(application);
}

}  // namespace
