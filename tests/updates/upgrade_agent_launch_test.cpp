/*
 * Exercises how an update is handed over once it is staged: quoting paths for the shell, planning
 * and running the macOS bundle swap, checking signatures through an outside program, and planning
 * and writing the Windows updater's files. Plans, command lines and environments are compared as
 * plain data. The swap script and the check runner are really executed, against stub scripts in a
 * temporary folder, so neither PowerShell nor codesign is needed. The error texts are compared
 * word for word, so rewording one in the tested code means changing it here too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <fstream>

#include "update_fixtures.h"
#include "updates/upgrade_agent.h"

namespace {

namespace fs = std::filesystem;
using upgrade_agent::CheckCommand;

// Gives an empty string when the file is missing, so a match with non-empty text also proves that
// the file exists.
std::string read(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

void write_script(const fs::path& p, const std::string& text)
{
    // The unnamed stream closes at the end of this statement. That matters because a script still
    // open for writing may be refused when it is executed.
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms::owner_all);
}

TEST(ShellQuote, Table)
{
    struct Case {
        const char* in;
        const char* out;
    };
    // Text made only of the characters in the first two rows stays bare; other text goes into
    // single quotes. A single quote cannot be escaped inside single quotes, so the one in "Lan's"
    // closes the quoting, adds the quote inside double quotes and opens the quoting again. Empty
    // text becomes '' because it would otherwise vanish from the command line.
    const Case cases[] = {
        {"/Applications/Zelvar.app", "/Applications/Zelvar.app"},
        {"a@b%c+d=e:f,g.h/i-j_k", "a@b%c+d=e:f,g.h/i-j_k"},
        {"/Users/x/My Apps/Zelvar.app", "'/Users/x/My Apps/Zelvar.app'"},
        {"/Users/x/Lan's Apps", "'/Users/x/Lan'\"'\"'s Apps'"},
        {"", "''"},
        {"$(rm -rf ~)", "'$(rm -rf ~)'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(upgrade_agent::shell_quote(c.in), c.out);
        // The shell reads it back as exactly one word.
        const auto r = update_fixtures::run("/bin/sh", {"-c", QString::fromStdString("printf %s " + upgrade_agent::shell_quote(c.in))});
        // If the shell split the text, printf would repeat %s for each word and the blank would be
        // lost: "My Apps" would come back as "MyApps".
        EXPECT_EQ(r.out, c.in);
    }
}

TEST(MacSwapPlan, FindsBundlesAndBackup)
{
    QTemporaryDir temp;
    const fs::path root = temp.path().toStdString();
    const fs::path staging = root / "stage";
    // Neither folder has the current name, so this shows the order of the fallbacks: TARNOV.app
    // wins although Pellarin.app sorts first by name.
    fs::create_directories(staging / "TARNOV.app");
    fs::create_directories(staging / "Pellarin.app");
    auto plan = upgrade_agent::plan_macos_swap("/Applications/Zelvar.app/Contents/MacOS/Zelvar", staging);
    EXPECT_EQ(plan.running_bundle, "/Applications/Zelvar.app");
    EXPECT_EQ(plan.new_bundle, staging / "TARNOV.app");
    EXPECT_EQ(plan.backup_bundle, "/Applications/Zelvar.backup.app");
    // Once a bundle with the current name is staged, it is chosen over both fallbacks, which are
    // still there.
    fs::create_directories(staging / "Zelvar.app");
    // The suffix goes before ".app" without a look at what the name already holds, so
    // Zelvar.backup.app gives Zelvar.backup.backup.app and the backup path still differs from the
    // running bundle.
    plan = upgrade_agent::plan_macos_swap("/x/Zelvar.backup.app/Contents/MacOS/Zelvar", staging);
    EXPECT_EQ(plan.new_bundle, staging / "Zelvar.app");
    EXPECT_EQ(plan.backup_bundle, "/x/Zelvar.backup.backup.app");

    // Returns an empty string when nothing is thrown, which matches none of the expected messages.
    // An exception of an unrelated type passes through and fails the test.
    const auto message = [&](const fs::path& exe, const fs::path& stage) {
        try {
            upgrade_agent::plan_macos_swap(exe, stage);
        } catch (const errors::RuntimeError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(message("/usr/local/bin/zelvar", staging), "Không xác định được Zelvar.app đang chạy.");
    // A folder named only ".app" has no name before the suffix and does not count as a bundle.
    EXPECT_EQ(message("/x/.app/Contents/MacOS/Zelvar", staging), "Không xác định được Zelvar.app đang chạy.");
    // The suffix is matched with its case, so ".APP" is refused.
    EXPECT_EQ(message("/x/Zelvar.APP/Contents/MacOS/Zelvar", staging), "Không xác định được Zelvar.app đang chạy.");
    // This staging folder was never created: a missing folder is reported as an update without a
    // bundle, not as a file system error.
    EXPECT_EQ(message("/x/Zelvar.app/Contents/MacOS/Zelvar", root / "empty"),
              "Không tìm thấy Zelvar.app hoặc bundle tương thích trong gói cập nhật.");
}

// The swap script run for real under /bin/sh on a temporary tree.
class SwapScript : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The blank and the apostrophe make each test of this fixture depend on the script quoting
        // its paths correctly.
        apps = root() / "Lan's Apps";
        fs::create_directories(apps / "Zelvar.app/Contents/MacOS");
        std::ofstream(apps / "Zelvar.app/Contents/MacOS/Zelvar") << "old";
        fs::create_directories(root() / "stage/Zelvar.app/Contents/MacOS");
        std::ofstream(root() / "stage/Zelvar.app/Contents/MacOS/Zelvar") << "new";
        // Stands in for the command that opens the app. It saves its first argument in "opened"
        // beside itself, so a test can tell whether it ran and with which path; '%s' adds no
        // newline, which allows an exact comparison.
        write_script(root() / "open-stub", "#!/bin/sh\nprintf '%s' \"$1\" > \"$(dirname \"$0\")/opened\"\n");
        plan.running_bundle = apps / "Zelvar.app";
        plan.new_bundle = root() / "stage/Zelvar.app";
        plan.backup_bundle = apps / "Zelvar.backup.app";
        plan.open_command = (root() / "open-stub").string();
        plan.wait_pid = ended_pid();
        // Limits how long the script waits for wait_pid to end before it gives up.
        plan.wait_seconds = 2;
    }
    fs::path root() const { return temp.path().toStdString(); }
    // The script text is generated here and not in SetUp, so a test can still change the plan or
    // the tree before calling this.
    int run()
    {
        write_script(root() / "apply-macos-update.sh", upgrade_agent::macos_swap_script(plan));
        return update_fixtures::run("/bin/sh", {QString::fromStdString((root() / "apply-macos-update.sh").string())})
            .exit_code;
    }
    static long long ended_pid()
    {
        QProcess p;
        p.start("/bin/true", {});
        p.waitForFinished();
        return p.processId() ? p.processId() : 999999;
    }
    // GoogleTest builds a new fixture for each test, so no test sees another's swapped bundles;
    // the tree is removed with this object.
    QTemporaryDir temp;
    fs::path apps;
    upgrade_agent::MacSwapPlan plan;
};

TEST_F(SwapScript, SwapsAndOpens)
{
    // Leaves a backup from an earlier update. Moving a folder onto an existing one puts it inside,
    // so without deleting this first the old bundle would land in Zelvar.backup.app/Zelvar.app and
    // the checks below would fail.
    fs::create_directories(apps / "Zelvar.backup.app/old-backup");
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(read(apps / "Zelvar.app/Contents/MacOS/Zelvar"), "new");
    EXPECT_EQ(read(apps / "Zelvar.backup.app/Contents/MacOS/Zelvar"), "old");
    EXPECT_FALSE(fs::exists(apps / "Zelvar.backup.app/old-backup"));
    EXPECT_EQ(read(root() / "opened"), (apps / "Zelvar.app").string());
    const std::string script = upgrade_agent::macos_swap_script(plan);
    // The commands are named by full path, so PATH does not decide which programs the script runs.
    for (const char* command : {"/bin/kill -0", "/bin/sleep 1", "/bin/rm -rf", "/bin/mv "})
        EXPECT_NE(script.find(command), std::string::npos) << command;
    EXPECT_EQ(script.find("\nsleep 2"), std::string::npos);
}

TEST_F(SwapScript, FailedMoveRollsBack)
{
    fs::remove_all(root() / "stage/Zelvar.app");  // the step that installs the new bundle fails
    // A rolled-back swap must still report failure through its exit status, and the old app is not
    // opened again.
    EXPECT_NE(run(), 0);
    EXPECT_EQ(read(apps / "Zelvar.app/Contents/MacOS/Zelvar"), "old");
    EXPECT_FALSE(fs::exists(root() / "opened"));
}

TEST_F(SwapScript, StillRunningMovesNothing)
{
    // The awaited process is this test itself, which cannot end while the script runs, so the wait
    // has to run out.
    plan.wait_pid = static_cast<long long>(QCoreApplication::applicationPid() ? QCoreApplication::applicationPid() : 0);
    if (plan.wait_pid == 0) plan.wait_pid = ::getpid();
    plan.wait_seconds = 1;
    EXPECT_NE(run(), 0);
    EXPECT_EQ(read(apps / "Zelvar.app/Contents/MacOS/Zelvar"), "old");
    EXPECT_EQ(read(root() / "stage/Zelvar.app/Contents/MacOS/Zelvar"), "new");
    // Together with the two checks above, this shows that the wait comes before the first move: no
    // backup was begun.
    EXPECT_FALSE(fs::exists(apps / "Zelvar.backup.app"));
}

TEST(Authenticode, CommandLineAndEnvironment)
{
    // The semicolon would end a statement if the file name ever became part of the PowerShell
    // text.
    const CheckCommand c = upgrade_agent::authenticode_command("C:\\Users\\x\\stage\\ZELVAR.exe; rm", "C:\\Windows");
    EXPECT_EQ(c.program, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
    // The command prints "Status|Thumbprint", the form that authenticode_output_passes takes
    // apart, so the two must change together.
    const std::vector<std::string> expected = {
        "-NoProfile", "-NonInteractive", "-Command",
        "$s=Get-AuthenticodeSignature -LiteralPath $env:ZELVAR_AUTHENTICODE_FILE;"
        "Write-Output ($s.Status.ToString() + '|' + $s.SignerCertificate.Thumbprint)"};
    EXPECT_EQ(c.arguments, expected);  // the path is never an argument, never script text
    ASSERT_EQ(c.extra_environment.size(), 1u);
    EXPECT_EQ(c.extra_environment[0].first, "ZELVAR_AUTHENTICODE_FILE");
    EXPECT_EQ(c.extra_environment[0].second, "C:\\Users\\x\\stage\\ZELVAR.exe; rm");
}

TEST(Authenticode, OutputRules)
{
    const std::string thumb = "AB12CD34";
    struct Case {
        const char* label;
        int exit_code;
        const char* output;
        bool passes;
    };
    // A pass needs exit status 0, the status "Valid" in exactly that case, and the expected
    // thumbprint. Only the thumbprint is compared loosely: "ab 12 cd 34" loses its blanks and
    // matches AB12CD34. A file without a signature prints nothing after the separator.
    const Case cases[] = {
        {"valid, lower case with blanks", 0, "Valid|ab 12 cd 34\r\n", true},
        {"surrounding white space", 0, "  Valid|AB12CD34  \n", true},
        {"status in another case", 0, "valid|AB12CD34", false},
        {"no separator", 0, "Valid", false},
        {"exit status 1", 1, "Valid|AB12CD34", false},
        {"other thumbprint", 0, "Valid|FFFF", false},
        {"not signed", 0, "NotSigned|", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(upgrade_agent::authenticode_output_passes(c.exit_code, c.output, thumb), c.passes);
    }
}

TEST(CheckPrograms, RunAgainstStubs)
{
    QTemporaryDir temp;
    const fs::path root = temp.path().toStdString();
    // A stand-in for PowerShell that answers from the environment variable it is handed.
    write_script(root / "ps", "#!/bin/sh\nprintf 'Valid|%s\\n' \"$(cat \"$ZELVAR_AUTHENTICODE_FILE\")\"\n");
    // The stub prints this content as the thumbprint, giving "Valid|ab cd", which matches ABCD but
    // not ABCE.
    std::ofstream(root / "ZELVAR.exe") << "ab cd";
    CheckCommand c = upgrade_agent::authenticode_command(root / "ZELVAR.exe", "C:\\Windows");
    // Only the program is replaced. The stub ignores the PowerShell arguments, so a pass shows
    // that the extra environment really reached the child process.
    c.program = (root / "ps").string();
    EXPECT_NO_THROW(upgrade_agent::verify_authenticode_with(c, "ABCD"));
    try {
        upgrade_agent::verify_authenticode_with(c, "ABCE");
        ADD_FAILURE();
    } catch (const errors::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "Chữ ký số Authenticode của ZELVAR.exe không hợp lệ.");
    }

    // codesign: the designated requirement names the team; exit status decides.
    const CheckCommand sign = upgrade_agent::codesign_command("/A/Zelvar.app", "TEAM123456");
    const std::vector<std::string> expected = {
        "--verify", "--deep", "--strict", "-R=anchor apple generic and certificate leaf[subject.OU] = \"TEAM123456\"",
        "/A/Zelvar.app"};
    EXPECT_EQ(sign.program, "/usr/bin/codesign");
    EXPECT_EQ(sign.arguments, expected);
    write_script(root / "ok", "#!/bin/sh\nexit 0\n");
    write_script(root / "bad", "#!/bin/sh\nexit 1\n");
    CheckCommand stub{(root / "ok").string(), {}, {}};
    EXPECT_NO_THROW(upgrade_agent::verify_macos_signature_with(stub, "TEAM123456"));
    // The stub still exits with 0 here, so the refusal comes from the empty team alone.
    EXPECT_THROW(upgrade_agent::verify_macos_signature_with(stub, ""), errors::ValueError);  // no team: proves nothing
    stub.program = (root / "bad").string();
    EXPECT_THROW(upgrade_agent::verify_macos_signature_with(stub, "TEAM123456"), errors::ValueError);

    // With exec the shell becomes the sleep itself, so ending the child leaves no separate sleep
    // behind.
    write_script(root / "slow", "#!/bin/sh\nexec sleep 10\n");
    EXPECT_THROW(upgrade_agent::run_check({(root / "slow").string(), {}, {}}, 1), upgrade_agent::CheckTimeout);
    // A program that cannot be started raises a different type from one that runs too long, so
    // callers can tell them apart.
    EXPECT_THROW(upgrade_agent::run_check({(root / "missing").string(), {}, {}}, 1), std::system_error);
}

TEST(WindowsUpdater, PlanAndEnvironment)
{
    QTemporaryDir temp;
    const fs::path root = temp.path().toStdString();
    const fs::path install = root / "Zelvar";
    fs::create_directories(install);
    // The install folder holds no updater yet, and planning fails instead of returning a plan
    // without one.
    EXPECT_THROW(upgrade_agent::plan_windows_update(install / "ZELVAR.exe", root / "updates", root / "stage", "2.5.3", 42),
                 errors::KeyError);
    // An updater under a compatible name is accepted, but its copy in the updates folder is always
    // called ZELVARUpdater.exe.
    std::ofstream(install / "TarnovUpdater.exe") << "u";
    const auto plan = upgrade_agent::plan_windows_update(install / "ZELVAR.exe", root / "updates",
                                                         root / "stage-2.6.0", "2.5.3", 42);
    EXPECT_EQ(plan.found_updater, install / "TarnovUpdater.exe");
    EXPECT_EQ(plan.updater_copy, root / "updates" / "ZELVARUpdater.exe");
    // The install folder is the one holding the executable, and the backup is its sibling with
    // ".backup" added. The updates folder does not exist at this point, so planning does not
    // depend on it.
    const std::vector<std::string> expected = {"--parent-pid", "42",
                                               "--staging", (root / "stage-2.6.0").string(),
                                               "--install-dir", install.string(),
                                               "--backup-dir", (root / "Zelvar.backup").string(),
                                               "--log-path", (root / "updates" / "updater.log").string(),
                                               "--status-path", (root / "updates" / "updater-status.json").string()};
    EXPECT_EQ(plan.arguments, expected);
    EXPECT_EQ(plan.status_json, "{\"status\": \"pending\", \"staging\": \"" + (root / "stage-2.6.0").string() +
                                    "\", \"current_version\": \"2.5.3\"}");

    // The launcher's state variable is dropped, the other variables keep their order, and the
    // reset marker is added at the end.
    const auto env = upgrade_agent::updater_environment(
        {{"PATH", "/bin"}, {"ZELVAR_LAUNCHER_STATE", "x"}, {"HOME", "/h"}});
    const std::vector<std::pair<std::string, std::string>> want = {
        {"PATH", "/bin"}, {"HOME", "/h"}, {"ZELVAR_LAUNCHER_RESET_ENVIRONMENT", "1"}};
    EXPECT_EQ(env, want);
}

// Whoever could write into the update folder may have left a link or a FIFO at the name of
// a file the installer start writes: the file must still be a new one of ours, nothing
// outside may change, and nothing may wait on the FIFO.
TEST(LaunchInstaller, WritesItsFilesOnlyIntoFilesOfItsOwn)
{
    QTemporaryDir temp;
    const fs::path root = temp.path().toStdString();
    const fs::path install = root / "Zelvar";
    const fs::path updates = root / "updates";
    const fs::path outside = root / "outside.txt";
    fs::create_directories(install);
    std::ofstream(install / "TarnovUpdater.exe") << "updater bytes";
    // Sets the mode explicitly so that the umask cannot change it; the copy is expected to have
    // the same 0755.
    fs::permissions(install / "TarnovUpdater.exe", fs::perms(0755), fs::perm_options::replace);
    const auto windows =
        upgrade_agent::plan_windows_update(install / "ZELVAR.exe", updates, root / "stage-2.6.0", "2.5.3", 42);
    upgrade_agent::MacSwapPlan mac;
    mac.running_bundle = "/Applications/Zelvar.app";
    mac.new_bundle = root / "stage-2.6.0/Zelvar.app";
    mac.backup_bundle = "/Applications/Zelvar.backup.app";
    mac.wait_pid = 42;
    // Uses lstat so that a link is not followed to its target; a missing entry gives 0.
    const auto mode = [](const fs::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    struct Written {
        const char* name;
        std::string content;  // empty: the file is removed
        unsigned mode;
    };
    // The status file and the script are for the owner only. The log is not written at this stage,
    // but an entry left at its name must be gone afterwards.
    const Written files[] = {
        {"ZELVARUpdater.exe", "updater bytes", 0755},
        {"updater-status.json", windows.status_json, 0600},
        {"apply-macos-update.sh", upgrade_agent::macos_swap_script(mac), 0700},
        {"updater.log", "", 0},
    };
    // Two kinds of entry at four names make eight rounds, each starting from an emptied updates
    // folder.
    for (const bool fifo : {false, true}) {
        for (const auto& f : files) {
            SCOPED_TRACE(std::string(fifo ? "a FIFO at " : "a link to a file outside at ") + f.name);
            fs::remove_all(updates);
            fs::create_directories(updates);
            std::ofstream(outside) << "outside";
            fs::permissions(outside, fs::perms(0644), fs::perm_options::replace);
            if (fifo) {
                // Opening a FIFO normally blocks until the other end is opened, so a writer that
                // opened the existing name would hang here.
                ASSERT_EQ(::mkfifo((updates / f.name).c_str(), 0666), 0);
            } else {
                fs::create_symlink(outside, updates / f.name);
            }
            upgrade_agent::write_windows_updater_files(windows);
            EXPECT_EQ(upgrade_agent::write_macos_swap_script(updates, mac), updates / "apply-macos-update.sh");
            EXPECT_EQ(read(outside), "outside");
            EXPECT_EQ(mode(outside), 0644u);
            if (f.content.empty()) {
                // symlink_status looks at the entry itself, so even a link whose target is gone
                // would be noticed.
                EXPECT_FALSE(fs::exists(fs::symlink_status(updates / f.name)));
                continue;
            }
            struct stat st {};
            ASSERT_EQ(::lstat((updates / f.name).c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, ::geteuid());
            EXPECT_EQ(st.st_mode & 07777, f.mode);
            EXPECT_EQ(read(updates / f.name), f.content);
        }
    }
}

}  // namespace

namespace {

// The test binary lies in no ".app" folder and has no updater beside it: both ways fail
// before writing their script or status file.
TEST(LaunchInstaller, FailsCleanlyOutsideAnInstallation)
{
    QTemporaryDir temp;
    const fs::path root = temp.path().toStdString();
    // The staged bundle is present, so the macOS failure can only come from the running program's
    // side.
    fs::create_directories(root / "stage/Zelvar.app");
    const auto make = [&](const char* platform) {
        return upgrade_agent::UpgradeAgent(web_link::WebLink("https://zelvar.vn"),
                                           seal_box::SignatureVerifier(std::string(44 - 1, 'A') + "="),
                                           seal_box::SecureStateStore(root / "security", "m"), "2.5.3", "zelvar",
                                           platform, "x64", "stable", root / "updates");
    };
    try {
        make("macos").launch_installer(root / "stage");
        ADD_FAILURE();
    } catch (const errors::RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Không xác định được Zelvar.app đang chạy.");
    }
    EXPECT_FALSE(fs::exists(root / "updates/apply-macos-update.sh"));
    try {
        // "linux" takes the updater route, as the missing ZELVARUpdater.exe in the error shows.
        make("linux").launch_installer(root / "stage");
        ADD_FAILURE();
    } catch (const errors::KeyError& e) {
        EXPECT_EQ(std::string(e.what()), "Thiếu ZELVARUpdater.exe hoặc updater tương thích trong bản cài đặt.");
    }
    EXPECT_FALSE(fs::exists(root / "updates/updater-status.json"));
    // The updates folder is created even though the launch fails; only the files inside it are
    // held back.
    EXPECT_TRUE(fs::is_directory(root / "updates"));
}

}  // namespace
