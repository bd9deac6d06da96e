// The built program, spawned: self-check mode, one instance per user and version.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QThread>
#include <csignal>

#include "app/app.h"
#include "app/lone_seat.h"
#include "app_environment.h"
#include "support/qt_app.h"

namespace {

using app_test::ProgramRun;
using app_test::Sandbox;

TEST(AppProcess, SelfCheckPassesThroughTheEngineAndLeavesNoFolder)
{
    Sandbox sandbox;
    ASSERT_TRUE(sandbox.valid());
    QProcessEnvironment env = sandbox.environment();
    env.insert("TARNOV_SMOKE_TEST", "1");
    const ProgramRun run = app_test::run_program(env);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();
    // Exactly one line: the tempo in shortest form with a decimal point, the key, the energy.
    const QRegularExpression pass(
        QStringLiteral("^ZELVAR bundle smoke test passed: 1(19|20|21)\\.\\d+ BPM / 8A / Kivo Energy (10|[1-9])\\n$"));
    EXPECT_TRUE(pass.match(run.out).hasMatch()) << run.out.toStdString();
    EXPECT_TRUE(sandbox.tmp_entries("tarnov-smoke-").isEmpty());
    // The self-check takes no one-instance endpoint.
    EXPECT_TRUE(!sandbox.endpoint_exists() && sandbox.tmp_entries("ZELVAR-v").isEmpty());
}

TEST(AppProcess, SelfCheckFailsWith19AndOneLine)
{
    struct Case {
        const char* label;
        // Applied to the child before it runs the program.
        std::function<void(QProcessEnvironment&, const Sandbox&)> setup;
        bool limit_file_size;
        const char* reason = "";  // in the failure line
    };
    const Case cases[] = {
        // No temporary location at all: the folder cannot be made.
        {"missing temporary folder",
         [](QProcessEnvironment& env, const Sandbox& box) { env.insert("TMPDIR", box.path("no-such-folder")); }, false},
        // A full disk while the sample is written: the folder was made and must go again.
        {"sample cannot be written", [](QProcessEnvironment&, const Sandbox&) {}, true},
        // The decoder is looked for beside the executable and on the search path.
        {"no fallback decoder",
         [](QProcessEnvironment& env, const Sandbox& box) { env.insert("PATH", box.path("no-such-folder")); }, false,
         "FFmpeg (the fallback audio decoder) is not available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Sandbox sandbox;
        QProcessEnvironment env = sandbox.environment();
        env.insert("TARNOV_SMOKE_TEST", "1");
        c.setup(env, sandbox);
        QProcess process;
        if (c.limit_file_size) {
            process.setChildProcessModifier([] {
                // Writes past 64 KiB fail with EFBIG instead of killing the child.
                std::signal(SIGXFSZ, SIG_IGN);
                rlimit limit{64 * 1024, 64 * 1024};
                setrlimit(RLIMIT_FSIZE, &limit);
            });
        }
        const ProgramRun run = app_test::run_program(env, &process);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exit_code, app::SMOKE_TEST_FAILED_EXIT_CODE);
        EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
        const QStringList lines =
            run.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts).filter(QStringLiteral("ZELVAR bundle smoke test"));
        ASSERT_EQ(lines.size(), 1) << run.err.toStdString();
        EXPECT_TRUE(lines[0].startsWith(QStringLiteral("ZELVAR bundle smoke test failed: "))) << lines[0].toStdString();
        EXPECT_TRUE(lines[0].contains(QString::fromUtf8(c.reason))) << lines[0].toStdString();
        EXPECT_TRUE(sandbox.tmp_entries("tarnov-smoke-").isEmpty());
    }
}

// The test process plays the running instance: a later start must reach it and end with 0.
TEST(AppProcess, SecondStartActivatesTheOwnerAndExitsZero)
{
    test_support::qt_app();
    Sandbox sandbox;
    sandbox.apply_to_this_process();
    lone_seat::LoneSeatGuard owner;
    ASSERT_TRUE(owner.acquire());
    QSignalSpy requests(&owner, &lone_seat::LoneSeatGuard::activation_requested);

    QProcess process;
    process.setProcessEnvironment(sandbox.environment());
    process.start(QStringLiteral(ZELVAR_EXE), {});
    ASSERT_TRUE(process.waitForStarted(10000));
    // The owner's side runs on this thread's event loop while the second start waits.
    QElapsedTimer clock;
    clock.start();
    while (process.state() != QProcess::NotRunning && clock.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        process.waitForFinished(20);
    }
    ASSERT_EQ(process.state(), QProcess::NotRunning);
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(requests.count(), 1);
    owner.release();
}

// Two real instances: the second ends with 0 and the first keeps running, reachable.
TEST(AppProcess, RealSecondStartEndsWhileTheFirstRuns)
{
    Sandbox sandbox;
    const QProcessEnvironment env = sandbox.environment();
    QProcess first;
    first.setProcessEnvironment(env);
    // Nobody reads its pipes while this test waits; a file cannot fill up and stall it.
    first.setStandardOutputFile(sandbox.path(QStringLiteral("first.log")));
    first.setStandardErrorFile(sandbox.path(QStringLiteral("first.log")));
    first.start(QStringLiteral(ZELVAR_EXE), {});
    ASSERT_TRUE(first.waitForStarted(10000));
    // The first start owns the endpoint once its socket exists.
    QElapsedTimer clock;
    clock.start();
    while (!sandbox.endpoint_exists() && clock.elapsed() < 30000) QThread::msleep(20);
    ASSERT_TRUE(sandbox.endpoint_exists());

    const ProgramRun second = app_test::run_program(env);
    EXPECT_TRUE(second.finished);
    EXPECT_EQ(second.exit_code, 0) << second.err.toStdString();

    // The self-check takes no endpoint, so it runs beside an instance too.
    QProcessEnvironment smoke = env;
    smoke.insert("TARNOV_SMOKE_TEST", "1");
    const ProgramRun check = app_test::run_program(smoke);
    EXPECT_EQ(check.exit_code, 0) << check.err.toStdString();

    EXPECT_EQ(first.state(), QProcess::Running);
    first.terminate();
    first.waitForFinished(10000);
}

// Only the exact text "1" selects the self-check; anything else is a normal start, which
// takes the endpoint.
TEST(AppProcess, OtherSmokeValuesStartNormally)
{
    for (const char* value : {"true", "01", "1 "}) {
        SCOPED_TRACE(value);
        Sandbox sandbox;
        QProcessEnvironment env = sandbox.environment();
        env.insert("TARNOV_SMOKE_TEST", value);
        QProcess process;
        process.setProcessEnvironment(env);
        const QString log = sandbox.path(QStringLiteral("zelvar.log"));
        process.setStandardOutputFile(log);
        process.setStandardErrorFile(sandbox.path(QStringLiteral("zelvar.err")));
        process.start(QStringLiteral(ZELVAR_EXE), {});
        ASSERT_TRUE(process.waitForStarted(10000));
        QElapsedTimer clock;
        clock.start();
        while (!sandbox.endpoint_exists() && clock.elapsed() < 30000 && process.state() == QProcess::Running)
            QThread::msleep(20);
        EXPECT_TRUE(sandbox.endpoint_exists());
        EXPECT_EQ(process.state(), QProcess::Running);
        EXPECT_EQ(QFileInfo(log).size(), 0);  // no self-check pass line
        process.terminate();
        process.waitForFinished(10000);
    }
}

}  // namespace
