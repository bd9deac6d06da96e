// Drops: the local paths of a drop, and the drop zone.
#include "widgets/widgets.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QUrl>
#include <QVBoxLayout>

namespace widgets {

namespace {

// A file URL may name a host; only the local machine's names stand for a local path. A
// URL for another host would otherwise become a network (UNC-style) path the user never
// meant to hand over.
bool names_this_machine(const QUrl& url)
{
    const QString host = url.host();
    return host.isEmpty() || host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0;
}

// The URL's local file taken as a path value: repeated separators and "." parts collapse and a
// folder URL's trailing separator goes, but ".." parts and links stay as given (resolving them
// could name another file than the one dropped).
QString local_path(QUrl url)
{
    url.setHost(QString());
    const QString raw = url.toLocalFile();
    if (raw.isEmpty()) return raw;
    const bool absolute = raw.startsWith(QLatin1Char('/'));
    // Exactly two leading separators name a network root and are kept as such.
    const bool network_root = raw.startsWith(QLatin1String("//")) && !raw.startsWith(QLatin1String("///"));
    QStringList parts;
    for (const QString& part : raw.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part != QLatin1String(".")) parts.append(part);
    }
    const QString prefix = network_root ? QStringLiteral("//") : absolute ? QStringLiteral("/") : QString();
    return prefix + parts.join(QLatin1Char('/'));
}

}  // namespace

QStringList paths_from_drop(const QDropEvent* event)
{
    QStringList paths;
    if (event == nullptr) return paths;
    const QMimeData* mime = event->mimeData();
    if (mime == nullptr) return paths;
    const QList<QUrl> urls = mime->urls();
    for (const QUrl& url : urls) {
        if (!url.isLocalFile() || !names_this_machine(url)) continue;
        const QString path = local_path(url);
        // A file URL without a path or with a relative one ("file:", "file:a.mp3") names no
        // dropped file; taken as a path it would name the working folder or a file in it.
        if (path.isEmpty() || QDir::isRelativePath(path)) continue;
        paths.append(path);
    }
    return paths;
}

DropZone::DropZone() : QFrame(nullptr)
{
    setAcceptDrops(true);
    setMinimumHeight(104);
    setStyleSheet(QStringLiteral(
        "QFrame { background:#171c23; border:2px dashed #8f6632; border-radius:12px; }"
        "QFrame:hover { background:#362b20; border-color:#d5a04d; }"
        "QLabel { border:none; background:transparent; color:#d8c39b; }"));
    auto* layout = new QVBoxLayout(this);
    auto* hint = new QLabel(QString::fromUtf8("Kéo & thả file nhạc hoặc thư mục vào đây\n"
                                              "MP3 · WAV · FLAC · M4A · AAC · OGG · OPUS"),
                            this);
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    // The pointer over the text counts as over the frame (hover look, drops).
    hint->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    layout->addWidget(hint);
}

void DropZone::dragEnterEvent(QDragEnterEvent* event)
{
    const QMimeData* mime = event->mimeData();
    if (mime != nullptr && mime->hasUrls()) event->acceptProposedAction();
}

void DropZone::dropEvent(QDropEvent* event)
{
    const QStringList paths = paths_from_drop(event);
    if (paths.isEmpty()) return;
    emit files_dropped(paths);
    event->acceptProposedAction();
}

}  // namespace widgets
