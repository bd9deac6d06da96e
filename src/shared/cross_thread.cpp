#include "shared/cross_thread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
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
#endif

namespace cross_thread {

#ifdef ZELVAR_THREAD_SANITIZER
namespace {

char delivery_token;

class DeliveryMark : public QObject {
   public:
    using QObject::QObject;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::MetaCall || event->type() == QEvent::DeferredDelete)
            __tsan_acquire(&delivery_token);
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
#else
void mark_deliveries() {}
void before_post() {}
#endif

}  // namespace cross_thread
