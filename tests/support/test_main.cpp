// Shared test entry: a QGuiApplication-free main. Tests that need a QApplication make
// their own through support/qt_app.h, under QT_QPA_PLATFORM=offscreen.
#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
#include <sched.h>
#include <sys/types.h>

#include <cstdarg>

// The race checker's own clone(), which this one hands on to.
extern "C" int __interceptor_clone(int (*fn)(void*), void* stack, int flags, void* arg, int* parent_tid, void* tls,
                                   pid_t* child_tid);

// Qt starts a program (QProcess) with clone(CLONE_VM | CLONE_VFORK): the child runs in the
// parent's memory until it executes the program. The race checker treats every clone child
// as a process of its own and, in it, stops following the locks of the thread that cloned;
// in shared memory that thread is the parent's, so from the first program a test starts, each
// lock of that thread goes unseen and every later hand-over from it is reported as a race.
// In this build the child gets a copy of the memory instead, as after fork(), which is what
// Qt does anyway where it cannot share it.
extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) __THROW
{
    va_list rest;
    va_start(rest, arg);
    int* parent_tid = va_arg(rest, int*);
    void* tls = va_arg(rest, void*);
    pid_t* child_tid = va_arg(rest, pid_t*);
    va_end(rest);
    constexpr int SHARED_UNTIL_EXEC = CLONE_VM | CLONE_VFORK;
    if ((flags & SHARED_UNTIL_EXEC) == SHARED_UNTIL_EXEC) flags &= ~SHARED_UNTIL_EXEC;
    return __interceptor_clone(fn, stack, flags, arg, parent_tid, tls, child_tid);
}
#endif

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
