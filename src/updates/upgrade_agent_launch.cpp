// UpgradeAgent: code-signature checks and the start of the platform installer.
#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "base/file_safety.h"
#include "base/path_text.h"
#include "base/regular_file.h"
#include "shared/text_case.h"
#include "updates/upgrade_agent.h"

#ifndef _WIN32
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
// POSIX leaves it to the program to declare this variable; _launch_macos_installer passes it on so
// that the swap script runs with this process's environment.
extern char** environ;
#endif
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif
#ifdef _WIN32
#include <windows.h>
#endif

namespace upgrade_agent {

namespace fs = std::filesystem;

namespace {

// Used twice for one check: run_check allows this long for the program to start, and the verify
// functions pass it as the limit for the run itself.
constexpr int CHECK_TIMEOUT_SECONDS = 20;

// Writes a new file of ours at `name` in the update folder (never through a link or into a
// file left there, never blocked by a FIFO: see file_safety), with `mode`.
void write_private_file(const file_safety::PrivateFolder& folder, const std::string& name, const std::string& content,
                        unsigned mode = file_safety::PRIVATE_FILE_MODE)
{
    // Serves the error messages; the file itself is reached through the folder and the bare name.
    const std::string shown = folder.path_of(name);
    regular_file::Descriptor out = folder.create_file(name);
    if (out.get() < 0) file_safety::throw_system_failure("Không ghi được", shown, errno);
    file_safety::write_all(out.get(), content.data(), content.size(), "Không ghi được", shown);
    // The mode is set on the open descriptor, so the umask has no say and the name is not looked
    // up again. The swap script takes this path with 0700.
    if (mode != file_safety::PRIVATE_FILE_MODE && ::fchmod(out.get(), mode) != 0)
        file_safety::throw_system_failure("Không đặt được quyền của", shown, errno);
    // Closing can be the first call to report a failed write, so its result counts like that of
    // the write.
    if (out.close() != 0) file_safety::throw_system_failure("Không ghi được", shown, errno);
}

// Copies the updater program into the update folder as a new file of ours: its bytes, its
// permission bits and its time stamps.
void copy_updater(const fs::path& source, const file_safety::PrivateFolder& folder, const std::string& name)
{
    const std::string from = path_text::utf8(source);
    const std::string shown = folder.path_of(name);
    regular_file::Descriptor in;
    try {
        in = regular_file::open_for_reading(from);
    } catch (const std::system_error& e) {
        // Turned into the same kind of failure as the other steps here, with the cause's own error
        // number.
        file_safety::throw_system_failure("Không đọc được", from, e.code().value());
    } catch (const regular_file::NotRegularFile&) {
        // This exception is not a system error and brings no number, so EINVAL stands in for the
        // cause.
        file_safety::throw_system_failure("Không đọc được", from, EINVAL);
    }
    // Taken from the open descriptor, so the mode and the times belong to the very file whose
    // bytes are copied.
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) file_safety::throw_system_failure("Không đọc được", from, errno);
    regular_file::Descriptor out = folder.create_file(name);
    if (out.get() < 0) file_safety::throw_system_failure("Không ghi được", shown, errno);
    std::vector<char> block(1 << 16);
    for (;;) {
        const ssize_t n = ::read(in.get(), block.data(), block.size());
        // A signal that interrupts the read is no failure; the same block is asked for again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) file_safety::throw_system_failure("Không đọc được", from, errno);
        if (n == 0) break;
        // The last block is usually short, so the count that was read is written and not the size
        // of the buffer.
        file_safety::write_all(out.get(), block.data(), static_cast<std::size_t>(n), "Không ghi được", shown);
    }
    // The mask keeps the nine permission bits and drops set-user-ID, set-group-ID and sticky:
    // 04755 becomes 0755.
    if (::fchmod(out.get(), st.st_mode & 0777) != 0)
        file_safety::throw_system_failure("Không đặt được quyền của", shown, errno);
#ifdef __APPLE__
    // futimens expects the access time first and the modification time second; the two branches
    // differ just in the field names of the platform.
    const struct timespec times[2] = {st.st_atimespec, st.st_mtimespec};
#else
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
#endif
    // Must follow the last write, which would otherwise move the modification time to now.
    if (::futimens(out.get(), times) != 0) file_safety::throw_system_failure("Không ghi được", shown, errno);
    if (out.close() != 0) file_safety::throw_system_failure("Không ghi được", shown, errno);
}

// Widened to one type for both platforms; the swap script waits on this number and the Windows
// updater receives it as --parent-pid.
long long own_pid()
{
#ifdef _WIN32
    return static_cast<long long>(GetCurrentProcessId());
#else
    return static_cast<long long>(::getpid());
#endif
}

}  // namespace

// ---- Check programs --------------------------------------------------------------------------

CheckResult run_check(const CheckCommand& command, int timeout_seconds)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The additions go on top of the inherited environment, and insert replaces an inherited value
    // of the same name.
    for (const auto& [name, value] : command.extra_environment)
        environment.insert(QString::fromStdString(name), QString::fromStdString(value));
    process.setProcessEnvironment(environment);
    QStringList arguments;
    for (const auto& a : command.arguments) arguments << QString::fromStdString(a);
#ifdef _WIN32
    // The check programs are console programs; without these flags a console window could flash up
    // over the application.
    process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* args) {
        args->startupInfo->dwFlags |= STARTF_USESHOWWINDOW;
        args->flags |= CREATE_NO_WINDOW;
    });
#endif
    process.start(QString::fromStdString(command.program), arguments, QIODevice::ReadOnly);
    // Starting has a limit of its own, separate from timeout_seconds. With both at 20 s, a slow
    // start followed by a hung run can hold the caller for about 40 s before the kill.
    if (!process.waitForStarted(CHECK_TIMEOUT_SECONDS * 1000))
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                "cannot start " + command.program);
    if (!process.waitForFinished(timeout_seconds * 1000)) {
        process.kill();
        // Gives the killed child up to 5 s to be collected before the QProcess object is
        // destroyed.
        process.waitForFinished(5000);
        throw CheckTimeout(command.program + " ran longer than " + std::to_string(timeout_seconds) + " s");
    }
    CheckResult result;
    // A crashed program has no usable exit code. The -1 keeps it from looking like 0, which is
    // what both signature checks take as success.
    result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = QString::fromUtf8(process.readAllStandardOutput()).toStdString();
    return result;
}

// Builds the command without running it. The team id is placed inside a quoted string of the
// requirement, so a quote in it would change the requirement's meaning;
// verify_macos_signature_with tests the id before it starts the command.
CheckCommand codesign_command(const fs::path& bundle, std::string_view team_id)
{
    CheckCommand c;
    c.program = "/usr/bin/codesign";
    // The designated requirement ties the signature to our developer team: a bare
    // --verify accepts a bundle signed by anyone, even ad hoc.
    c.arguments = {"--verify", "--deep", "--strict",
                   "-R=anchor apple generic and certificate leaf[subject.OU] = \"" + std::string(team_id) + "\"",
                   path_text::utf8(bundle)};
    return c;
}

// The id is tested first, and the || skips the run when it is empty or holds anything but letters
// and digits: "AB12" goes on, "AB 12" is refused at once. A nonzero exit code gives the
// ValueError, while a failed start or a timeout leaves as run_check's own exception.
void verify_macos_signature_with(const CheckCommand& command, std::string_view team_id)
{
    const bool team_ok = !team_id.empty() && std::all_of(team_id.begin(), team_id.end(), [](unsigned char c) {
        return std::isalnum(c);
    });
    if (!team_ok || run_check(command, CHECK_TIMEOUT_SECONDS).exit_code != 0)
        throw errors::ValueError("Chữ ký macOS của Zelvar.app không hợp lệ.");
}

void verify_macos_signature(const fs::path& bundle)
{
    verify_macos_signature_with(codesign_command(bundle, ZELVAR_MACOS_TEAM_ID), ZELVAR_MACOS_TEAM_ID);
}

// The script prints one line, status and thumbprint joined by '|', which
// authenticode_output_passes takes apart. The two formats must change together.
CheckCommand authenticode_command(const fs::path& executable, std::string_view system_root)
{
    CheckCommand c;
    // By absolute path under the system folder: a "powershell.exe" found on the search
    // path (the staging folder or the working folder included) is never started.
    const std::string root = system_root.empty() ? std::string("C:\\Windows") : std::string(system_root);
    c.program = root + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
    // With -Command, PowerShell joins trailing arguments into the script text, so the path
    // goes through the child's environment and is never parsed as code.
    c.arguments = {"-NoProfile", "-NonInteractive", "-Command",
                   "$s=Get-AuthenticodeSignature -LiteralPath $env:" + std::string(AUTHENTICODE_PATH_VARIABLE) +
                       ";Write-Output ($s.Status.ToString() + '|' + $s.SignerCertificate.Thumbprint)"};
    // The script reads the variable by this same constant, so the name set here and the name
    // looked up there cannot drift apart.
    c.extra_environment = {{std::string(AUTHENTICODE_PATH_VARIABLE), path_text::utf8(executable)}};
    return c;
}

// Accepts just the status "Valid" with the expected certificate. The printed thumbprint is
// stripped of whitespace and upper-cased, so "Valid|ab 12" matches "AB12". The expected one is
// compared as given and must already be in upper case without spaces.
bool authenticode_output_passes(int exit_code, std::string_view output, std::string_view expected_thumbprint)
{
    if (exit_code != 0) return false;
    const std::string line = text_case::strip(output);
    const auto bar = line.find('|');
    // Without a bar, find gives npos and the whole line becomes the status; the thumbprint then
    // stays empty and the test below fails.
    const std::string status = line.substr(0, bar);
    std::string thumb = bar == std::string::npos ? std::string() : line.substr(bar + 1);
    thumb.erase(std::remove_if(thumb.begin(), thumb.end(), [](unsigned char c) { return std::isspace(c); }), thumb.end());
    thumb = text_case::ascii_upper(thumb);
    // The test for an empty thumbprint matters when the expected one is empty too: "Valid|" would
    // otherwise compare equal and pass.
    return status == "Valid" && !thumb.empty() && thumb == expected_thumbprint;
}

void verify_authenticode_with(const CheckCommand& command, std::string_view expected_thumbprint)
{
    const CheckResult r = run_check(command, CHECK_TIMEOUT_SECONDS);
    if (!authenticode_output_passes(r.exit_code, r.output, expected_thumbprint))
        throw errors::ValueError("Chữ ký số Authenticode của ZELVAR.exe không hợp lệ.");
}

// getenv gives null for an unset variable; it becomes an empty string, for which
// authenticode_command falls back to C:\Windows.
void verify_authenticode(const fs::path& executable, std::string_view expected_thumbprint)
{
    const char* root = std::getenv("SystemRoot");
    verify_authenticode_with(authenticode_command(executable, root ? root : ""), expected_thumbprint);
}

// ---- Installer ---------------------------------------------------------------------------------

std::string shell_quote(std::string_view text)
{
    // Unquoted, an empty text would vanish from the command line and shift the arguments after it.
    if (text.empty()) return "''";
    const bool safe = std::all_of(text.begin(), text.end(), [](unsigned char c) {
        // isalnum depends on the locale above 0x7F, so those bytes are ruled out first; a path
        // with accented letters is therefore quoted.
        return (c < 0x80 && std::isalnum(c)) || std::string_view("@%+=:,./-_").find(static_cast<char>(c)) != std::string_view::npos;
    });
    if (safe) return std::string(text);
    std::string out = "'";
    for (const char c : text) {
        // Nothing can be escaped inside single quotes, so the quoting is closed, a double-quoted
        // apostrophe added and the quoting opened again: it's becomes 'it'"'"'s'.
        if (c == '\'') out += "'\"'\"'";
        else out += c;
    }
    out += '\'';
    return out;
}

fs::path running_executable()
{
    // Qt knows the path only once an application object exists; without one the platform is asked
    // below. In both cases canonical resolves links and throws if the path does not exist.
    if (QCoreApplication::instance())
        return fs::canonical(path_text::from_utf8(QCoreApplication::applicationFilePath().toStdString()));
#if defined(__APPLE__)
    char buffer[4096];
    uint32_t size = sizeof buffer;
    // A nonzero result means the path did not fit the buffer; it then ends in the exception below
    // and not in a cut-off path.
    if (_NSGetExecutablePath(buffer, &size) == 0) return fs::canonical(buffer);
    throw std::runtime_error("executable path unknown");
#elif defined(_WIN32)
    wchar_t buffer[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
    return fs::canonical(fs::path(std::wstring(buffer, n)));
#else
    return fs::canonical("/proc/self/exe");
#endif
}

// Looks at the disk but changes nothing there, so a failure here leaves the installed bundle
// untouched.
MacSwapPlan plan_macos_swap(const fs::path& executable, const fs::path& staging)
{
    MacSwapPlan plan;
    std::optional<fs::path> running;
    // Walks up from the program's folder to the nearest bundle. From
    // Zelvar.app/Contents/MacOS/Zelvar it tries MacOS, then Contents, then stops at Zelvar.app.
    for (fs::path at = executable.parent_path(); !at.empty(); at = at.parent_path()) {
        const std::string name = path_text::utf8(at.filename());
        // More than four characters means that something stands before ".app", so the backup name
        // below never starts from an empty stem.
        if (name.size() > 4 && name.ends_with(".app")) {
            running = at;
            break;
        }
        // The parent of the root folder is the root itself, so the path never becomes empty there;
        // without this test the loop would not end.
        if (at == at.parent_path()) break;
    }
    if (!running) throw errors::RuntimeError("Không xác định được Zelvar.app đang chạy.");
    std::optional<fs::path> fresh;
    // The order of the list decides when the staging folder holds several of these bundles. The
    // error_code form makes a missing entry count as false and not throw.
    for (const auto name : MACOS_APP_BUNDLES) {
        std::error_code ec;
        if (fs::is_directory(staging / name, ec)) {
            fresh = staging / name;
            break;
        }
    }
    if (!fresh) throw errors::RuntimeError("Không tìm thấy Zelvar.app hoặc bundle tương thích trong gói cập nhật.");
    const std::string stem = path_text::utf8(running->filename());
    plan.running_bundle = *running;
    plan.new_bundle = *fresh;
    // The backup lies next to the running bundle, so moving it there and back is a rename within
    // one folder. "Zelvar.app" loses its last 4 of 10 characters and becomes "Zelvar.backup.app".
    plan.backup_bundle = running->parent_path() / path_text::from_utf8(stem.substr(0, stem.size() - 4) + ".backup.app");
    plan.wait_pid = own_pid();
    return plan;
}

// The script ends with 3 when the application is still running at the limit, 1 when the old backup
// or the running bundle could not be moved away, and 2 when the new bundle could not be put in
// place and the backup was moved back. Paths go in through shell_quote, since they may hold spaces
// or quotes.
std::string macos_swap_script(const MacSwapPlan& plan)
{
    const std::string running = shell_quote(path_text::utf8(plan.running_bundle));
    const std::string fresh = shell_quote(path_text::utf8(plan.new_bundle));
    const std::string backup = shell_quote(path_text::utf8(plan.backup_bundle));
    std::string s;
    s += "#!/bin/sh\n";
    s += "# Swaps the application bundle for the staged one once the running copy has ended.\n";
    s += "pid=" + std::to_string(plan.wait_pid) + "\n";
    s += "waited=0\n";
    // Signal 0 is not delivered; kill merely reports whether the process can still be signalled.
    s += "while /bin/kill -0 \"$pid\" 2>/dev/null; do\n";
    // Still running at the limit (a refused quit): move nothing; the next update runs again.
    s += "  if [ \"$waited\" -ge " + std::to_string(plan.wait_seconds) + " ]; then exit 3; fi\n";
    // One second a turn makes waited a count of seconds. With a limit of 3, the script sleeps
    // three times and gives up at the fourth test.
    s += "  /bin/sleep 1\n";
    s += "  waited=$((waited + 1))\n";
    s += "done\n";
    // An older backup has to go first: mv onto an existing folder would put the bundle inside it
    // instead of renaming it.
    s += "/bin/rm -rf " + backup + " || exit 1\n";
    s += "/bin/mv " + running + " " + backup + " || exit 1\n";
    s += "if ! /bin/mv " + fresh + " " + running + "; then\n";
    // A failed move, for instance between volumes, can leave part of the new bundle behind. Left
    // there, it would make the next mv put the backup inside it.
    s += "  /bin/rm -rf " + running + "\n";
    s += "  /bin/mv " + backup + " " + running + "\n";
    s += "  exit 2\n";
    s += "fi\n";
    // Reached only after a completed swap. The backup stays on disk until the next swap removes
    // it.
    s += shell_quote(plan.open_command) + " " + running + "\n";
    return s;
}

std::vector<std::pair<std::string, std::string>> updater_environment(
    const std::vector<std::pair<std::string, std::string>>& environment)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, value] : environment)
        if (!name.starts_with(LAUNCHER_RUNTIME_PREFIX)) out.emplace_back(name, value);
    // Added after the filter, so it stays even if its own name has the filtered prefix. Being
    // last, it also wins over an inherited entry of the same name when launch_installer inserts
    // the pairs in order.
    out.emplace_back(std::string(LAUNCHER_RESET_VARIABLE), "1");
    return out;
}

// Works out paths, arguments and the status text but writes nothing; write_windows_updater_files
// does that, and launch_installer then starts the copy.
WindowsUpdaterPlan plan_windows_update(const fs::path& executable, const fs::path& update_root, const fs::path& staging,
                                       std::string_view current_version, long long pid)
{
    const fs::path install = executable.parent_path();
    WindowsUpdaterPlan plan;
    // The first name in the list that exists in the install folder wins.
    for (const auto name : WINDOWS_UPDATER_EXECUTABLES) {
        std::error_code ec;
        if (fs::is_regular_file(install / name, ec)) {
            plan.found_updater = install / name;
            break;
        }
    }
    if (plan.found_updater.empty())
        throw errors::KeyError("Thiếu ZELVARUpdater.exe hoặc updater tương thích trong bản cài đặt.");
    // The copy has this one name whichever compatible updater was found.
    plan.updater_copy = update_root / "ZELVARUpdater.exe";
    plan.working_folder = update_root;
    plan.status_file = update_root / "updater-status.json";
    plan.log_file = update_root / "updater.log";
    // A sibling of the install folder: for C:\Apps\Zelvar it is C:\Apps\Zelvar.backup.
    const fs::path backup = install.parent_path() / path_text::from_utf8(path_text::utf8(install.filename()) + ".backup");
    // Options and values are separate entries, so paths with spaces need no quoting here.
    plan.arguments = {"--parent-pid",  std::to_string(pid),     "--staging",    path_text::utf8(staging),
                      "--install-dir", path_text::utf8(install), "--backup-dir", path_text::utf8(backup),
                      "--log-path", path_text::utf8(plan.log_file), "--status-path", path_text::utf8(plan.status_file)};
    Json status = Json::object();
    status["status"] = "pending";
    status["staging"] = path_text::utf8(staging);
    status["current_version"] = std::string(current_version);
    plan.status_json = _default_json_text(status);
    return plan;
}

// The folder takes bare names, so the copy, log and status paths of the plan must lie directly in
// working_folder. A failure at one step throws and skips the later ones, and launch_installer then
// starts nothing.
void write_windows_updater_files(const WindowsUpdaterPlan& plan)
{
    // Private and held open: the updater copy and its status file are written into this
    // folder only, never through what someone left at their names.
    const file_safety::PrivateFolder folder =
        file_safety::PrivateFolder::make_owned(path_text::utf8(plan.working_folder));
    copy_updater(plan.found_updater, folder, path_text::utf8(plan.updater_copy.filename()));
    folder.remove(path_text::utf8(plan.log_file.filename()));
    write_private_file(folder, path_text::utf8(plan.status_file.filename()), plan.status_json);
}

// The mode 0700 lets the owner alone read, change or run the script. A script of that name from an
// earlier update is replaced by a new file.
fs::path write_macos_swap_script(const fs::path& update_root, const MacSwapPlan& plan)
{
    const file_safety::PrivateFolder folder = file_safety::PrivateFolder::make_owned(path_text::utf8(update_root));
    write_private_file(folder, std::string(MACOS_SWAP_SCRIPT_NAME), macos_swap_script(plan), 0700);
    return update_root / MACOS_SWAP_SCRIPT_NAME;
}

// Returns once the installer has been started, without waiting for its result. The macOS script
// moves nothing while this process lives, so the caller has to end the application soon
// afterwards.
void UpgradeAgent::launch_installer(const fs::path& staging) const
{
    file_safety::PrivateFolder::make_owned(path_text::utf8(update_root));
    if (platform_name == "macos") {
        _launch_macos_installer(staging);
        return;
    }
    const WindowsUpdaterPlan plan = plan_windows_update(running_executable(), update_root, staging, current_version, own_pid());
    write_windows_updater_files(plan);

    std::vector<std::pair<std::string, std::string>> current;
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    for (const QString& key : system.keys()) current.emplace_back(key.toStdString(), system.value(key).toStdString());
    // Starts empty and not as a copy of the system environment; otherwise the variables that
    // updater_environment left out would still reach the updater.
    QProcessEnvironment environment;
    for (const auto& [name, value] : updater_environment(current))
        environment.insert(QString::fromStdString(name), QString::fromStdString(value));
    QProcess process;
    process.setProgram(QString::fromStdString(path_text::utf8(plan.updater_copy)));
    QStringList arguments;
    for (const auto& a : plan.arguments) arguments << QString::fromStdString(a);
    process.setArguments(arguments);
    process.setWorkingDirectory(QString::fromStdString(path_text::utf8(plan.working_folder)));
    process.setProcessEnvironment(environment);
#ifdef _WIN32
    process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* args) {
        // The updater gets no console of ours and a process group of its own, so a Ctrl+C meant
        // for this program does not reach it. Without inherited handles it does not keep our open
        // files in use.
        args->flags |= DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
        args->inheritHandles = FALSE;
    });
#endif
    // A detached child is not tied to the QProcess object and goes on after this process ends.
    if (!process.startDetached())
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                "cannot start " + path_text::utf8(plan.updater_copy));
}

// The plan is made before the script is written, so a bundle that cannot be found leaves no new
// script behind.
void UpgradeAgent::_launch_macos_installer(const fs::path& staging) const
{
    const MacSwapPlan plan = plan_macos_swap(running_executable(), staging);
    const fs::path script = write_macos_swap_script(update_root, plan);
#ifndef _WIN32
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    short flags = 0;
#ifdef POSIX_SPAWN_SETSID
    // A session of its own keeps the script from being ended along with the application's session
    // or terminal.
    flags |= POSIX_SPAWN_SETSID;
#endif
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
    // Where this flag exists, descriptors are closed in the child unless listed, so the script
    // holds none of the application's files or sockets. The loop below therefore has to name
    // standard input, output and error.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    posix_spawnattr_setflags(&attributes, flags);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addinherit_np(&actions, fd);
#endif
    // argv wants pointers to writable characters, so both texts live in local strings that last
    // until the spawn call has returned.
    std::string shell = "/bin/sh";
    std::string path = path_text::utf8(script);
    char* argv[] = {shell.data(), path.data(), nullptr};
    pid_t child = 0;
    // The error comes back as the result and not through errno. The child is not waited for, since
    // the script itself waits for this process to end.
    const int rc = posix_spawn(&child, "/bin/sh", &actions, &attributes, argv, environ);
    // Released before the result is tested, so the throw below leaks neither object.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start /bin/sh");
#else
    throw std::runtime_error("the macOS installer runs on macOS only");
#endif
}

}  // namespace upgrade_agent
