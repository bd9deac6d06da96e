#pragma once
// What the editing dialogs share: the cover image rules (how large a chosen file may be, how
// its type is told: from its bytes, never from its name), the wheel codes of the key combos,
// and the hooks through which the dialogs open a file chooser and show a warning, so that
// tests can stand in for both.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

class QLabel;
class QScrollArea;
class QWidget;

namespace edit_kit {

// Largest cover image file accepted, in bytes (15 MiB). A file of exactly this size passes.
inline constexpr qint64 MAX_COVER_BYTES = 15728640;

inline constexpr std::string_view PNG_MIME = "image/png";
inline constexpr std::string_view JPEG_MIME = "image/jpeg";

// Caption and filter of both cover choosers.
inline constexpr std::string_view CHOOSER_CAPTION = "Chọn ảnh bìa";
inline constexpr std::string_view CHOOSER_FILTER = "Ảnh (*.jpg *.jpeg *.png)";

// "image/png" for data that starts with the PNG signature, "image/jpeg" for data that starts
// with a JPEG start-of-image marker, "" for anything else. The tag writers store this type
// beside the bytes, so it must describe the bytes, whatever the file was called.
std::string cover_mime_from_bytes(const QByteArray& data);

// Why a chosen file was not taken.
enum class Refusal {
    None,         // taken
    TooLarge,     // larger than MAX_COVER_BYTES (the file was not read)
    Unreadable,   // its size or contents could not be read
    NotImage,     // the bytes decode as no image
    Unsupported,  // an image, but neither JPEG nor PNG
};

struct LoadedCover {
    Refusal refusal = Refusal::None;
    QByteArray bytes;  // the file's bytes when taken
    std::string mime;  // cover_mime_from_bytes(bytes) when taken
    QImage image;      // the decoded picture when taken, reused for the preview
    QString error;     // the system's reason for Refusal::Unreadable
};

// Reads a chosen image file. The size is tested before anything is read, so at most
// MAX_COVER_BYTES bytes are ever held. JPEG and PNG data must decode as what their
// signature says. Never throws for a problem of the file.
LoadedCover load_cover_file(const QString& path);

// Decodes cover bytes in whatever format the image loader recognises from the data itself
// (a cover already in a file may be of any kind); a null image when it does not decode.
QImage decode_image(const QByteArray& data);

// Shows `image` in `label`, scaled to the label's size keeping its aspect ratio, smoothly,
// and with the label's text emptied. GUI thread only.
void show_scaled(QLabel& label, const QImage& image);

// A frameless scroll area around `content`, owned by `parent`. The content gets the area's
// width and never less than its own minimum height: when the dialog is shorter than its
// rows need (large style fonts, a small screen), a scroll bar appears instead of the rows
// being squeezed over each other. Add `content`'s layout before calling. GUI thread only.
QScrollArea* scrolling(QWidget* content, QWidget* parent);

// The largest size `dialog` may take: the available geometry of the screen it opens on (its
// parent window's screen, else its own), less the frame its parent window has (the dialog's
// own frame exists only once it is shown). GUI thread only.
QSize screen_room(const QWidget& dialog);

// Bounds the minimum and the current size of `dialog` by screen_room. Call once its sizes
// are set; a dialog that fits is left as it is. GUI thread only.
void keep_on_screen(QWidget& dialog);

// Opens a file-open dialog: parent, caption, start folder, filter; returns the chosen path or
// "" when none was chosen. The default is QFileDialog::getOpenFileName.
using FilePicker = std::function<QString(QWidget*, const QString&, const QString&, const QString&)>;
FilePicker default_file_picker();

// Shows a warning: parent, title, text. The default is a modal QMessageBox with plain-text
// format, so a file name or system reason is never read as markup.
using WarningSink = std::function<void(QWidget*, const QString&, const QString&)>;
WarningSink default_warning_sink();

// The 24 wheel codes in combo order: 1A, 1B, 2A, 2B, … 12A, 12B (no leading zeros).
std::vector<std::string> wheel_codes();

// Analysis values a dialog hands back: bpm 40.0..260.0 (one decimal), key one of the 24
// wheel codes, energy 1..10; each absent when the user did not ask for it.
struct AnalysisChanges {
    std::optional<double> bpm;
    std::optional<std::string> key;
    std::optional<int> energy;

    bool empty() const { return !bpm && !key && !energy; }
    bool operator==(const AnalysisChanges&) const = default;
};

// Text of a std::string_view constant (UTF-8).
inline QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// A label that shows its text as plain text: file names, tag texts and captions from outside
// are never read as markup. Owned by `parent`.
QLabel* plain_label(const QString& text, QWidget* parent);

}  // namespace edit_kit
