// The application on a real X display (run under xvfb-run): the built program shows its
// window, answers a second start and quits cleanly when its window is closed; in process,
// the tray's exit entry quits the event loop.
#include <gtest/gtest.h>

#include <QAction>
#include <QDialog>
#include <QDir>
#include <QImage>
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
#include "support/x_display.h"

namespace {

// The main window's title begins with the product name and " v" and the version.
constexpr const char* WINDOW_TITLE_PREFIX = "ZELVAR v";

TEST(AppOnDisplay, ProgramShowsItsWindowAnswersASecondStartAndQuitsCleanly)
{
    ASSERT_FALSE(qEnvironmentVariable("DISPLAY").isEmpty()) << "run under xvfb-run";
    app_test::Sandbox sandbox;
    QProcessEnvironment env = sandbox.environment(QStringLiteral("xcb"));
    env.insert("DISPLAY", qEnvironmentVariable("DISPLAY"));
    QProcess program;
    const QString log = sandbox.path(QStringLiteral("zelvar.log"));
    ASSERT_TRUE(app_test::start_program(program, env, log));

    // A bound against a hang only; the start-up time is measured in bench/app.
    QElapsedTimer clock;
    clock.start();
    quint32 window = 0;
    while (!window && clock.elapsed() < 30000 && program.state() == QProcess::Running) {
        QThread::msleep(50);
        window = x_display::viewable_window(QString::fromUtf8(WINDOW_TITLE_PREFIX));
    }
    ASSERT_NE(window, 0u) << "program " << (program.state() == QProcess::Running ? "running" : "ended")
                          << ", output: " << app_test::read_log(log).toStdString() << "\nwindows:\n"
                          << x_display::xwininfo({QStringLiteral("-root"), QStringLiteral("-tree")}).toStdString();

    const app_test::ProgramRun second = app_test::run_program(env);
    EXPECT_EQ(second.exit_code, 0) << second.err.toStdString();
    EXPECT_EQ(program.state(), QProcess::Running);

    // As a window manager would on the user's click.
    const bool ended = x_display::close_and_wait_for_end(program, window);
    EXPECT_TRUE(ended) << app_test::read_log(log).toStdString() << "\nwindows:\n"
                       << x_display::xwininfo({QStringLiteral("-root"), QStringLiteral("-tree")}).toStdString();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << app_test::read_log(log).toStdString();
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

// Pictures of the about and guide dialogs in the application's look, with the fonts of this
// machine, kept as test artefacts for a look at whole titles and readable links.
TEST(AppOnDisplay, HelpDialogPictures)
{
    QApplication& application = test_support::qt_app();
    app::_configure_application_appearance(application);
    struct Case {
        const char* name;
        std::function<void()> open;
    };
    const Case cases[] = {
        {"about_dialog", [] { app::_show_about_dialog(nullptr); }},
        {"guide_dialog", [] { app::_show_basic_guide_dialog(nullptr); }},
    };
    ASSERT_TRUE(QDir().mkpath(QStringLiteral(APP_ARTEFACT_DIR)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QSize picture_size;
        QSize dialog_size;
        // Runs inside the dialog's own modal loop, once the dialog is the modal window.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &application, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog) return;
            poll.stop();
            // A bound against a hang only, generous for a loaded machine.
            if (QTest::qWaitForWindowExposed(dialog, 20000)) {
                const QImage picture = dialog->grab().toImage();
                picture.save(QDir(QStringLiteral(APP_ARTEFACT_DIR)).filePath(QString::fromUtf8(c.name) + ".png"));
                picture_size = picture.size() / picture.devicePixelRatio();
                dialog_size = dialog->size();
            }
            dialog->reject();
        });
        poll.start(20);
        c.open();
        EXPECT_FALSE(dialog_size.isEmpty());
        EXPECT_EQ(picture_size, dialog_size);
    }
}

}  // namespace
