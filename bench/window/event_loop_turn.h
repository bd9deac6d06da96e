#pragma once
// The window benchmarks time an action up to the end of the event-loop turn that follows it.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>
#include <QWidget>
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
            ++ticks_;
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
    // Runs the event loop until the timer has ticked once more: a turn under way when it is
    // called is counted then.
    void count_the_turn_under_way()
    {
        const qint64 seen = ticks_;
        while (ticks_ == seen) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }

   private:
    static constexpr int INTERVAL_MS = 5;
    QTimer ticker_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 worst_ = 0;
    qint64 ticks_ = 0;
};

// The paints of one widget: how many, and the longest (ms), each from its paint event to the
// end of the event-loop call that handled it (the paint of the widgets around it and the
// window's flush to the screen are in that call too). A change posts its paint through the
// window system's next frame, after the turn that made it: a figure that ends with that turn
// leaves the paint out.
class PaintWatch : public QObject {
   public:
    explicit PaintWatch(QWidget& widget) : widget_(widget) { widget_.installEventFilter(this); }
    ~PaintWatch() override { widget_.removeEventFilter(this); }
    PaintWatch(const PaintWatch&) = delete;
    PaintWatch& operator=(const PaintWatch&) = delete;

    // From now on: the paints before are not counted.
    void start()
    {
        paints_ = 0;
        open_ = false;
        longest_ms_ = 0.0;
        first_painted_ns_ = -1;
        clock_.start();
    }
    // Runs the event loop until the widget has painted at least once since start() and the call
    // that painted it has returned.
    void wait_for_paint()
    {
        while (paints_ == 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        close_paint();
    }
    int paints() const { return paints_; }
    double longest_ms() const { return longest_ms_; }
    // When the first paint since start() ended (the clock's ns since start()), -1 before.
    qint64 first_painted_ns() const { return first_painted_ns_; }
    qint64 now_ns() const { return clock_.nsecsElapsed(); }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == &widget_ && event->type() == QEvent::Paint) {
            // A call that paints it twice counts once, from its first paint.
            if (!open_) {
                open_ = true;
                painted_at_ = clock_.nsecsElapsed();
                ++paints_;
                // Closed once the event loop takes the next event.
                QTimer::singleShot(0, this, [this] { close_paint(); });
            }
        }
        return false;
    }

   private:
    void close_paint()
    {
        if (!open_) return;
        open_ = false;
        const qint64 now = clock_.nsecsElapsed();
        longest_ms_ = std::max(longest_ms_, static_cast<double>(now - painted_at_) / 1e6);
        if (first_painted_ns_ < 0) first_painted_ns_ = now;
    }

    QWidget& widget_;
    QElapsedTimer clock_;
    int paints_ = 0;
    bool open_ = false;
    qint64 painted_at_ = 0;
    qint64 first_painted_ns_ = -1;
    double longest_ms_ = 0.0;
};

}  // namespace window_bench
