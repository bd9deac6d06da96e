#pragma once
// Waiting for an event in tests: the condition is polled while the event loop runs, up to a
// bound that only guards against a hang (a passing test waits no longer than the event takes).

#include <QElapsedTimer>
#include <QTest>
#include <functional>

namespace test_support {

inline bool wait_until(const std::function<bool()>& condition, int timeout_ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout_ms) return false;
        QTest::qWait(10);
    }
    return true;
}

}  // namespace test_support
