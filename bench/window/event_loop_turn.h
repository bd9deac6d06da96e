#pragma once
// The window benchmarks time an action up to the end of the event-loop turn that follows it.

#include <QCoreApplication>
#include <QTimer>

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

}  // namespace window_bench
