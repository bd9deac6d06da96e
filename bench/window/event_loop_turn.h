#pragma once
// The window benchmarks time an action up to the end of the event-loop turn that follows it.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>

namespace window_bench {

// Runs the event loop until everything posted before the call has run (the view's delayed
// layout, queued reports), then once more for the paints that posted: the turn a user waits
// for after an action.
inline void finish_event_loop_turn()
{
    bool reached = false;
    QTimer::singleShot(0, [&reached] { reached = true; });
    while (!reached) QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// The longest turn of the GUI thread while it runs: the largest gap between two ticks of a
// 5 ms timer, less the interval (ms). Ticks from start() on.
class LongestTurn {
   public:
    LongestTurn()
    {
        ticker_.setInterval(INTERVAL_MS);
        QObject::connect(&ticker_, &QTimer::timeout, [this] {
            const qint64 now = clock_.nsecsElapsed();
            worst_ = std::max(worst_, now - last_);
            last_ = now;
        });
    }
    void start()
    {
        clock_.start();
        last_ = 0;
        ticker_.start();
    }
    void stop() { ticker_.stop(); }
    double longest_ms() const { return std::max(0.0, static_cast<double>(worst_) / 1e6 - INTERVAL_MS); }

   private:
    static constexpr int INTERVAL_MS = 5;
    QTimer ticker_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 worst_ = 0;
};

}  // namespace window_bench
