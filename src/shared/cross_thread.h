#pragma once
// Hand-overs from a worker thread to the GUI thread through Qt's event queue (a queued signal,
// a queued QMetaObject::invokeMethod, deleteLater()), stated where a race checker sees them.
//
// The queue's lock is inside Qt, which is not built with ThreadSanitizer, so every value a
// posted call carries would be reported as a race between the thread that made it and the
// GUI thread that reads it. In a ThreadSanitizer build before_post() releases one token and an
// application-wide event filter acquires it whenever a queued call or a deferred delete is
// delivered on the GUI thread: the ordering the queue gives, made visible. Other builds
// compile both to nothing.

namespace cross_thread {

// Installs the delivery filter once per application. Call on the GUI thread (where the hand-
// over is set up) before the first post; harmless without an application.
void mark_deliveries();

// Call on the posting thread after every value the posted call reads is written, right
// before the post.
void before_post();

}  // namespace cross_thread
