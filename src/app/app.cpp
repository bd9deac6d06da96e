#include "app/app.h"

#include <QApplication>
#include <QFont>
#include <QGuiApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdlib>
#include <exception>
#include <iostream>

#if defined(_WIN32)
#include <shobjidl.h>
#include <windows.h>
#endif

#include "app/jit_store.h"
#include "app/lone_seat.h"
#include "app/rebrand_step.h"
#include "shared/branding.h"
#include "shared/package_constants.h"
#include "shared/theme.h"
#include "startup/launch_gate.h"
#include "window/deck_view.h"

namespace fs = std::filesystem;

namespace app {

namespace {

QString qtext(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Text the user reads when the program must stop.
constexpr std::string_view FATAL_ERROR_TITLE_SUFFIX = " — Lỗi";
constexpr std::string_view FATAL_ERROR_TEXT = "ZELVAR gặp lỗi và phải đóng:\n";
constexpr std::string_view NO_ENDPOINT_TEXT =
    "Không thể khởi động ZELVAR: không giữ được kênh kiểm tra phiên bản đang chạy, và cũng không có "
    "cửa sổ ZELVAR nào đang mở trả lời. Hãy đóng các bản ZELVAR đang chạy rồi mở lại.";

fs::path executable_path_or_empty()
{
    try {
        return jit_store::running_executable();
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

// ---- wiring points --------------------------------------------------------------------------

std::optional<StartupContext> run_startup_guard()
{
    // The guard sends nothing until run(); a failing check never blocks the start, while a
    // mandatory or installed update, or a refused retry, ends it (null).
    std::shared_ptr<launch_gate::SecurityContext> security = launch_gate::BootstrapGuard().run();
    if (!security) return std::nullopt;
    return StartupContext{std::move(security)};
}

MainWindow make_main_window(const StartupContext& context)
{
    deck_view::StartupServices services;
    services.security_context = context.security;
    auto deck = std::make_unique<deck_view::DeckView>(std::nullopt, std::move(services));
    deck_view::DeckView* view = deck.get();
    MainWindow made;
    made.window = std::move(deck);
    made.check_for_updates_from_tray = [view] { view->check_for_updates_from_tray(); };
    return made;
}

// ---- packaged runs -----------------------------------------------------------------------------

bool is_packaged_run(const fs::path& executable)
{
#if defined(ZELVAR_PACKAGED_BUILD)
    (void)executable;
    return true;
#else
    return package_constants::frozen() || is_packaged_executable_name(executable);
#endif
}

bool is_packaged_executable_name(const fs::path& executable)
{
    const QString name = QString::fromStdU16String(executable.filename().u16string()).toLower();
    return name == QLatin1String("zelvar.exe") || name == QLatin1String("tarnov.exe") ||
           name == QLatin1String("pellarin.exe");
}

void prepare_packaged_run(const fs::path& executable)
{
    if (!is_packaged_run(executable)) return;
    package_constants::set_frozen();
    // An entry that exists is the user's or the packager's choice, even when empty.
    if (std::getenv(jit_store::CACHE_LOCATOR_VARIABLE) == nullptr)
        qputenv(jit_store::CACHE_LOCATOR_VARIABLE, jit_store::PACKAGED_LOCATOR_NAME);
}

// ---- shell --------------------------------------------------------------------------------------

void _configure_windows_shell_identity()
{
#if defined(_WIN32)
    // Best effort: a refused identity only changes how Windows groups taskbar buttons.
    const std::wstring id = qtext(WINDOWS_APP_USER_MODEL_ID).toStdWString();
    SetCurrentProcessExplicitAppUserModelID(id.c_str());
#endif
}

void _configure_application_appearance(QApplication& application)
{
    const QIcon icon = branding::zelvar_icon();
    application.setWindowIcon(icon);

    theme::install_font_substitutes();
    QFont font(QStringLiteral("Segoe UI"));
    font.setPointSizeF(theme::BASE_UI_FONT_POINT_SIZE);
    font.setStyleStrategy(QFont::PreferAntialias);
    font.setHintingPreference(QFont::PreferFullHinting);
    application.setFont(font);

    application.setStyleSheet(qtext(theme::APP_STYLE));
    QApplication::setEffectEnabled(Qt::UI_FadeTooltip, true);

    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    auto* tray = new QSystemTrayIcon(icon, &application);
    tray->setToolTip(qtext(package_constants::APP_NAME) + QStringLiteral(" v") +
                     qtext(package_constants::PACKAGE_VERSION));
    tray->show();
    application.setProperty(TRAY_ICON_PROPERTY, QVariant::fromValue(static_cast<QObject*>(tray)));
}

// ---- entry ---------------------------------------------------------------------------------------

GuardedApplication::GuardedApplication(int& argc, char** argv, std::function<void(const std::string&)> report)
    : QApplication(argc, argv),
      report_(report ? std::move(report) : std::function<void(const std::string&)>(report_fatal_error))
{
}

GuardedApplication::~GuardedApplication()
{
    // Every path out of main passes here, also those that never ran the event loop.
    _release_tray(*this);
}

int GuardedApplication::run_event_loop()
{
    if (failed_) return FATAL_EXIT_CODE;
    const int code = exec();
    return failed_ ? FATAL_EXIT_CODE : code;
}

bool GuardedApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        fail(error.what());
    } catch (...) {
        fail("unknown error");
    }
    return false;
}

void GuardedApplication::fail(const std::string& message)
{
    if (!failed_) {
        failed_ = true;
        report_(message);
    }
    // Leaves every running event loop, modal ones included.
    exit(FATAL_EXIT_CODE);
}

void report_fatal_error(const std::string& message)
{
    std::cerr << package_constants::APP_NAME << ": " << message << std::endl;
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!application) return;
    // The offscreen and minimal platforms have no screen and nobody to close a box.
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return;
    QMessageBox box(QMessageBox::Critical, qtext(package_constants::APP_NAME) + qtext(FATAL_ERROR_TITLE_SUFFIX),
                    QString(), QMessageBox::Ok);
    // The message may carry file names or server text: never read it as markup, and bound it
    // by what it lays out to, as every box of outside text is.
    box.setTextFormat(Qt::PlainText);
    box.ensurePolished();
    box.setText(
        launch_gate::_fitted_box_text(qtext(FATAL_ERROR_TEXT) + QString::fromStdString(message), box.fontMetrics()));
    box.exec();
}

int run_guarded(const std::function<int()>& body, const std::function<void(const std::string&)>& report)
{
    try {
        return body();
    } catch (const std::exception& error) {
        report(error.what());
    } catch (...) {
        report("unknown error");
    }
    return FATAL_EXIT_CODE;
}

namespace {

int run_application(int& argc, char** argv)
{
    const fs::path executable = executable_path_or_empty();
    prepare_packaged_run(executable);

    _configure_windows_shell_identity();
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::RoundPreferFloor);
    // High-DPI pixmaps need no attribute: Qt 6 always uses them (AA_UseHighDpiPixmaps is a
    // deprecated no-op there).

    GuardedApplication application(argc, argv);
    QCoreApplication::setApplicationName(qtext(package_constants::APP_NAME));
    QCoreApplication::setOrganizationName(qtext(ORGANISATION_NAME));
    _configure_application_appearance(application);

    // From here an error can still be shown in a message box, so it is reported here.
    return run_guarded(
        [&]() -> int {
            if (qEnvironmentVariable(SMOKE_TEST_VARIABLE) == QLatin1String("1")) {
                try {
                    _run_bundle_smoke_test(application);
                } catch (const std::exception& error) {
                    std::cerr << SMOKE_FAIL_PREFIX << error.what() << std::endl;
                    return SMOKE_TEST_FAILED_EXIT_CODE;
                }
                return application.run_event_loop();
            }

            lone_seat::LoneSeatGuard instance_guard;
            if (!instance_guard.acquire()) {
                if (instance_guard.outcome() == lone_seat::AcquireOutcome::OwnerAnswered) return 0;
                std::cerr << package_constants::APP_NAME << ": " << instance_guard.failure_text().toStdString()
                          << std::endl;
                report_fatal_error(std::string(NO_ENDPOINT_TEXT));
                return FATAL_EXIT_CODE;
            }
            QObject::connect(&application, &QCoreApplication::aboutToQuit, &instance_guard,
                             &lone_seat::LoneSeatGuard::release);

            const std::optional<StartupContext> context = run_startup_guard();
            // A failure reported while a start-up dialog was open ends the start here; the
            // dialog only closed because of it.
            if (!context || application.failed()) {
                instance_guard.release();
                return application.failed() ? FATAL_EXIT_CODE : 0;
            }

            MainWindow main_window = make_main_window(*context);
            QMainWindow& window = *main_window.window;
            auto activate_existing_window = [&window] { _show_deck_view(window); };
            QObject::connect(&instance_guard, &lone_seat::LoneSeatGuard::activation_requested, &window,
                             activate_existing_window);
            // Requests that came while the start-up guard ran give one showing, once the loop runs
            // and the window has been shown.
            if (instance_guard.take_pending_activation()) QTimer::singleShot(0, &window, activate_existing_window);

            if (!executable.empty()) rebrand_step::migrate_windows_shortcuts(executable.parent_path());
            _configure_tray_menu(application, window, main_window.check_for_updates_from_tray);
            window.show();
            // The window goes when this returns, before the application object, which then
            // releases the tray.
            return application.run_event_loop();
        },
        report_fatal_error);
}

}  // namespace

int main(int argc, char** argv)
{
    return run_guarded([&] { return run_application(argc, argv); }, report_fatal_error);
}

}  // namespace app
