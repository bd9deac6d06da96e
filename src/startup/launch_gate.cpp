#include "startup/launch_gate.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSysInfo>
#include <QVBoxLayout>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/number_text.h"
#include "shared/data_root.h"

namespace launch_gate {

namespace fs = std::filesystem;

namespace {

QString qs(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

fs::path to_path(const QString& text)
{
    return fs::path(text.toStdU16String());
}

constexpr std::string_view FAILED_CHECK_PREFIX = "Chưa thể kiểm tra cập nhật: ";
// The retry dialog opens only after a check that succeeded: the installed version is below
// the minimum and nothing newer is published.
constexpr std::string_view RETRY_TITLE = "Phiên bản không còn được hỗ trợ";

std::string ascii_safe(const QByteArray& bytes)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c > 0x20 && c < 0x7f && c != '%') {
            out += ch;
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

}  // namespace

int exec_modal(QDialog& dialog)
{
    return dialog.exec();
}

#ifdef ZELVAR_TEST_SEAMS
namespace {
std::optional<std::string> seam(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}
}  // namespace
#endif

std::string default_public_key_b64()
{
#ifdef ZELVAR_TEST_SEAMS
    if (const auto key = seam("ZELVAR_TEST_SERVER_PUBLIC_KEY")) return *key;
#endif
    return public_setup::SERVER_PUBLIC_KEY_B64();
}

upgrade_agent::Clock default_clock()
{
#ifdef ZELVAR_TEST_SEAMS
    if (const auto text = seam("ZELVAR_TEST_CLOCK")) {
        double fixed = 0;
        if (number_text::parse_double(*text, fixed)) return [fixed] { return fixed; };
    }
#endif
    return upgrade_agent::system_clock_seconds;
}

std::string fingerprint_from(const QByteArray& machine_id, const QString& host_name)
{
    const QByteArray id = machine_id.trimmed();
    if (!id.isEmpty()) return "machine:" + ascii_safe(id);
    const QByteArray host = host_name.trimmed().toUtf8();
    if (!host.isEmpty()) return "host:" + ascii_safe(host);
    return "zelvar-machine";
}

std::string machine_fingerprint()
{
    // The machine id survives reboots and renames (/etc/machine-id, the platform UUID, the
    // Windows MachineGuid); the host name is the fallback where no id can be read.
    return fingerprint_from(QSysInfo::machineUniqueId(), QSysInfo::machineHostName());
}

QString full_upper(const QString& text)
{
    return text.toUpper();
}

QString _elided_box_text(const QString& text)
{
    qsizetype end = text.size();
    bool cut = false;
    qsizetype breaks = 0;
    for (qsizetype i = 0; i < end; ++i)
        if (text[i] == u'\n' && ++breaks == MAX_BOX_TEXT_LINES) {
            end = i;
            cut = true;
        }
    if (end > MAX_BOX_TEXT_CHARS) {
        end = MAX_BOX_TEXT_CHARS;
        cut = true;
        // Never half of a character written as two UTF-16 units.
        if (text[end - 1].isHighSurrogate()) --end;
    }
    if (!cut || QStringView(text).mid(end).trimmed().isEmpty()) return text;
    return text.left(end).trimmed() + QStringLiteral("…");
}

std::unique_ptr<QMessageBox> make_message_box(QWidget* parent, bool warning, const QString& title, const QString& text)
{
    auto box = std::make_unique<QMessageBox>(warning ? QMessageBox::Warning : QMessageBox::Information, title,
                                             QString(), QMessageBox::Ok, parent);
    // Versions and messages in these texts come from the service: never read them as markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(_elided_box_text(text));
    return box;
}

// ---- Start-up guard ----------------------------------------------------------------------

namespace {

GuardSettings resolve(GuardSettings settings)
{
    if (settings.data_root.empty()) settings.data_root = to_path(data_root::user_data_root());
    if (settings.device_fingerprint.empty()) settings.device_fingerprint = machine_fingerprint();
    return settings;
}

// The verifier is made before the web client, so a bad key is reported before a bad address.
UpgradeAgent make_agent(const GuardSettings& s, const seal_box::SecureStateStore& store)
{
    seal_box::SignatureVerifier verifier(s.public_key_b64);
    web_link::WebLink api(s.base_url, s.timeout_seconds);
    return UpgradeAgent(std::move(api), std::move(verifier), store, s.current_version, s.app_id, s.platform, s.arch,
                        s.channel, s.data_root / UPDATES_FOLDER, s.clock);
}

}  // namespace

BootstrapGuard::BootstrapGuard() : BootstrapGuard(GuardSettings{}) {}

BootstrapGuard::BootstrapGuard(GuardSettings settings) : BootstrapGuard(resolve(std::move(settings)), 0) {}

BootstrapGuard::BootstrapGuard(GuardSettings s, int)
    : store(s.data_root / SECURITY_FOLDER, s.device_fingerprint),
      upgrade_agent(make_agent(s, store)),
      run_modal(s.run_modal ? std::move(s.run_modal) : ModalRunner(exec_modal))
{
}

std::shared_ptr<SecurityContext> BootstrapGuard::run()
{
    for (;;) {
        const UpdateDecision decision = upgrade_agent.check_startup();

        if (decision.force_update && !decision.manifest) {
            // No verified policy could be had: the start goes on, with the reason kept.
            UpdateDecision started;
            started.allowed = true;
            started.update_available = false;
            started.force_update = false;
            started.offline = decision.offline;
            started.message = std::string(FAILED_CHECK_PREFIX) + decision.message;
            return std::make_shared<SecurityContext>(SecurityContext{upgrade_agent, std::move(started)});
        }

        if (decision.force_update) {
            if (decision.update_available) {
                UpdateDialog dialog(upgrade_agent, decision);
                run_modal(dialog);
                return nullptr;  // a mandatory update ends this run whatever the dialog gave
            }
            BlockingRetryDialog retry(qs(RETRY_TITLE), QString::fromStdString(decision.message));
            if (run_modal(retry) == QDialog::Accepted) continue;
            return nullptr;
        }

        // An optional update known only from the cached policy is not offered at start-up.
        if (decision.update_available && !decision.offline) {
            UpdateDialog dialog(upgrade_agent, decision);
            if (run_modal(dialog) == UpdateDialog::UPDATED) return nullptr;
        }
        return std::make_shared<SecurityContext>(SecurityContext{upgrade_agent, decision});
    }
}

// ---- Retry dialog ------------------------------------------------------------------------

BlockingRetryDialog::BlockingRetryDialog(const QString& title, const QString& message) : QDialog(nullptr)
{
    setWindowTitle(title);
    setModal(true);
    setMinimumWidth(500);
    auto* layout = new QVBoxLayout(this);

    heading = new QLabel(this);
    heading->setObjectName(QStringLiteral("title"));
    heading->setTextFormat(Qt::PlainText);
    heading->setText(full_upper(title));

    message_label = new QLabel(this);
    message_label->setTextFormat(Qt::PlainText);
    message_label->setWordWrap(true);
    message_label->setText(_elided_box_text(message));
    message_label->setToolTip(QStringLiteral("Đọc thông báo để biết lý do cần thử lại hoặc thoát ứng dụng."));

    auto* row = new QHBoxLayout();
    row->addStretch(1);
    exit_button = new QPushButton(QStringLiteral("Thoát"), this);
    exit_button->setToolTip(QStringLiteral("Đóng ứng dụng."));
    retry_button = new QPushButton(QStringLiteral("THỬ LẠI"), this);
    retry_button->setObjectName(QStringLiteral("primary"));
    retry_button->setToolTip(QStringLiteral("Chạy lại bước khởi tạo bảo mật và kiểm tra cập nhật."));
    row->addWidget(exit_button);
    row->addWidget(retry_button);

    layout->addWidget(heading);
    layout->addWidget(message_label);
    layout->addLayout(row);

    connect(exit_button, &QPushButton::clicked, this, &QDialog::reject);
    connect(retry_button, &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace launch_gate
