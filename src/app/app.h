#pragma once
// Application entry and shell: the start-up order, the appearance, the tray icon and menu,
// the about and guide dialogs, and the self-check of packaged builds.
//
// Start-up (main): shell identity, high-DPI policy, the application object, appearance,
// then either the self-check (TARNOV_SMOKE_TEST=1) or one instance per version and user,
// the start-up guard, the main window, the activation hand-over, the shortcut migration,
// the tray menu and the event loop.

#include <QApplication>
#include <QString>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class QMainWindow;
namespace launch_gate {
struct SecurityContext;
}
class QSystemTrayIcon;
class QWidget;

namespace app {

// The Windows application identity that groups taskbar buttons and pinned shortcuts: maker,
// product and version written out, so a later build does not adopt this one's pins.
inline constexpr std::string_view WINDOWS_APP_USER_MODEL_ID = "Olvane.ZELVAR.2.5.3";
// The styled product name (U+2022 BULLET in the middle), shown by the tray and help dialogs.
inline constexpr std::string_view DISPLAY_NAME = "ZEL•VAR";
// Organisation name of the application object.
inline constexpr std::string_view ORGANISATION_NAME = "Olvane";
// Environment variable of the self-check; the mode is on only when it is exactly "1".
inline constexpr const char* SMOKE_TEST_VARIABLE = "TARNOV_SMOKE_TEST";
// Exit code of a failed self-check.
inline constexpr int SMOKE_TEST_FAILED_EXIT_CODE = 19;
// Exit code when the program had to stop: an error escaped a start-up step or an event
// handler, or the one-instance endpoint could not be taken while no instance answered.
inline constexpr int FATAL_EXIT_CODE = 1;
// Name of the user guide file, looked for beside the executable, then at the source root.
inline constexpr std::string_view USER_GUIDE_FILE_NAME = "HƯỚNG DẪN SỬ DỤNG.txt";
// Names of the application object's properties that hold the tray.
inline constexpr const char* TRAY_ICON_PROPERTY = "_zelvar_system_tray";
inline constexpr const char* TRAY_MENU_PROPERTY = "_zelvar_tray_menu";
inline constexpr const char* TRAY_ACTIONS_PROPERTY = "_zelvar_tray_actions";

// ---- wiring points to the start-up guard and the main window --------------------------

// What the start-up guard hands to the main window: its security context (the update agent
// and the latest update decision); null only for windows made without the guard (tests).
struct StartupContext {
    std::shared_ptr<launch_gate::SecurityContext> security;
};

// Runs the start-up guard (update services on the per-user data folder, the start-up
// update check and its dialogs). Nothing means the application must end (exit code 0).
std::optional<StartupContext> run_startup_guard();

// The main window and the one operation of it the tray menu calls.
struct MainWindow {
    std::unique_ptr<QMainWindow> window;
    // The window's update check from the tray (it shows its own dialogs and may quit).
    std::function<void()> check_for_updates_from_tray;
};

// Builds the main window with the start-up context, not yet shown.
MainWindow make_main_window(const StartupContext& context);

// ---- packaged runs ----------------------------------------------------------------------

// Whether the build or the process marks a packaged run: the packaging build's marker, the
// packaged-run flag already set, or an executable named (ignoring case) "zelvar.exe",
// "tarnov.exe" or "pellarin.exe".
bool is_packaged_run(const std::filesystem::path& executable);

// The executable-name test of is_packaged_run: the last path component, lower-cased, is one
// of the Windows executable names under the current and former product names.
bool is_packaged_executable_name(const std::filesystem::path& executable);

// In a packaged run sets the packaged-run flag and gives the kernel cache's locator variable
// its default, unless the environment already has an entry for it (even an empty one).
// Runs first thing in main, before Qt. Touches nothing in other runs.
void prepare_packaged_run(const std::filesystem::path& executable);

// ---- shell ----------------------------------------------------------------------------------

// On Windows registers WINDOWS_APP_USER_MODEL_ID for the process; nothing elsewhere.
void _configure_windows_shell_identity();

// Window icon, application font ("Segoe UI" 11.5 pt, its substitute registered first), style sheet, tooltip fade, and
// the tray icon (kept in TRAY_ICON_PROPERTY, the application as its parent) where the desktop has a tray.
void _configure_application_appearance(QApplication& application);

// Restores a minimised window, then show, raise, activate.
void _show_deck_view(QWidget& window);

// The about dialog (modal; returns when it has closed).
void _show_about_dialog(QWidget* parent);

// The two places of the user guide, in the order they are tried: beside the executable
// (links resolved), then at the source root.
std::vector<std::filesystem::path> _guide_candidates();

// The built-in quick guide (modal; returns when it has closed).
void _show_basic_guide_dialog(QWidget* parent);

// Opens the first candidate that is a regular file and that the desktop opens; else shows
// the quick guide.
void _open_user_guide(QWidget* parent);
// The same with explicit candidates and opener (true when the desktop opened the file).
void _open_user_guide(QWidget* parent, const std::vector<std::filesystem::path>& candidates,
                      const std::function<bool(const QString& local_file)>& open_file);

// Closes the window; only when the close was accepted hides the tray icon and quits.
void _quit_from_tray(QApplication& application, QWidget& window, QSystemTrayIcon* tray);

// Gives the tray icon (`tray`, else the one in TRAY_ICON_PROPERTY) its menu, click handling
// and final tooltip, and keeps menu and actions in TRAY_MENU_PROPERTY and
// TRAY_ACTIONS_PROPERTY. Returns the icon, or nullptr (and changes nothing) without one.
QSystemTrayIcon* _configure_tray_menu(QApplication& application, QWidget& window,
                                      std::function<void()> check_for_updates_from_tray,
                                      QSystemTrayIcon* tray = nullptr);

// Deletes the tray menu and its actions (before the application object goes); the icon
// keeps running without a menu. Nothing when no menu was set up.
void _release_tray_menu(QApplication& application);

// Deletes the tray menu and then the tray icon kept in TRAY_ICON_PROPERTY, and clears the
// property. The icon is a widget on some desktops (an embedded tray window), so it must go
// while the widget system still exists, never with the application object's children.
void _release_tray(QApplication& application);

// The link of the support group on the Zalo chat service, from the public configuration.
QString support_zalo_url();

// ---- self-check -----------------------------------------------------------------------------

// Thrown by the self-check; what() is the one-line English reason.
class SmokeTestFailure : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
};

// Constants of the synthetic self-check track.
inline constexpr int SMOKE_SAMPLE_RATE = 22050;
inline constexpr int SMOKE_TRACK_SAMPLES = 264600;  // 12 s
inline constexpr const char* SMOKE_FOLDER_PREFIX = "tarnov-smoke-";
inline constexpr const char* SMOKE_FILE_NAME = "smoke.wav";
inline constexpr const char* SMOKE_PASS_PREFIX = "ZELVAR bundle smoke test passed: ";
inline constexpr const char* SMOKE_FAIL_PREFIX = "ZELVAR bundle smoke test failed: ";

// The self-check track: an A-minor triad with a 1500 Hz click every 0.5 s, clamped to
// -1..1, as 16-bit samples (x · 32767 truncated toward zero).
std::vector<std::int16_t> synthesize_smoke_track();

// The three values of the analysis that the self-check judges.
struct SmokeReading {
    std::optional<double> bpm;
    std::string camelot;
    std::optional<int> energy;
};

// The pass line (without line end) for a reading within 120 ± 1 BPM, "8A" and energy 1..10;
// throws SmokeTestFailure with the BPM/KEY or energy message otherwise.
std::string judge_smoke_reading(const SmokeReading& reading);

// Analyses one file for the self-check.
using SmokeAnalysis = std::function<SmokeReading(const std::string& wav_path)>;

// The whole self-check with a given analysis (the engine's by default): library presence,
// feature-layer version, synthesis, the WAVE file in a fresh "tarnov-smoke-" folder of the
// temporary location, its read-back, the analysis and the judgement. The folder is removed
// before this returns or throws. Returns the pass line; throws SmokeTestFailure (or the
// failing step's own error) on failure. Sets the packaged-run flag.
std::string run_smoke_test(const SmokeAnalysis& analysis = {});

// run_smoke_test, then the pass line on standard output and a zero-delay quit queued on
// `application`. Throws as run_smoke_test; writes nothing on failure.
void _run_bundle_smoke_test(QApplication& application);

// ---- entry -------------------------------------------------------------------------------

// The application object. An exception thrown by a slot or an event handler must not
// unwind through Qt's event dispatch (that is undefined behaviour): the first one is
// reported once through `report` (report_fatal_error by default) and every event loop
// ends with FATAL_EXIT_CODE. It releases its tray (see _release_tray) before it goes.
class GuardedApplication : public QApplication {
   public:
    GuardedApplication(int& argc, char** argv, std::function<void(const std::string& message)> report = {});
    ~GuardedApplication() override;
    bool notify(QObject* receiver, QEvent* event) override;

    // Whether an exception has been reported; the run must then end with FATAL_EXIT_CODE.
    bool failed() const { return failed_; }
    // The main event loop: FATAL_EXIT_CODE at once when a failure came earlier (a later
    // exec() would forget the exit request a modal dialog's loop was ended with), else
    // exec()'s value, or FATAL_EXIT_CODE when a failure ended the loop.
    int run_event_loop();

   private:
    void fail(const std::string& message);

    std::function<void(const std::string&)> report_;
    bool failed_ = false;
};

// Runs `body` and turns any exception into one report (see report_fatal_error) and
// FATAL_EXIT_CODE; otherwise returns what `body` returned.
int run_guarded(const std::function<int()>& body, const std::function<void(const std::string& message)>& report);

// One line on the error stream and, on a desktop where someone can read it, one critical
// message box.
void report_fatal_error(const std::string& message);

// The program: returns the process's exit code. Never lets an exception out.
int main(int argc, char** argv);

}  // namespace app
