#include "startup/launch_gate.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QSysInfo>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/number_text.h"
#include "shared/data_root.h"
#include "shared/text_case.h"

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

namespace {

bool is_pictograph(char32_t c)
{
    // Miscellaneous symbols and dingbats, and the planes' blocks of emoji and flag halves.
    return (c >= 0x2600 && c <= 0x27bf) || (c >= 0x1f000 && c <= 0x1faff);
}

// A run between two line break opportunities elided to `width`, its trailing blank kept.
QString elided_run(const QString& run, const QFontMetrics& metrics, int width)
{
    const QString word = run.trimmed();
    const QString elided = metrics.elidedText(word, Qt::ElideRight, width);
    return elided + (run.endsWith(u' ') ? QStringLiteral(" ") : QString());
}

}  // namespace

QString _shown_characters(const QString& text)
{
    QString kept;
    kept.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            if (!text_case::is_unshown(QChar::surrogateToUcs4(c, text[i + 1]))) kept += QStringView(text).mid(i, 2);
            ++i;
        } else if (c != u'\n' && text_case::is_white(c.unicode())) {
            kept += u' ';
        } else if (c == u'\n' || (!c.isSurrogate() && !text_case::is_unshown(c.unicode()))) {
            kept += c;
        }
    }
    return kept;
}

QString _elided_box_text(const QString& text)
{
    QString kept;
    kept.reserve(std::min(text.size(), MAX_BOX_TEXT_CHARS + 1));
    bool cut = false;
    qsizetype cut_at = 0;
    qsizetype breaks = 0;
    qsizetype characters = 0;
    qsizetype pictographs = 0;
    for (qsizetype i = 0; i < text.size() && !cut;) {
        char32_t c = text[i].unicode();
        qsizetype units = 1;
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text[i], text[i + 1]);
            units = 2;
        }
        const qsizetype at = i;
        i += units;
        if (c == u'\n') {
            if (++breaks == MAX_BOX_TEXT_LINES) {
                cut = true;
                cut_at = at;
                break;
            }
        } else if (text_case::is_white(c)) {
            // A line or paragraph separator would break the line as a line feed does.
            c = u' ';
        } else if (text_case::is_unshown(c)) {
            continue;
        }
        // Never half of a character written as two UTF-16 units.
        if (characters + units > MAX_BOX_TEXT_CHARS || (is_pictograph(c) && ++pictographs > MAX_BOX_PICTOGRAPHS)) {
            cut = true;
            cut_at = at;
            break;
        }
        characters += units;
        if (units == 2)
            kept += QStringView(text).mid(at, 2);
        else
            kept += QChar(static_cast<char16_t>(c));
    }
    if (!cut) return kept;
    // What was left out is only white space (or nothing shown): no cut to mark, the last line
    // break kept.
    const QStringView rest = QStringView(text).mid(cut_at);
    const bool more_shown = std::any_of(rest.begin(), rest.end(), [](QChar c) {
        return !c.isSpace() && !text_case::is_unshown(c.isSurrogate() ? U'a' : c.unicode());
    });
    if (!more_shown) return rest.startsWith(u'\n') ? kept + u'\n' : kept;
    return kept.trimmed() + QStringLiteral("…");
}

QString _fitted_box_text(const QString& text, const QFontMetrics& metrics, int height)
{
    const QString bounded = _elided_box_text(text);
    const int most_lines = std::max(1, height / std::max(1, metrics.lineSpacing()));
    const QStringList paragraphs = bounded.split(u'\n');
    QString out;
    int lines = 0;
    bool cut = false;
    for (qsizetype p = 0; p < paragraphs.size() && !cut; ++p) {
        if (++lines > most_lines) {
            cut = true;
            break;
        }
        if (p > 0) out += u'\n';
        const QString& paragraph = paragraphs[p];
        // The runs between the places a word-wrapped label may break a line.
        QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, paragraph);
        qsizetype from = 0;
        int x = 0;
        while (from < paragraph.size() && !cut) {
            qsizetype to = breaks.toNextBoundary();
            if (to < 0 || to <= from) to = paragraph.size();
            QString run = paragraph.mid(from, to - from);
            from = to;
            int ink = metrics.horizontalAdvance(run.trimmed());
            if (ink > BOX_TEXT_WIDTH) {
                run = elided_run(run, metrics, BOX_TEXT_WIDTH);
                ink = metrics.horizontalAdvance(run.trimmed());
            }
            if (x > 0 && x + ink > BOX_TEXT_WIDTH) {
                if (++lines > most_lines) {
                    cut = true;
                    break;
                }
                x = 0;
            }
            out += run;
            x += metrics.horizontalAdvance(run);
        }
    }
    if (!cut) return out;
    out = out.trimmed();
    // A last run elided already carries the mark.
    return out.endsWith(u'…') ? out : out + QStringLiteral("…");
}

std::unique_ptr<QMessageBox> make_message_box(QWidget* parent, bool warning, const QString& title, const QString& text)
{
    auto box = std::make_unique<QMessageBox>(warning ? QMessageBox::Warning : QMessageBox::Information, title,
                                             QString(), QMessageBox::Ok, parent);
    // Versions and messages in these texts come from the service: never read them as markup.
    box->setTextFormat(Qt::PlainText);
    // In the font the style sheet gives the box.
    box->ensurePolished();
    box->setText(_fitted_box_text(text, box->fontMetrics()));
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
    ensurePolished();
    message_label->setText(_fitted_box_text(message, message_label->fontMetrics()));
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
