#include "dialogs/edit_kit.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QScrollArea>
#include <QWidget>

namespace edit_kit {

namespace {

// The full eight-byte PNG signature: 0x89, "PNG", CR LF, EOF, LF.
const QByteArray PNG_SIGNATURE = QByteArray::fromRawData("\x89PNG\r\n\x1a\n", 8);
// A JPEG file begins with the start-of-image marker FF D8, followed by the next marker's FF.
const QByteArray JPEG_SIGNATURE = QByteArray::fromRawData("\xff\xd8\xff", 3);

}  // namespace

std::string cover_mime_from_bytes(const QByteArray& data)
{
    if (data.startsWith(PNG_SIGNATURE)) return std::string(PNG_MIME);
    if (data.startsWith(JPEG_SIGNATURE)) return std::string(JPEG_MIME);
    return {};
}

QImage decode_image(const QByteArray& data)
{
    if (data.isEmpty()) return {};
    return QImage::fromData(data);
}

LoadedCover load_cover_file(const QString& path)
{
    LoadedCover out;
    QFileInfo info(path);
    if (!info.exists() || !info.isFile()) {
        out.refusal = Refusal::Unreadable;
        out.error = QStringLiteral("Không tìm thấy file.");
        return out;
    }
    if (info.size() > MAX_COVER_BYTES) {
        out.refusal = Refusal::TooLarge;
        return out;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        out.refusal = Refusal::Unreadable;
        out.error = file.errorString();
        return out;
    }
    // The file may have grown since its size was read; never hold more than the limit.
    QByteArray bytes = file.read(MAX_COVER_BYTES + 1);
    if (file.error() != QFileDevice::NoError) {
        out.refusal = Refusal::Unreadable;
        out.error = file.errorString();
        return out;
    }
    if (bytes.size() > MAX_COVER_BYTES) {
        out.refusal = Refusal::TooLarge;
        return out;
    }
    const std::string mime = cover_mime_from_bytes(bytes);
    if (mime.empty()) {
        out.refusal = decode_image(bytes).isNull() ? Refusal::NotImage : Refusal::Unsupported;
        return out;
    }
    // Decode as the type the signature claims, so a PNG header on other data is refused.
    QImage image = QImage::fromData(bytes, mime == PNG_MIME ? "PNG" : "JPEG");
    if (image.isNull()) {
        out.refusal = Refusal::NotImage;
        return out;
    }
    out.bytes = std::move(bytes);
    out.mime = mime;
    out.image = std::move(image);
    return out;
}

std::vector<std::string> wheel_codes()
{
    std::vector<std::string> codes;
    for (int number = 1; number <= 12; ++number) {
        codes.push_back(std::to_string(number) + "A");
        codes.push_back(std::to_string(number) + "B");
    }
    return codes;
}

QLabel* plain_label(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

void show_scaled(QLabel& label, const QImage& image)
{
    label.setText(QString());
    label.setPixmap(QPixmap::fromImage(image).scaled(label.size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

QScrollArea* scrolling(QWidget* content, QWidget* parent)
{
    auto* area = new QScrollArea(parent);
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setWidget(content);
    // setWidget fills the content's background with the palette's colour; the dialog's own
    // background (from the style sheet) shows through instead.
    content->setAutoFillBackground(false);
    area->viewport()->setAutoFillBackground(false);
    return area;
}

QSize screen_room(const QWidget& dialog)
{
    // A dialog that has not been shown reports the primary screen; it opens over its parent,
    // on the parent's screen, and QDialog places it allowing for the parent's frame.
    const QWidget* window = dialog.parentWidget() ? dialog.parentWidget()->window() : nullptr;
    QScreen* screen = window ? window->screen() : dialog.screen();
    if (!screen) return QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    const QSize frame = window && window->isVisible() ? window->frameGeometry().size() - window->size() : QSize();
    return screen->availableGeometry().size() - frame;
}

void keep_on_screen(QWidget& dialog)
{
    const QSize room = screen_room(dialog);
    dialog.setMinimumSize(dialog.minimumSize().boundedTo(room));
    dialog.resize(dialog.size().boundedTo(room));
}

FilePicker default_file_picker()
{
    return [](QWidget* parent, const QString& caption, const QString& folder, const QString& filter) {
        return QFileDialog::getOpenFileName(parent, caption, folder, filter);
    };
}

WarningSink default_warning_sink()
{
    return [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
        box.setTextFormat(Qt::PlainText);
        box.exec();
    };
}

}  // namespace edit_kit
