#pragma once
// The update agent: the signed version policy check with its offline rules, the package
// download, verification and staging, and the start of the platform installer.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "updates/seal_box.h"
#include "updates/web_link.h"

namespace upgrade_agent {

using Json = nlohmann::ordered_json;

// A version text that the release-version rules cannot read.
class InvalidVersion : public errors::ValueError {
public:
    using errors::ValueError::ValueError;
};

// A check program (codesign, PowerShell) that ran past its time limit.
class CheckTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One verified version policy.
struct UpdateManifest {
    std::string latest_version;
    std::string minimum_supported_version;
    bool mandatory = false;
    std::string download_url;
    std::string sha256;  // 64 lower-case hexadecimal digits
    std::uint64_t size = 0;  // bytes; 0: not given
    std::vector<std::string> release_notes;
    std::string published_at;
    std::string policy_expires_at;
    std::string signer_thumbprint;  // upper case, no blanks; empty: no signature check
    bool operator==(const UpdateManifest&) const = default;
};

// The outcome of one check. A failed check has force_update and no manifest.
struct UpdateDecision {
    bool allowed = false;
    bool update_available = false;
    bool force_update = false;
    std::string message;
    std::optional<UpdateManifest> manifest;
    bool offline = false;
    bool operator==(const UpdateDecision&) const = default;
};

// Progress of the download: bytes in the partial file, bytes expected (0: unknown), speed.
using ProgressCallback = std::function<void(std::uint64_t downloaded, std::uint64_t total, double bytes_per_second)>;
// Called about every web_link::TICK_INTERVAL_MS while the package transfer runs, between
// blocks, however slowly they come; it may throw to stop the transfer, and its error passes
// through as the progress function's does.
using TickCallback = std::function<void()>;
// Seconds since 1970-01-01 00:00 UTC, with fractions.
using Clock = std::function<double()>;
double system_clock_seconds();

// ---- Versions ---------------------------------------------------------------------------

// A release version: dot-separated numbers, optional pre-release (a, b, rc), post and dev
// parts. Missing trailing numbers count as zero. Texts over 128 characters are refused.
struct Version {
    std::vector<std::uint64_t> release;
    int pre_phase = 3;  // 0 a, 1 b, 2 rc, 3 none
    std::uint64_t pre_number = 0;
    std::optional<std::uint64_t> post;
    std::optional<std::uint64_t> dev;
};
// Throws InvalidVersion.
Version parse_version(std::string_view text);
// <0, 0, >0.
int compare_versions(const Version& a, const Version& b);

// ---- Tables -----------------------------------------------------------------------------

inline constexpr std::string_view MACOS_APP_BUNDLES[] = {"Zelvar.app", "ZELVAR.app", "TARNOV.app", "Tarnov.app",
                                                         "Pellarin.app"};
inline constexpr std::string_view MACOS_APP_EXECUTABLES[] = {"Zelvar", "ZELVAR", "TARNOV", "Tarnov", "Pellarin"};
inline constexpr std::string_view WINDOWS_APP_EXECUTABLES[] = {"ZELVAR.exe", "TARNOV.exe", "Tarnov.exe",
                                                               "Pellarin.exe"};
inline constexpr std::string_view WINDOWS_UPDATER_EXECUTABLES[] = {"ZELVARUpdater.exe", "TARNOVUpdater.exe",
                                                                   "TarnovUpdater.exe", "PellarinUpdater.exe"};

// Hosts from which update packages may come (lower case).
const std::vector<std::string>& OFFICIAL_UPDATE_HOSTS();

// Launcher run-time variables the updater must not inherit, and the variable that tells a
// program started through the launcher to set up its own run-time.
inline constexpr std::string_view LAUNCHER_RUNTIME_PREFIX = "ZELVAR_LAUNCHER_";
inline constexpr std::string_view LAUNCHER_RESET_VARIABLE = "ZELVAR_LAUNCHER_RESET_ENVIRONMENT";

// Largest number of seconds the macOS swap script waits for the application to end.
inline constexpr int MACOS_QUIT_WAIT_SECONDS = 60;

// ---- Module functions ---------------------------------------------------------------------

// True for exactly 64 characters of "0123456789abcdef".
bool re_full_sha256(std::string_view value);
// True for a version text that may become part of a file name: 1 to 64 characters of
// letters, digits, ".", "+", "_" and "-", not starting with "." or "-".
bool safe_version_text(std::string_view value);

// SHA-256 of a file's content, lower-case hex. File errors throw std::system_error.
std::string file_sha256(const std::filesystem::path& path);
// The same digest of an open file's content from its first byte (its offset is not used), so
// that what was hashed is what is unpacked. Read errors throw std::system_error.
std::string descriptor_sha256(int fd);

// The build setting of the largest total a package may unpack to.
std::uint64_t default_max_unpacked_bytes();

// Limits of the extraction of one package.
struct ExtractLimits {
    std::uint64_t max_total_bytes = default_max_unpacked_bytes();
    std::uint64_t max_entries = 200000;
};
// Extracts a ZIP into an existing destination folder. Refuses (errors::ValueError "Gói
// update chứa đường dẫn không an toàn.") names that are absolute, hold a drive letter, a
// backslash, a control character or a ".." part, before anything is written; creates files
// exclusively without following links; masks modes to 0755/0644; restores symbolic links
// only when they resolve inside the destination; stops past the size limits
// ("Gói update vượt quá kích thước cho phép."). An unreadable archive throws
// std::runtime_error; write failures std::system_error.
void safe_extract_zip(const std::filesystem::path& package, const std::filesystem::path& destination,
                      const ExtractLimits& limits = {});
// The same from an open archive file, read from its first byte; the descriptor stays open and
// is the caller's.
void safe_extract_zip_from(int package_fd, const std::filesystem::path& destination, const ExtractLimits& limits = {});

// A program to run with captured output, no shell.
struct CheckCommand {
    std::string program;
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> extra_environment;  // added to this process's
};
struct CheckResult {
    int exit_code = -1;
    std::string output;  // standard output
};
// Runs the command (timeout: CheckTimeout after stopping it; start failure: std::system_error).
CheckResult run_check(const CheckCommand& command, int timeout_seconds = 20);

// codesign --verify --deep --strict with the designated requirement of the team id.
CheckCommand codesign_command(const std::filesystem::path& bundle, std::string_view team_id);
// Throws errors::ValueError "Chữ ký macOS của Zelvar.app không hợp lệ." (also when no team
// id is configured: a signature of anyone proves nothing).
void verify_macos_signature(const std::filesystem::path& bundle);
void verify_macos_signature_with(const CheckCommand& command, std::string_view team_id);

// PowerShell by its absolute path under the system folder, running a fixed script that
// reads the file path from an environment variable of the child.
CheckCommand authenticode_command(const std::filesystem::path& executable, std::string_view system_root);
inline constexpr std::string_view AUTHENTICODE_PATH_VARIABLE = "ZELVAR_AUTHENTICODE_FILE";
// True when the check passed: exit 0, status exactly "Valid", thumbprint equal.
bool authenticode_output_passes(int exit_code, std::string_view output, std::string_view expected_thumbprint);
// Throws errors::ValueError "Chữ ký số Authenticode của ZELVAR.exe không hợp lệ.".
void verify_authenticode(const std::filesystem::path& executable, std::string_view expected_thumbprint);
void verify_authenticode_with(const CheckCommand& command, std::string_view expected_thumbprint);

// POSIX shell quoting: safe text unchanged, else single-quoted ('"'"' for a quote).
std::string shell_quote(std::string_view text);

// Python's default JSON text (", " and ": " separators, non-ASCII as \u escapes), the form
// of the files the agent leaves for the updater and the next start.
std::string _default_json_text(const Json& value);

// The macOS swap: what moves where, and the commands it uses.
struct MacSwapPlan {
    std::filesystem::path running_bundle;
    std::filesystem::path new_bundle;
    std::filesystem::path backup_bundle;
    long long wait_pid = 0;  // the application's process id
    int wait_seconds = MACOS_QUIT_WAIT_SECONDS;
    std::string open_command = "/usr/bin/open";
};
// Plans from the running executable and the staging folder. Throws errors::RuntimeError
// with the two messages of a missing running or new bundle.
MacSwapPlan plan_macos_swap(const std::filesystem::path& executable, const std::filesystem::path& staging);
// The script: waits (bounded) for the application to end, exits without moving anything
// when it does not, then moves the bundles with a rollback at each step.
std::string macos_swap_script(const MacSwapPlan& plan);

// Writes the swap script into the update folder (made private and held open), as a new file
// of ours of mode 0700 whatever was left at its name; returns its path. Failures throw
// errors::RuntimeError naming the file and the cause.
inline constexpr std::string_view MACOS_SWAP_SCRIPT_NAME = "apply-macos-update.sh";
std::filesystem::path write_macos_swap_script(const std::filesystem::path& update_root, const MacSwapPlan& plan);

// The Windows updater start.
struct WindowsUpdaterPlan {
    std::filesystem::path found_updater;  // in the install folder
    std::filesystem::path updater_copy;   // update folder / ZELVARUpdater.exe
    std::vector<std::string> arguments;   // after the program
    std::filesystem::path working_folder;
    std::filesystem::path status_file;
    std::filesystem::path log_file;
    std::string status_json;
};
WindowsUpdaterPlan plan_windows_update(const std::filesystem::path& executable, const std::filesystem::path& update_root,
                                       const std::filesystem::path& staging, std::string_view current_version,
                                       long long pid);
// Writes the updater's files into the update folder (plan.working_folder, made private and
// held open): the updater copy (bytes, permission bits and time stamps of the one found), no
// old log, the status file; each a new file of ours whatever was left at its name (a link is
// removed, never followed; a FIFO never blocks). Failures throw errors::RuntimeError naming
// the file and the cause.
void write_windows_updater_files(const WindowsUpdaterPlan& plan);
// This process's environment less the launcher's run-time variables, plus the reset flag.
std::vector<std::pair<std::string, std::string>> updater_environment(
    const std::vector<std::pair<std::string, std::string>>& environment);

// The running program's executable, absolute with links resolved.
std::filesystem::path running_executable();

// Time bounds of the package download.
struct DownloadTiming {
    int wait_seconds = 30;  // connecting and each wait for data
    // The slowest average rate (bytes per second) a transfer may keep: it bounds the whole
    // transfer at wait_seconds + expected bytes / rate. 16 KiB/s is a poor mobile link.
    double min_bytes_per_second = 16384;
};

class UpgradeAgent {
public:
    static constexpr std::string_view CACHE_NAME = "update-policy";

    UpgradeAgent(web_link::WebLink api, seal_box::SignatureVerifier verifier, seal_box::SecureStateStore store, std::string current_version, std::string app_id,
                 std::string platform_name, std::string arch, std::string channel,
                 std::filesystem::path update_root, Clock clock = system_clock_seconds,
                 DownloadTiming download_timing = {});

    // The update check; every failure comes back as a decision, never as an error.
    UpdateDecision check_startup() const;
    // Throws errors::ValueError (InvalidVersion among them) with a user message.
    static UpdateManifest _parse_manifest(const Json& payload);
    // Refuses (errors::ValueError) a verified policy whose "app", "platform", "arch" or
    // "channel" names another value than this agent asks for (letter case aside).
    void _check_policy_target(const Json& payload) const;
    // Throws InvalidVersion.
    UpdateDecision _decide(const UpdateManifest& manifest, bool offline) const;
    UpdateDecision _check_offline_policy() const;

    // Downloads, verifies and stages the package; returns the staging folder. Transfer
    // failures throw web_link::NetworkUnavailable; content failures errors::ValueError; an
    // update folder that is not this user's errors::RuntimeError with the message to show.
    // The update folder is kept private (mode 0700) and held open while the package is made:
    // the partial file is never written through a link, and one that is not a regular file of
    // this user with one name is removed and the download starts from byte 0. The package is
    // hashed and unpacked from one open file. A file that cannot be written or put in place
    // is reported with its name and the cause.
    std::filesystem::path download_and_stage(const UpdateManifest& manifest, const ProgressCallback& progress,
                                             const TickCallback& tick = {}) const;
    // Starts the platform installer for a staged folder and returns at once.
    void launch_installer(const std::filesystem::path& staging) const;
    void _launch_macos_installer(const std::filesystem::path& staging) const;

    const web_link::WebLink api;
    const seal_box::SignatureVerifier verifier;
    const seal_box::SecureStateStore store;
    const std::string current_version;
    const std::string app_id;
    const std::string platform_name;
    const std::string arch;
    const std::string channel;
    const std::filesystem::path update_root;
    const DownloadTiming download_timing;

private:
    Clock clock;
};

}  // namespace upgrade_agent
