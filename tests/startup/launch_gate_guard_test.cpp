// The start-up guard against the loopback update service: every outcome of the check, each
// with the windows it opens and whether the program may start.

#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "startup_fixtures.h"

namespace {

namespace fs = std::filesystem;
using launch_gate::BlockingRetryDialog;
using launch_gate::BootstrapGuard;
using launch_gate::UpdateDialog;
using startup_fixtures::answer;
using startup_fixtures::Json;
using startup_fixtures::policy;
using startup_fixtures::Script;
using startup_fixtures::serve_policy;
using startup_fixtures::service;

// The class adds nothing to the shared fixture; it only gives these tests their own suite name.
class GuardTest : public startup_fixtures::IsolatedTest {};

// Each row of the table is one program start with its own data folder, script and guard. A row may
// first store a policy through an online check, then sets the clock and the service for the run
// itself, and finally compares the windows opened, the start decision and the update state handed
// to the program.
TEST_F(GuardTest, EveryOutcomeOfTheStartUpCheck)
{
    const std::string failed = "Chưa thể kiểm tra cập nhật: ";
    const Json expired_policy = policy("2.5.3", "2.0", false, "2000-01-01T00:00:00Z");
    constexpr double EXPIRY = 946684800.0;  // 2000-01-01T00:00:00Z

    // Compared only when the program starts. Rows that refuse to start leave it as {}, because the
    // loop moves on before reading it.
    struct Expect {
        bool allowed, available, forced, offline, manifest;
        std::string message;
    };
    // Rows are filled by position, so adding or moving a field means editing every row below.
    struct Case {
        const char* label;
        Json cached;  // policy fetched online first at cache_clock (null: never)
        // Read only when cached is not null; the zeros in the other rows are fillers.
        double cache_clock;
        Json served;  // policy served during the run (null: the service is unreachable)
        double run_clock;
        // Names of the dialogs in the order they must open. An empty list means the run has to
        // finish without opening one.
        std::vector<std::string> windows;
        // One answer for each entry in windows, used in the same order.
        std::vector<Script::Answer> answers;
        bool starts;
        Expect expect;
    };
    // Builds a dialog answer that changes what the service says before accepting, so the check
    // that follows the retry meets a different reply from the one that opened the window. A null
    // policy stands for a failing server.
    const auto retry_after = [](Json next) {
        // The policy is captured by value because the returned lambda is stored in the table and
        // runs long after this call has ended.
        return [next](QDialog&) {
            if (next.is_null())
                service().routes({{"/api/app/version", {{"status", 503}, {"body", "down"}}}});
            else
                serve_policy(next);
            return static_cast<int>(QDialog::Accepted);
        };
    };
    // The running version is 2.5.3, so 2.6.0 is an update and a minimum of 2.5.4 shuts it out. Two
    // contrasts matter. From the cache, a mandatory update still opens its window, while an
    // optional one is reported as available but not offered. An unreachable service gives offline
    // true, while an HTTP 503 after a retry gives offline false, and both still let the program
    // start when no usable policy is left.
    const Case cases[] = {
        {"first run offline",
         nullptr,
         0,
         nullptr,
         10000,
         {},
         {},
         true,
         {true, false, false, true, false, failed + "Cần Internet để kiểm tra phiên bản ứng dụng lần đầu."}},
        {"no update",
         nullptr,
         0,
         policy("2.5.3"),
         10000,
         {},
         {},
         true,
         {true, false, false, false, true, "Ứng dụng đã mới nhất."}},
        {"mandatory, installed",
         nullptr,
         0,
         policy("2.6.0", "2.0", true),
         10000,
         {"update"},
         {answer(UpdateDialog::UPDATED)},
         false,
         {}},
        {"mandatory, closed", nullptr, 0, policy("2.6.0", "2.0", true), 10000, {"update"}, {answer(0)}, false, {}},
        {"mandatory from the cache",
         policy("2.6.0", "2.0", true),
         10000,
         nullptr,
         10100,
         {"update"},
         {answer(0)},
         false,
         {}},
        {"optional, installed",
         nullptr,
         0,
         policy("2.6.0"),
         10000,
         {"update"},
         {answer(UpdateDialog::UPDATED)},
         false,
         {}},
        {"optional, later",
         nullptr,
         0,
         policy("2.6.0"),
         10000,
         {"update"},
         {answer(0)},
         true,
         {true, true, false, false, true, "Có bản cập nhật mới."}},
        {"optional from the cache: not offered",
         policy("2.6.0"),
         10000,
         nullptr,
         10100,
         {},
         {},
         true,
         {true, true, false, true, true, "Có bản cập nhật mới."}},
        {"below minimum, exit",
         nullptr,
         0,
         policy("2.5.3", "2.5.4"),
         10000,
         {"retry"},
         {answer(QDialog::Rejected)},
         false,
         {}},
        {"below minimum, retry finds a supported policy",
         nullptr,
         0,
         policy("2.5.3", "2.5.4"),
         10000,
         {"retry"},
         {retry_after(policy("2.5.3"))},
         true,
         {true, false, false, false, true, "Ứng dụng đã mới nhất."}},
        {"below minimum, retry, then the check fails",
         nullptr,
         0,
         policy("2.5.3", "2.5.4"),
         10000,
         {"retry"},
         {retry_after(nullptr)},
         true,
         {true, false, false, false, false,
          failed + "Không thể xác minh chính sách cập nhật: Server trả về HTTP 503."}},
        {"below minimum twice, then exit",
         nullptr,
         0,
         policy("2.5.3", "2.5.4"),
         10000,
         {"retry", "retry"},
         {retry_after(policy("2.5.3", "2.5.4")), answer(QDialog::Rejected)},
         false,
         {}},
        {"expired offline policy",
         expired_policy,
         EXPIRY - 1000,
         nullptr,
         EXPIRY + 10,
         {},
         {},
         true,
         {true, false, false, true, false, failed + "Chính sách cập nhật offline đã hết hạn; cần kết nối Internet."}},
        {"clock set back",
         policy("2.5.3"),
         10000,
         nullptr,
         10000 - 3600,
         {},
         {},
         true,
         {true, false, false, true, false, failed + "Phát hiện thời gian Windows bị lùi."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new folder for each row keeps a policy cached by one row from turning the next row's
        // first run into a later one.
        QTemporaryDir data;
        // Set before the guard is built, since the guard takes its folders from this variable; the
        // update_root check at the end of the loop confirms it.
        setenv("XDG_DATA_HOME", data.path().toUtf8().constData(), 1);
        // An earlier row may have left the service closed, as the first one does, and seeding the
        // cache needs it reachable.
        service().use("good");
        // Declared before the guard so that it outlives it: the runner handed to the guard records
        // the opened windows in this object.
        Script script{c.answers, {}};
        BootstrapGuard guard(settings(script.runner()));
        // Seeds the cache by asking the agent directly. Going through run() would open the update
        // window for a mandatory policy and use up an answer meant for the real run.
        if (!c.cached.is_null()) {
            serve_policy(c.cached);
            now = c.cache_clock;
            // Proves that the policy came from the service. Without a stored policy the row would
            // only repeat the first run, so the test stops here.
            ASSERT_FALSE(guard.upgrade_agent.check_startup().offline);
        }
        // Moved only after seeding, so the guard sees the gap between the two times: 10000 to
        // 10100 is an ordinary later start, 10000 to 6400 is a clock set back, and EXPIRY - 1000
        // to EXPIRY + 10 passes the expiry by ten seconds.
        now = c.run_clock;
        if (c.served.is_null())
            service().use("closed");
        else
            serve_policy(c.served);

        const auto context = guard.run();
        EXPECT_EQ(script.seen, c.windows);
        // Fatal because the context is dereferenced below; a failure here also ends the test, so
        // the remaining rows do not run.
        ASSERT_EQ(static_cast<bool>(context), c.starts);
        if (!context) continue;
        const auto& d = context->update;
        EXPECT_EQ(d.allowed, c.expect.allowed);
        EXPECT_EQ(d.update_available, c.expect.available);
        EXPECT_EQ(d.force_update, c.expect.forced);
        EXPECT_EQ(d.offline, c.expect.offline);
        EXPECT_EQ(d.manifest.has_value(), c.expect.manifest);
        EXPECT_EQ(d.message, c.expect.message);
        EXPECT_EQ(context->upgrade_agent.update_root,
                  fs::path(data.path().toStdString()) / "Velmora" / "Pellarin" / "updates");
    }
}

// Looks inside the dialogs, where the table above checks only their names and order. The checks
// run in the scripted answers, while the guard is still waiting for a result.
TEST_F(GuardTest, DialogsItOpens)
{
    // Mandatory: the update dialog is a top-level window over the guard's own agent.
    serve_policy(policy("2.6.0", "2.0", true));
    Script script;
    script.answers.push_back([](QDialog& dialog) {
        // The cast to a reference throws if the guard opened some other kind of dialog, so the
        // checks after it cannot run on the wrong type.
        auto& update = dynamic_cast<UpdateDialog&>(dialog);
        EXPECT_EQ(update.parentWidget(), nullptr);
        EXPECT_TRUE(update.decision.force_update);
        EXPECT_EQ(update.manifest->latest_version, "2.6.0");
        // Zero is not UPDATED, so this counts as closing the window, and a mandatory update then
        // keeps the program from starting.
        return 0;
    });
    BootstrapGuard guard(settings(script.runner()));
    EXPECT_FALSE(guard.run());
    EXPECT_EQ(script.seen, std::vector<std::string>{"update"});

    // Below the minimum with nothing newer, the latest one withdrawn to an older version
    // included: the retry dialog says so. The check itself succeeded, and no version is named
    // as the one to update to.
    for (const auto& [latest, minimum] : {std::pair{"2.5.3", "2.5.4"}, std::pair{"2.4.0", "2.6.0"}}) {
        SCOPED_TRACE(latest);
        // In both pairs 2.5.3 is below the minimum and the latest version is not newer: 2.5.3
        // against a minimum of 2.5.4, and 2.4.0 against 2.6.0.
        serve_policy(policy(latest, minimum));
        Script retry;
        retry.answers.push_back([](QDialog& dialog) {
            auto& r = dynamic_cast<BlockingRetryDialog&>(dialog);
            EXPECT_EQ(r.parentWidget(), nullptr);
            EXPECT_TRUE(r.isModal());
            EXPECT_EQ(r.windowTitle(), QStringLiteral("Phiên bản không còn được hỗ trợ"));
            EXPECT_EQ(r.heading->text(), QStringLiteral("PHIÊN BẢN KHÔNG CÒN ĐƯỢC HỖ TRỢ"));
            EXPECT_EQ(r.message_label->text(),
                      QStringLiteral("Phiên bản 2.5.3 không còn được hỗ trợ và chưa có bản mới hơn để cài."));
            EXPECT_EQ(r.message_label->textFormat(), Qt::PlainText);
            return static_cast<int>(QDialog::Rejected);
        });
        BootstrapGuard second(settings(retry.runner()));
        EXPECT_FALSE(second.run());
        EXPECT_EQ(retry.seen, std::vector<std::string>{"retry"});
    }
}

TEST_F(GuardTest, ConstructorBuildsOnTheUserDataFolderAndCreatesNothing)
{
    Script none;
    BootstrapGuard guard(settings(none.runner()));
    EXPECT_EQ(guard.store.root(), data_root() / "security");
    // The agent's store and the guard's own share one folder, which is why a later test can read
    // through guard.store what the agent's check has saved.
    EXPECT_EQ(guard.upgrade_agent.store.root(), data_root() / "security");
    EXPECT_EQ(guard.upgrade_agent.update_root, data_root() / "updates");
    // Three comes from the test settings; the default-built guard below has 12, which shows that
    // the settings reach the service client.
    EXPECT_EQ(guard.upgrade_agent.api.timeout(), 3);
    EXPECT_FALSE(fs::exists(data_root()));
    // The first online check caches the policy in the security folder.
    serve_policy(policy("2.5.3"));
    ASSERT_TRUE(guard.run());
    EXPECT_TRUE(fs::exists(data_root() / "security" / "update-policy.bin"));
    // A check that finds nothing newer leaves the updates folder uncreated.
    EXPECT_FALSE(fs::exists(data_root() / "updates"));

    // The program's own settings: the real key, address and folders, no request sent.
    const BootstrapGuard own;
    EXPECT_EQ(own.upgrade_agent.update_root, data_root() / "updates");
    EXPECT_EQ(own.upgrade_agent.api.timeout(), 12);
    EXPECT_EQ(own.upgrade_agent.current_version, public_setup::APP_VERSION());
}

// The program's own construction, as a spawned development build makes it: the test key and
// clock come from the environment, everything else is the program's.
TEST_F(GuardTest, DefaultConstructionAgainstTheLoopbackService)
{
    const std::string key = service().public_key();
    setenv("ZELVAR_TEST_SERVER_PUBLIC_KEY", key.c_str(), 1);
    setenv("ZELVAR_TEST_CLOCK", "1000", 1);
    serve_policy(policy("2.5.3"));
    BootstrapGuard guard;
    const auto context = guard.run();
    // Cleared before the first fatal assertion, so that a failure cannot leave the test key and
    // clock in place for later tests.
    unsetenv("ZELVAR_TEST_SERVER_PUBLIC_KEY");
    unsetenv("ZELVAR_TEST_CLOCK");
    ASSERT_TRUE(context);
    EXPECT_EQ(context->update.message, "Ứng dụng đã mới nhất.");
    const auto stored = guard.store.load("update-policy");
    ASSERT_TRUE(stored);
    // The stored time equals the clock from the environment. The fallback of 0.0 makes a missing
    // field fail as well.
    EXPECT_EQ(stored->value("last_local_utc", 0.0), 1000.0);
    const auto requests = service().requests();
    // One start makes exactly one request; fatal because the first entry is read next.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["query"], "app=zelvar&platform=" + public_setup::UPDATE_PLATFORM() +
                                        "&arch=" + public_setup::UPDATE_ARCH() + "&channel=stable");
    // Without the variables the shipped key and the system clock are used again.
    EXPECT_EQ(launch_gate::default_public_key_b64(), public_setup::SERVER_PUBLIC_KEY_B64());
    // 1.7e9 seconds falls in November 2023, far above the 1000 set earlier, so a leftover test
    // clock would fail here.
    EXPECT_GT(launch_gate::default_clock()(), 1.7e9);
}

// Bad settings must surface as ValueError from the guard's constructor, before any check runs.
TEST_F(GuardTest, ServiceConstructionErrorsPassThrough)
{
    struct Case {
        const char* label;
        // Spoils one field of otherwise working settings, so the error can only come from that
        // field.
        std::function<void(launch_gate::GuardSettings&)> change;
    };
    const Case cases[] = {
        {"plain http address", [](auto& s) { s.base_url = "http://" + startup_fixtures::host(); }},
        {"key of the wrong length", [](auto& s) { s.public_key_b64 = "AAAA"; }},
        {"fingerprint outside ASCII", [](auto& s) { s.device_fingerprint = "máy"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Script none;
        auto s = settings(none.runner());
        c.change(s);
        // The braces matter: with parentheses the macro would expand to a statement declaring a
        // new default-built guard named s, and the changed settings would never be used.
        EXPECT_THROW(BootstrapGuard{s}, errors::ValueError);
    }
}

TEST(MachineFingerprint, StableAsciiIdentity)
{
    struct Case {
        QByteArray id;
        QString host;
        std::string expected;
    };
    // The trimmed machine id wins, then the host name, then a fixed word. Bytes outside the plain
    // set are percent-encoded from UTF-8: á becomes %C3%A1 and a space %20. The percent sign
    // itself becomes %25, so an id containing one cannot be confused with encoded text.
    const Case cases[] = {
        {"0123abcd", "studio", "machine:0123abcd"},
        {"  0123abcd\n", "studio", "machine:0123abcd"},
        {"", "studio", "host:studio"},
        {"", QStringLiteral("máy trạm"), "host:m%C3%A1y%20tr%E1%BA%A1m"},
        {"a%b", "", "machine:a%25b"},
        {"", "", "zelvar-machine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(launch_gate::fingerprint_from(c.id, c.host), c.expected);
    }
    const std::string own = launch_gate::machine_fingerprint();
    EXPECT_EQ(own, launch_gate::machine_fingerprint());
    // The real id differs between machines, so only its form is checked: printable ASCII without
    // spaces. The guard refuses a fingerprint outside ASCII, as the construction test shows.
    for (const char ch : own) EXPECT_TRUE(ch > 0x20 && ch < 0x7f);
}

TEST(RetryDialog, LayoutAndAnswers)
{
    // Qt needs its application object before any widget is created.
    test_support::qt_app();
    const QString message = QStringLiteral("<b>Phiên bản</b> 2.5.3 không còn được hỗ trợ.");
    BlockingRetryDialog dialog(QStringLiteral("Không thể kiểm tra cập nhật"), message);
    EXPECT_EQ(dialog.minimumWidth(), 500);
    EXPECT_EQ(dialog.heading->objectName(), QStringLiteral("title"));
    EXPECT_EQ(dialog.message_label->text(), message);  // shown as written, markup and all
    EXPECT_EQ(dialog.message_label->textFormat(), Qt::PlainText);
    EXPECT_TRUE(dialog.message_label->wordWrap());
    EXPECT_EQ(dialog.exit_button->text(), QStringLiteral("Thoát"));
    EXPECT_EQ(dialog.retry_button->text(), QStringLiteral("THỬ LẠI"));
    EXPECT_EQ(dialog.retry_button->objectName(), QStringLiteral("primary"));
    EXPECT_EQ(dialog.exit_button->toolTip(), QStringLiteral("Đóng ứng dụng."));

    struct Case {
        const char* label;
        std::function<void(BlockingRetryDialog&)> act;
        int result;
    };
    // Only the retry button accepts. Every other way out listed here must reject, because the
    // guard takes a rejection as the wish to exit.
    const Case cases[] = {
        {"retry", [](auto& d) { d.retry_button->click(); }, QDialog::Accepted},
        {"exit", [](auto& d) { d.exit_button->click(); }, QDialog::Rejected},
        {"window close", [](auto& d) { d.close(); }, QDialog::Rejected},
        {"Escape",
         [](auto& d) {
             // sendEvent delivers at once and does not take ownership, so an event on the stack is
             // fine here.
             QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
             QApplication::sendEvent(&d, &press);
         },
         QDialog::Rejected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        BlockingRetryDialog d(QStringLiteral("t"), QStringLiteral("m"));
        // Queued now but run only once exec() has started its event loop, so the action reaches an
        // open dialog. Capturing by reference holds because exec() blocks within this iteration.
        QTimer::singleShot(0, &d, [&] { c.act(d); });
        EXPECT_EQ(d.exec(), c.result);
    }
}

// Covers Vietnamese letters with stacked marks and a mapping that changes the length: the six
// letters of straße become seven, which converting one character to one character could not give.
TEST(FullUpper, UnicodeCaseMapping)
{
    test_support::qt_app();
    EXPECT_EQ(launch_gate::full_upper(QStringLiteral("Không thể kiểm tra cập nhật")),
              QStringLiteral("KHÔNG THỂ KIỂM TRA CẬP NHẬT"));
    EXPECT_EQ(launch_gate::full_upper(QStringLiteral("đường ữ ỹ")), QStringLiteral("ĐƯỜNG Ữ Ỹ"));
    EXPECT_EQ(launch_gate::full_upper(QStringLiteral("straße")), QStringLiteral("STRASSE"));
}

}  // namespace
