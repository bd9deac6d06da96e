#pragma once
// Hand-overs from a worker thread to the GUI thread through Qt's event queue (a queued signal,
// a queued QMetaObject::invokeMethod, deleteLater()), stated where a race checker sees them.
//
// The queue's lock is inside Qt, which is not built with ThreadSanitizer, so every value a
// posted call carries would be reported as a race between the thread that made it and the
// GUI thread that reads it. In a ThreadSanitizer build an application-wide event filter states
// the ordering the queue gives whenever a queued call or a deferred delete is delivered on the
// GUI thread. Other builds compile all of it to nothing.

#include <QMetaObject>
#include <QObject>
#include <utility>

namespace cross_thread {

// Installs the delivery filter once per application. Call on the GUI thread (where the hand-
// over is set up) before the first post; harmless without an application.
void mark_deliveries();

// Call on the posting thread after every value a posted signal carries is written, right
// before it is emitted: the queue copies the arguments inside Qt, where the checker does not
// look.
void before_post();

// Held across a post whose call is built in our own code (invokeMethod with a lambda builds
// it right there): a delivery of any posted call waits for it, so it sees the whole post.
class PostScope {
   public:
    PostScope();
    ~PostScope();
    PostScope(const PostScope&) = delete;
    PostScope& operator=(const PostScope&) = delete;
};

// Queues `call` to run on `receiver`'s thread (QMetaObject::invokeMethod, queued), with the
// post marked for the checker.
template <typename Call>
void post(QObject* receiver, Call&& call)
{
    const PostScope scope;
    QMetaObject::invokeMethod(receiver, std::forward<Call>(call), Qt::QueuedConnection);
}

// Call on the GUI thread before calls still queued for an object are destroyed undelivered
// (with the object itself): their values were made on the posting threads.
void before_discarding_posts();

}  // namespace cross_thread
