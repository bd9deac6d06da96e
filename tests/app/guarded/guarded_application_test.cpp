// The application object of the program turns an exception in a slot into one report and
// a failing exit code. Its own executable: it needs an application object of that class.
#include <gtest/gtest.h>

#include <QDialog>
#include <QTimer>
#include <stdexcept>

#include "app/app.h"

namespace {

TEST(GuardedApplication, ExceptionInASlotEndsTheRunWithOneReport)
{
    static int argc = 1;
    static char name[] = "guarded";
    static char* argv[] = {name, nullptr};
    std::vector<std::string> reports;
    app::GuardedApplication application(argc, argv, [&](const std::string& message) { reports.push_back(message); });

    // The second slot throws too if it gets to run: still one report.
    QTimer::singleShot(0, &application, [] { throw std::runtime_error("Không ghi được danh sách nhạc"); });
    QTimer::singleShot(0, &application, [] { throw std::runtime_error("second"); });
    bool later_ran = false;
    QTimer::singleShot(50, &application, [&] { later_ran = true; });
    EXPECT_EQ(application.exec(), app::FATAL_EXIT_CODE);
    ASSERT_GE(reports.size(), 1u);
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "Không ghi được danh sách nhạc");
    EXPECT_FALSE(later_ran);
}

// As during the start-up guard: a slot throws while a modal dialog runs, before the main loop
// has started. The dialog's loop ends, and the main loop that the start goes on to must not
// run: the failure decides the exit code. (Each test makes its own application object.)
TEST(GuardedApplication, ExceptionDuringAModalDialogEndsTheRunBeforeTheMainLoop)
{
    static int argc = 1;
    static char name[] = "guarded";
    static char* argv[] = {name, nullptr};
    std::vector<std::string> reports;
    app::GuardedApplication application(argc, argv, [&](const std::string& message) { reports.push_back(message); });

    QDialog dialog;
    QTimer::singleShot(0, &dialog, [] { throw std::runtime_error("Lỗi khi mở hộp thoại"); });
    dialog.exec();
    EXPECT_TRUE(application.failed());
    EXPECT_EQ(reports, std::vector<std::string>{"Lỗi khi mở hộp thoại"});

    // Only a forgotten exit request lets the main loop reach this.
    bool main_loop_ran = false;
    QTimer::singleShot(0, &application, [&] {
        main_loop_ran = true;
        application.quit();
    });
    EXPECT_EQ(application.run_event_loop(), app::FATAL_EXIT_CODE);
    EXPECT_FALSE(main_loop_ran);
}

}  // namespace
