#pragma once
// The start-up guard and the update windows. The guard builds the update services once per
// process on the per-user data folder, runs the start-up update check before the main window
// exists and decides, with the retry and update dialogs, whether the program may start. The
// manual check and the update status window serve the main window and the tray afterwards.
//
// Everything here runs on the GUI thread. Texts that come from the service (versions, release
// notes, messages built around them) are shown as plain text only.

#include <QByteArray>
#include <QDialog>
#include <QFontMetrics>
#include <QString>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shared/branding.h"
#include "updates/public_setup.h"
#include "updates/upgrade_agent.h"

class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace launch_gate {

using upgrade_agent::UpdateDecision;
using upgrade_agent::UpdateManifest;
using upgrade_agent::UpgradeAgent;

// The product name in window titles and texts (the package constant's value).
inline constexpr std::string_view APP_NAME = branding::BRAND_NAME;
// The styled product name at the head of the update summary and in the message box title.
inline constexpr std::string_view STYLED_APP_NAME = "ZEL•VAR";
// Subfolders of the per-user data folder.
inline constexpr std::string_view SECURITY_FOLDER = "security";
inline constexpr std::string_view UPDATES_FOLDER = "updates";

// ---- Records ---------------------------------------------------------------------------

// The start-up context handed to the main window: the one update agent of the process and
// the latest update decision (the start-up one, then that of each manual check).
struct SecurityContext {
    UpgradeAgent upgrade_agent;
    UpdateDecision update;
};

// Runs a modal window and returns its result. The default is the toolkit's exec(); tests put
// a stand-in here that inspects the window, presses its buttons or answers it directly.
using ModalRunner = std::function<int(QDialog& dialog)>;
int exec_modal(QDialog& dialog);

// ---- Machine identity --------------------------------------------------------------------

// A stable per-machine identity for the state store's key: the platform's machine id, else
// the host name, else a fixed text. Always printable ASCII. Never throws.
std::string machine_fingerprint();
// The rule over given inputs: "machine:" + id, else "host:" + host name, else
// "zelvar-machine"; bytes outside printable ASCII and "%" become "%XX". Pure.
std::string fingerprint_from(const QByteArray& machine_id, const QString& host_name);

// ---- Program settings ----------------------------------------------------------------------

// The service's public key (SERVER_PUBLIC_KEY_B64). Development and test builds only: a
// non-empty ZELVAR_TEST_SERVER_PUBLIC_KEY replaces it, so that a spawned program can be
// pointed at the loopback test service; packaged builds compile this out.
std::string default_public_key_b64();
// The system clock. Development and test builds only: ZELVAR_TEST_CLOCK (seconds since
// 1970-01-01 00:00 UTC) fixes it, for the offline-policy outcomes of a spawned program.
upgrade_agent::Clock default_clock();

// ---- Start-up guard ----------------------------------------------------------------------

// What the guard builds its services from. The defaults are the program's own settings;
// tests replace the key, the service address, the clock and the dialog runner.
struct GuardSettings {
    std::filesystem::path data_root;  // empty: data_root::user_data_root()
    std::string device_fingerprint;   // empty: machine_fingerprint()
    std::string public_key_b64 = default_public_key_b64();
    std::string base_url = public_setup::API_BASE_URL();
    int timeout_seconds = public_setup::NETWORK_TIMEOUT_SECONDS;  // per network wait
    std::string current_version = public_setup::APP_VERSION();
    std::string app_id = std::string(public_setup::APP_ID);
    std::string platform = public_setup::UPDATE_PLATFORM();
    std::string arch = public_setup::UPDATE_ARCH();
    std::string channel = std::string(public_setup::UPDATE_CHANNEL);
    upgrade_agent::Clock clock = default_clock();
    ModalRunner run_modal = exec_modal;
};

// Made once by the application entry after the one-instance check, run once, dropped.
class BootstrapGuard {
   public:
    // The program's own settings. Sends nothing, creates no folder, shows nothing. Throws
    // what the services throw: errors::ValueError for a base address that is not HTTPS, a
    // public key that is not an Ed25519 key or a fingerprint the store cannot use;
    // std::runtime_error when the shipped CA bundle cannot be read.
    BootstrapGuard();
    explicit BootstrapGuard(GuardSettings settings);

    // The start-up check with the dialogs its outcome asks for; blocks until they are done.
    // Returns the context for the main window, or null when the program must end (exit 0).
    // A check that fails (no network on the first run, server or signature error, expired
    // offline policy, clock set back) never keeps the program from starting. Errors that
    // escape the check or the dialogs pass to the caller.
    std::shared_ptr<SecurityContext> run();

    seal_box::SecureStateStore store;  // on <data root>/security
    UpgradeAgent upgrade_agent;        // on <data root>/updates

   private:
    BootstrapGuard(GuardSettings resolved, int);
    ModalRunner run_modal;
};

// The blocking retry dialog of the start-up check: a top-level modal window with "Thoát"
// (rejects) and "THỬ LẠI" (accepts). Escape and the window's close button reject.
class BlockingRetryDialog : public QDialog {
    Q_OBJECT

   public:
    BlockingRetryDialog(const QString& title, const QString& message);

    QLabel* heading = nullptr;  // the title in upper case
    QLabel* message_label = nullptr;
    QPushButton* exit_button = nullptr;
    QPushButton* retry_button = nullptr;
};

// Upper case with full Unicode case mapping ("ô" -> "Ô", "ß" -> "SS").
QString full_upper(const QString& text);

// ---- Update dialog -----------------------------------------------------------------------

// Byte count for the progress line: one decimal, units B, KB, MB, GB by steps of 1024, the
// unit chosen before rounding (1048575 -> "1024.0 KB"). Locale-free.
std::string _human_size(double value);

// The two steps of an update that touch the network and the installation. Defaults are the
// agent's own download_and_stage (given the dialog's tick) and launch_installer.
struct UpdateSteps {
    std::function<std::filesystem::path(const UpdateManifest&, const upgrade_agent::ProgressCallback&)>
        download_and_stage;
    std::function<void(const std::filesystem::path& staging)> launch_installer;
};

// The modal dialog that presents an update and installs it: exec() returns 0 when it was
// rejected and UPDATED once the package is staged and the installer started (the opener
// then ends the application). Closing it while the download runs cancels the download (the
// partial file stays for a resume) and then rejects; once the installer start has begun it
// cannot be closed. One update runs at a time in the process.
class UpdateDialog : public QDialog {
    Q_OBJECT

   public:
    static constexpr int UPDATED = 2;

    // `service` must outlive the dialog.
    UpdateDialog(const UpgradeAgent& service, UpdateDecision decision, QWidget* parent = nullptr,
                 UpdateSteps steps = {});

    // Slot of update_button: download, verify, stage, start the installer. Never throws;
    // every failure ends in status_label.
    void perform_update();
    // The download's progress callback (bytes so far, bytes expected or 0, bytes per second).
    // Throws the cancellation marker when a close was asked for during the download.
    void report(std::uint64_t downloaded, std::uint64_t total, double speed);

    // Refuses while the installer starts and turns into a cancellation while the download
    // runs; otherwise the toolkit's reject.
    void reject() override;

    // True from the start of the work until perform_update returns.
    bool busy() const { return _phase != Phase::idle; }
    // True while any update dialog of the process is working.
    static bool update_running();

    const UpgradeAgent& service;
    const UpdateDecision decision;
    const std::optional<UpdateManifest> manifest;
    QProgressBar* progress = nullptr;
    QLabel* progress_detail = nullptr;
    QLabel* status_label = nullptr;
    QPushButton* later_button = nullptr;
    QPushButton* update_button = nullptr;
    QPushButton* exit_button = nullptr;  // shown for a mandatory update only
    QLabel* message_label = nullptr;

   private:
    enum class Phase { idle, downloading, installing };
    void _leave_work();
    // Processes pending events, then throws the cancellation marker when a close was asked
    // for during the download: from each progress report and each tick of the transfer.
    void _let_events_through();

    UpdateSteps steps;
    Phase _phase = Phase::idle;
    bool _cancel_requested = false;
};

// ---- Manual check and status window --------------------------------------------------------

// The text of the update message box: product name, installed and newest version, status and,
// when the decision's message is not blank, its detail.
QString _update_status_summary(const UpgradeAgent& service, const UpdateDecision& decision);

// The manual update check: runs check_startup, stores its decision in context.update before
// any window opens, then offers an available update in the update dialog or shows the summary
// in a message box (a warning for a mandatory decision). Returns true when the application
// must quit: the update was installed, or it is mandatory and was not. While a check is
// already open (a second entry from the tray) it returns false at once and raises the open
// window. An error escaping check_startup leaves context.update as it was and passes to the
// caller; report it with show_update_check_failure.
bool check_for_updates_interactively(SecurityContext& context, QWidget* parent = nullptr,
                                     const ModalRunner& run_modal = exec_modal);

// The warning for an error that escaped a manual check ("Không thể kiểm tra cập nhật: " and
// the error's text, shown as plain text).
void show_update_check_failure(QWidget* parent, const std::string& detail, const ModalRunner& run_modal = exec_modal);

// The update status window: the version and the latest update decision, and the manual check.
// The caller runs it modally; its close button accepts it.
class SecurityDialog : public QDialog {
    Q_OBJECT

   public:
    // `context` must outlive the dialog.
    explicit SecurityDialog(SecurityContext& context, QWidget* parent = nullptr, ModalRunner run_modal = exec_modal);

    // Fills summary from the package constants and context.update.
    void render();
    // Slot of check_update_button: the manual check, a fresh summary, then the quit of the
    // application when the check asks for it. Never throws.
    void check_update();

    SecurityContext& context;
    QVBoxLayout* layout = nullptr;
    QLabel* summary = nullptr;
    QPushButton* check_update_button = nullptr;
    QPushButton* close_button = nullptr;

   private:
    ModalRunner run_modal;
};

// The most text a box or label of outside text (the service's messages, versions and the
// failures made of them) shows. A word-wrapped label lays out all of its text: a long one
// holds the window for seconds and makes it taller than any screen. A thousand characters
// are about fifteen lines of a 500-pixel box; 24 lines keep short ones within a small screen.
inline constexpr qsizetype MAX_BOX_TEXT_CHARS = 1000;
inline constexpr qsizetype MAX_BOX_TEXT_LINES = 24;
// Characters of an emoji's picture (pictographs, the halves of a flag) a box shows: each is a
// colour bitmap scaled at every paint, and a hundred of them hold the window at each repaint.
// Two dozen are a dozen flags.
inline constexpr qsizetype MAX_BOX_PICTOGRAPHS = 24;
// `text` within the bounds above, without the characters no outside text shows (controls but
// the line feed, noncharacters; text_case::is_unshown), which the layout could take for line
// breaks, and with white space but the line feed as blanks: cut after the last line,
// character or pictograph that fits, with "…" at the cut; a shorter text unchanged (what it
// held of those characters left out).
QString _elided_box_text(const QString& text);

// `text` without the characters no outside text shows (text_case::is_unshown), white space but
// the line feed (tabs, the separators a layout breaks lines at) as blanks: for outside text a
// box with bounds of its own shows (the release notes).
QString _shown_characters(const QString& text);

// The width (px) a box's outside text is laid out to: narrower than the text of any box that
// shows it (the message box's text beside its icon is about 400 px wide, the dialogs' labels
// over 450), so what fits it fits there.
inline constexpr int BOX_TEXT_WIDTH = 360;
// The most height (px) the text of a message box or of the status window may take.
inline constexpr int MAX_BOX_TEXT_HEIGHT = 480;
// _elided_box_text, then laid out as a word-wrapped label in `metrics`' font lays it out at
// BOX_TEXT_WIDTH: a run without a break opportunity wider than that elided with "…" (it would
// run off the box's edge), and the text cut with "…" after the last line within `height` px.
QString _fitted_box_text(const QString& text, const QFontMetrics& metrics, int height = MAX_BOX_TEXT_HEIGHT);

// A message box object (never a static helper) with plain-text content, fitted
// (_fitted_box_text in the box's font), and one OK button.
std::unique_ptr<QMessageBox> make_message_box(QWidget* parent, bool warning, const QString& title, const QString& text);

}  // namespace launch_gate
