// The window's file writes on their own, without a window: a write's failure reaches the
// waiting operation as it was thrown, a changed copy comes back even from a failed write, and
// reports and a close held during waits run once the last wait ends, in order.

#include "window/track_writes.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/errors.h"
#include "support/qt_app.h"
#include "support/wait.h"

namespace {

using track_writes::AutoFixOutcome;
using track_writes::AutoFixPlan;
using track_writes::TrackWrites;

class TrackWritesTest : public ::testing::Test {
   protected:
    void SetUp() override { test_support::qt_app(); }

    // Turns the event loop until the writer is idle and every step posted so far has run.
    static void settle(TrackWrites& writes)
    {
        ASSERT_TRUE(test_support::wait_until([&] { return writes.writer().in_flight() == 0; }, 60000));
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
};

TEST_F(TrackWritesTest, AWriteHandsBackWhatItChangedAndWhatItThrew)
{
    struct Case {
        const char* name;
        bool hook_throws;   // the writer fails before the write runs
        bool work_throws;   // the write changes its copy, then throws FileExistsError
        int value_after;    // what the caller's value holds afterwards
        const char* error;  // what the caller catches ("" = nothing)
    };
    const std::vector<Case> cases = {
        {"written", false, false, 7, ""},
        {"thrown after the change", false, true, 7, "Đã có file trùng tên: a.wav"},
        {"writer failed first", true, false, 1, "ổ đĩa đầy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackWrites writes(nullptr);
        if (c.hook_throws) writes.writer().set_write_hooks([] { throw std::runtime_error("ổ đĩa đầy"); }, {});
        int value = 1;
        std::string caught;
        bool exists_error = false;
        try {
            writes.run_with(value, [throws = c.work_throws](int& copy) {
                copy = 7;
                if (throws) throw errors::FileExistsError("Đã có file trùng tên: a.wav");
            });
        } catch (const errors::FileExistsError& error) {
            exists_error = true;
            caught = error.what();
        } catch (const std::exception& error) {
            caught = error.what();
        }
        EXPECT_EQ(value, c.value_after);
        EXPECT_EQ(caught, c.error);
        // The failure keeps its kind across the threads: callers tell a taken name apart.
        EXPECT_EQ(exists_error, c.work_throws);
        EXPECT_FALSE(writes.waiting());
    }
}

TEST_F(TrackWritesTest, ReportsHeldDuringWaitsRunAfterTheLastOneInTheirOrder)
{
    TrackWrites writes(nullptr);
    std::vector<int> ran;
    EXPECT_FALSE(writes.hold_while_waiting([&] { ran.push_back(0); }));
    EXPECT_TRUE(ran.empty());  // the caller runs it itself

    writes.begin_wait();
    writes.begin_wait();
    for (int n = 1; n <= 3; ++n) EXPECT_TRUE(writes.hold_while_waiting([&ran, n] { ran.push_back(n); }));
    writes.end_wait();
    QCoreApplication::processEvents();
    EXPECT_TRUE(ran.empty());
    writes.end_wait();
    EXPECT_TRUE(ran.empty());  // from the event loop, not inside the operation that ended
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST_F(TrackWritesTest, AFixThatEndsDuringAWaitIsTakenInAfterIt)
{
    struct Case {
        const char* name;
        bool writer_fails;
        const char* status;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"fixed", false, "Đã tự sửa tag + tên file", ""},
        {"write threw", true, "Đã phân tích · Tự động sửa chưa đủ", "Ghi file: hết bộ nhớ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackWrites writes(nullptr);
        if (c.writer_fails) writes.writer().set_write_hooks([] { throw std::runtime_error("hết bộ nhớ"); }, {});
        AutoFixPlan plan;
        plan.write_tags = [](models::TrackResult&) {};
        models::TrackResult record;
        record.path = "/music/a.wav";
        record.error = "Tag: lần trước";
        int taken = 0;
        models::TrackResult written;
        writes.begin_wait();
        writes.write_auto_fix(plan, record, [&](const models::TrackResult& result, const AutoFixOutcome&) {
            ++taken;
            written = result;
        });
        settle(writes);
        EXPECT_EQ(taken, 0);
        writes.end_wait();
        QCoreApplication::processEvents();
        EXPECT_EQ(taken, 1);
        EXPECT_EQ(written.status, c.status);
        EXPECT_EQ(written.error, c.error);
    }
}

// The user's input is dropped during every wait; a wait that goes on says so (the window greys),
// and the waits of a batch's files, one straight after the other, keep it on until the batch ends.
TEST_F(TrackWritesTest, AWaitThatGoesOnHoldsTheBusyLookUntilTheLastWaitEnds)
{
    TrackWrites writes(nullptr);
    QSignalSpy changes(&writes, &TrackWrites::input_held_changed);
    // A wait over within the turn shows nothing.
    writes.begin_wait();
    writes.end_wait();
    QCoreApplication::processEvents();
    EXPECT_EQ(changes.count(), 0);

    writes.begin_wait();
    ASSERT_TRUE(changes.wait(10000));
    EXPECT_TRUE(writes.input_held());
    EXPECT_EQ(changes.takeFirst().at(0).toBool(), true);
    for (int file = 0; file < 3; ++file) {
        writes.end_wait();
        writes.begin_wait();
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(changes.count(), 0);
    writes.end_wait();
    EXPECT_TRUE(writes.input_held());  // until the event loop turns with no wait
    QCoreApplication::processEvents();
    ASSERT_EQ(changes.count(), 1);
    EXPECT_EQ(changes.takeFirst().at(0).toBool(), false);
    EXPECT_FALSE(writes.input_held());
}

TEST_F(TrackWritesTest, ACloseAskedForDuringABatchComesOnceItsWritesAreDone)
{
    TrackWrites writes(nullptr);
    QSignalSpy close_due(&writes, &TrackWrites::close_due);
    writes.begin_wait();
    writes.set_batch_progress(2, 5);
    EXPECT_EQ(writes.writes_left(), 3);
    writes.close_after_writes();
    EXPECT_TRUE(writes.closing_after_writes());
    QCoreApplication::processEvents();
    EXPECT_EQ(close_due.count(), 0);
    writes.end_wait();
    EXPECT_EQ(writes.writes_left(), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(close_due.count(), 1);
    EXPECT_FALSE(writes.closing_after_writes());
}

}  // namespace
