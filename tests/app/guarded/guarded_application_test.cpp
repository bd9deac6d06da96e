// The application object of the program turns an exception in a slot into one report and
// a failing exit code. Its own executable: it needs an application object of that class.
#include <gtest/gtest.h>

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

}  // namespace
