#include "shared/cross_thread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>

#if defined(__SANITIZE_THREAD__)
#define ZELVAR_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZELVAR_THREAD_SANITIZER 1
#endif
#endif
#ifdef ZELVAR_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>

#include <mutex>
#endif

namespace cross_thread {

#ifdef ZELVAR_THREAD_SANITIZER
namespace {

char delivery_token;
// Held by a post made in a PostScope; a delivery takes it after the post is in the queue, so
// the checker sees the post (and the call it built) before the delivery.
std::mutex post_lock;

void take_delivery()
{
    {
        const std::lock_guard hold(post_lock);
    }
    __tsan_acquire(&delivery_token);
}

class DeliveryMark : public QObject {
   public:
    using QObject::QObject;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::MetaCall || event->type() == QEvent::DeferredDelete) take_delivery();
        return false;
    }
};

}  // namespace

void mark_deliveries()
{
    static QPointer<DeliveryMark> mark;
    QCoreApplication* const app = QCoreApplication::instance();
    if (mark || app == nullptr) return;
    mark = new DeliveryMark(app);
    app->installEventFilter(mark);
}

void before_post()
{
    __tsan_release(&delivery_token);
}

PostScope::PostScope()
{
    post_lock.lock();
}
PostScope::~PostScope()
{
    post_lock.unlock();
}

void before_discarding_posts()
{
    take_delivery();
}
#else
void mark_deliveries() {}
void before_post() {}
PostScope::PostScope() = default;
PostScope::~PostScope() = default;
void before_discarding_posts() {}
#endif

}  // namespace cross_thread
