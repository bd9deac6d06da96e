// Every way the built program ends, on a real X server of the test's own: once with a
// system tray host on it (the program then makes a tray icon, a widget docked into the
// host) and once without. Each case starts its own server and, where asked, its own tray
// host, and ends both.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include "../../startup/startup_fixtures.h"
#include "../app_environment.h"
#include "app/app.h"
#include "support/private_display.h"
#include "support/x_display.h"

namespace {

using app_test::ProgramRun;
using app_test::Sandbox;

constexpr const char* WINDOW_TITLE_PREFIX = "ZELVAR v";

// Whether the program's tray icon is docked in trayer's panel: a window of the program's
// class below the panel window in the tree.
bool tray_holds_program_icon()
{
    const QStringList lines = x_display::xwininfo({QStringLiteral("-root"), QStringLiteral("-tree")}).split('\n');
    qsizetype panel_indent = -1;
    for (const QString& line : lines) {
        const qsizetype indent = line.size() - line.trimmed().size();
        if (line.contains(QStringLiteral("(\"panel\" \"trayer\")"))) {
            panel_indent = indent;
            continue;
        }
        if (panel_indent < 0 || line.trimmed().isEmpty()) continue;
        if (indent <= panel_indent && line.contains(QStringLiteral("0x"))) panel_indent = -1;
        else if (line.contains(QStringLiteral("(\"zelvar\" "))) return true;
    }
    return false;
}

// Waits (a bound against a hang only) for a viewable window whose title starts with `prefix`.
quint32 wait_for_window(const QString& prefix, const QProcess& program)
{
    QElapsedTimer clock;
    clock.start();
    quint32 window = 0;
    while (!window && clock.elapsed() < 60000 && program.state() == QProcess::Running) {
        QThread::msleep(50);
        window = x_display::viewable_window(prefix);
    }
    return window;
}

// A picture of one window as the X server shows it, kept as a test artefact.
void keep_picture(quint32 window, const QString& name)
{
    QDir().mkpath(QStringLiteral(EXIT_ARTEFACT_DIR));
    QProcess shot;
    shot.start(QStringLiteral("import"), {QStringLiteral("-window"), QString::number(window),
                                          QDir(QStringLiteral(EXIT_ARTEFACT_DIR)).filePath(name + ".png")});
    shot.waitForFinished(30000);
}

class ExitCodes : public ::testing::TestWithParam<bool> {
   protected:
    void SetUp() override
    {
        if (with_tray()) ASSERT_FALSE(QString::fromUtf8(TRAYER_PROGRAM).isEmpty()) << "install trayer (scripts/deps)";
        display_ = std::make_unique<private_display::Display>(
            with_tray() ? QString::fromUtf8(TRAYER_PROGRAM) : QString());
        ASSERT_TRUE(display_->ready()) << display_->error().toStdString();
        // The X helpers of this test (xwininfo, window closing) talk to this server.
        qputenv("DISPLAY", display_->name().toLocal8Bit());
        ASSERT_EQ(private_display::tray_host_present(display_->name()), with_tray());
        ASSERT_TRUE(sandbox_.valid());
    }

    bool with_tray() const { return GetParam(); }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = sandbox_.environment(QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), display_->name());
        return env;
    }

    std::string log(const QString& log_name) const
    {
        return app_test::read_log(sandbox_.path(log_name)).toStdString();
    }

    std::unique_ptr<private_display::Display> display_;
    Sandbox sandbox_;
};

TEST_P(ExitCodes, QuitAndSecondStartEndWithZero)
{
    QProcess first;
    ASSERT_TRUE(app_test::start_program(first, environment(), sandbox_.path(QStringLiteral("first.log"))));
    const quint32 window = wait_for_window(QString::fromUtf8(WINDOW_TITLE_PREFIX), first);
    ASSERT_NE(window, 0u) << log(QStringLiteral("first.log"));
    if (with_tray()) {
        QElapsedTimer clock;
        clock.start();
        while (!tray_holds_program_icon() && clock.elapsed() < 60000) QThread::msleep(50);
    }
    EXPECT_EQ(tray_holds_program_icon(), with_tray());

    const ProgramRun second = app_test::run_program(environment());
    EXPECT_TRUE(second.finished);
    EXPECT_EQ(second.exit_code, 0) << second.err.toStdString();
    EXPECT_EQ(first.state(), QProcess::Running);

    ASSERT_TRUE(x_display::close_and_wait_for_end(first, window)) << log(QStringLiteral("first.log"));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0) << log(QStringLiteral("first.log"));
    EXPECT_FALSE(sandbox_.endpoint_exists());
}

TEST_P(ExitCodes, SelfCheckEndsWithZeroOrNineteen)
{
    struct Case {
        const char* label;
        const char* tmpdir;  // relative to the sandbox; null: its own temporary folder
        int exit_code;
        const char* line;  // begins the one line on the stream of that outcome
    };
    const Case cases[] = {
        {"passes", nullptr, 0, "ZELVAR bundle smoke test passed: "},
        // No temporary location: the sample folder cannot be made.
        {"fails", "no-such-folder", app::SMOKE_TEST_FAILED_EXIT_CODE, "ZELVAR bundle smoke test failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("TARNOV_SMOKE_TEST"), QStringLiteral("1"));
        if (c.tmpdir) env.insert(QStringLiteral("TMPDIR"), sandbox_.path(QString::fromUtf8(c.tmpdir)));
        const ProgramRun run = app_test::run_program(env);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err.toStdString();
        const QString& stream = c.exit_code == 0 ? run.out : run.err;
        const QStringList lines = stream.split('\n', Qt::SkipEmptyParts).filter(QStringLiteral("bundle smoke test"));
        ASSERT_EQ(lines.size(), 1) << stream.toStdString();
        EXPECT_TRUE(lines[0].startsWith(QString::fromUtf8(c.line))) << lines[0].toStdString();
    }
}

// The start-up guard ends the start when its dialog closes: the mandatory update dialog, or
// the retry dialog of a version below the minimum with nothing newer published.
TEST_P(ExitCodes, StartEndedByTheStartupGuardExitsZero)
{
    using startup_fixtures::policy;
    struct Case {
        const char* label;
        startup_fixtures::Json served;
        const char* window_title;
        const char* picture;
    };
    const Case cases[] = {
        {"mandatory update", policy("2.6.0", "2.0", true), "ZELVAR — Update", "update_dialog_mandatory"},
        {"below the minimum", policy("2.5.3", "2.5.4"), "Phiên bản không còn được hỗ trợ", "retry_dialog"},
    };
    loopback::Service& service = startup_fixtures::service();
    service.use("good");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Sandbox sandbox;
        startup_fixtures::serve_policy(c.served);
        QProcessEnvironment env = sandbox.environment(QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), display_->name());
        // The official address, routed to the loopback service, with its key and a fixed clock.
        env.remove(QStringLiteral("PELLARIN_API_BASE_URL"));
        env.insert(QStringLiteral("ZELVAR_TEST_SERVER_PUBLIC_KEY"), QString::fromStdString(service.public_key()));
        env.insert(QStringLiteral("ZELVAR_TEST_CLOCK"), QStringLiteral("10000"));
        QProcess program;
        const QString log = sandbox.path(QStringLiteral("zelvar.log"));
        ASSERT_TRUE(app_test::start_program(program, env, log));

        const quint32 dialog = wait_for_window(QString::fromUtf8(c.window_title), program);
        ASSERT_NE(dialog, 0u) << app_test::read_log(log).toStdString();
        keep_picture(dialog, QString::fromUtf8(c.picture) + (with_tray() ? "_tray" : ""));
        ASSERT_TRUE(x_display::close_and_wait_for_end(program, dialog)) << app_test::read_log(log).toStdString();
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0) << app_test::read_log(log).toStdString();
        EXPECT_EQ(x_display::viewable_window(QString::fromUtf8(WINDOW_TITLE_PREFIX)), 0u);
        EXPECT_FALSE(sandbox.endpoint_exists());
    }
}

// Another start holds the acquisition lock and never answers: this start cannot take the
// endpoint, says so in a box and ends with the fatal code once the box is closed.
TEST_P(ExitCodes, EndpointThatCannotBeTakenExitsOne)
{
    const QString endpoint = sandbox_.path(QStringLiteral("runtime/ZELVAR-v2.5.3-lone-seat-")) +
                             QString::number(::getuid());
    QLockFile other(endpoint + QStringLiteral(".lock"));
    ASSERT_TRUE(other.lock());
    QProcess program;
    ASSERT_TRUE(app_test::start_program(program, environment(), sandbox_.path(QStringLiteral("zelvar.log"))));
    const quint32 box = wait_for_window(QStringLiteral("ZELVAR — Lỗi"), program);
    ASSERT_NE(box, 0u) << log(QStringLiteral("zelvar.log"));
    ASSERT_TRUE(x_display::close_and_wait_for_end(program, box)) << log(QStringLiteral("zelvar.log"));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), app::FATAL_EXIT_CODE) << log(QStringLiteral("zelvar.log"));
    EXPECT_FALSE(QFileInfo::exists(endpoint));
}

INSTANTIATE_TEST_SUITE_P(Display, ExitCodes, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithTrayHost" : "WithoutTrayHost";
                         });

}  // namespace
