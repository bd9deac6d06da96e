// Adding files, the analysis queue, the saved track list, header links, the promotion banner
// and closing. What stands here is what the table and layout need from this group: adding
// bare tracks with their rows, the header links, the rename notice, the banner's display and
// the close that saves the window state. The analysis and quality jobs, the history file and
// relinking are built on these slots by the import work.

#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include "shared/branding.h"
#include "widgets/widgets.h"
#include "window/deck_view.h"

namespace deck_view {

namespace {

QString qs(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

QString DeckView::_default_history_path()
{
    // The history component names the real location; this is the same per-user data folder.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/") +
           qs(SETTINGS_ORGANIZATION) + QStringLiteral("/") + qs(SETTINGS_APPLICATION) +
           QStringLiteral("/track_history.json");
}

// The public configuration of the update area owns these links; the window opens what it is given.
QString DeckView::_support_url()
{
    return QStringLiteral("https://zalo.me/g/zelvar");
}
QString DeckView::_website_url()
{
    return QStringLiteral("https://olvane.com/zelvar");
}

QStringList DeckView::_expand_paths(const QStringList& paths)
{
    QStringList files;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (info.isFile()) {
            if (has_audio_extension(info.fileName())) files << info.absoluteFilePath();
            continue;
        }
        if (!info.isDir()) continue;
        // Folder links are not followed, so a link loop cannot make the walk endless.
        QDirIterator walk(info.absoluteFilePath(), QDir::Files | QDir::NoDotAndDotDot | QDir::Readable,
                          QDirIterator::Subdirectories);
        QStringList found;
        while (walk.hasNext()) {
            const QString file = walk.next();
            if (has_audio_extension(walk.fileName())) found << file;
        }
        found.sort();
        files << found;
    }
    return files;
}

void DeckView::add_paths(const QStringList& paths)
{
    int added = 0;
    {
        table->setUpdatesEnabled(false);
        const bool was_deferred = _defer_row_filter;
        _defer_row_filter = true;
        for (const QString& file : _expand_paths(paths)) {
            if (results.contains(file)) continue;
            models::TrackResult record{.path = file.toStdString(), .original_path = file.toStdString()};
            results.insert(file, record);
            _append_row(record);
            ++added;
        }
        _defer_row_filter = was_deferred;
        table->setUpdatesEnabled(true);
    }
    filter_tracks(search_input->text());
    status_label->setText(QStringLiteral("Đã thêm ") + QString::number(added) + QStringLiteral(" bài"));
    if (added > 0) {
        _sort_tracks(false);
        _save_history();
    }
}

void DeckView::choose_files()
{
    const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    QStringList filters;
    for (const auto suffix : AUDIO_EXTENSIONS) filters << QStringLiteral("*") + qs(suffix);
    const QStringList chosen =
        QFileDialog::getOpenFileNames(this, QStringLiteral("Chọn file nhạc"), music,
                                      QStringLiteral("Audio (") + filters.join(u' ') + QStringLiteral(")"));
    if (!chosen.isEmpty()) add_paths(chosen);
}

void DeckView::analyze_pending() {}

void DeckView::_set_analyze_enabled(bool enabled)
{
    analyze_button->setEnabled(enabled);
    top_analyze_button->setEnabled(enabled);
    if (table) _selection_changed();
}

void DeckView::save_all_changes() {}

void DeckView::show_security_dialog()
{
    if (!startup_services.security_context) {
        _prompts.information(this, QStringLiteral("Phiên bản & cập nhật"),
                             QStringLiteral("Trạng thái cập nhật không có trong lần chạy này."));
    }
}

void DeckView::open_support()
{
    QDesktopServices::openUrl(QUrl(_support_url()));
}

void DeckView::open_website()
{
    QDesktopServices::openUrl(QUrl(_website_url()));
}

void DeckView::_restore_history() {}

void DeckView::_save_history() {}

void DeckView::_schedule_history_save(int delay_ms)
{
    _history_save_timer->start(std::max(0, delay_ms));
}

void DeckView::_show_brand_migration_notice()
{
    if (setting_enabled(_setting(branding::MIGRATION_NOTICE_SETTING), false)) return;
    _set_setting(branding::MIGRATION_NOTICE_SETTING, true);
    _prompts.information(this, qs(branding::MIGRATION_NOTICE_TITLE), qs(branding::MIGRATION_NOTICE_BODY));
}

void DeckView::_start_promotion_fetch()
{
    if (_promotion_started) return;
    _promotion_started = true;
}

void DeckView::_apply_promotion(const QVariant& promotion)
{
    // The promotion record of the update area lands later; until then a map with its four
    // fields stands for it. Everything shown is plain text: the texts come from the network.
    const QVariantMap fields = promotion.toMap();
    if (fields.isEmpty()) {
        _active_promotion = QVariant();
        promotion_banner->setMaximumHeight(0);
        promotion_banner->hide();
        return;
    }
    _active_promotion = promotion;
    promotion_banner->setMaximumHeight(QWIDGETSIZE_MAX);
    promotion_title->setText(fields.value(QStringLiteral("title")).toString());
    _promotion_message_full = fields.value(QStringLiteral("message")).toString();
    promotion_message->setToolTip(plain_tooltip(_promotion_message_full));
    promotion_open_button->setText(fields.value(QStringLiteral("button_text")).toString());
    promotion_open_button->setToolTip(
        plain_tooltip(QStringLiteral("Mở ưu đãi trên website: ") + fields.value(QStringLiteral("url")).toString()));
    promotion_banner->show();
    _elide_promotion_message();
}

void DeckView::_elide_promotion_message()
{
    if (!promotion_message) return;
    const int width = promotion_message->width();
    promotion_message->setText(
        width > 1 ? promotion_message->fontMetrics().elidedText(_promotion_message_full, Qt::ElideRight, width)
                  : _promotion_message_full);
}

void DeckView::_promotion_fetch_failed(const QString& /*detail*/)
{
    promotion_banner->setMaximumHeight(0);
    promotion_banner->hide();
}

void DeckView::open_promotion() {}

void DeckView::reanalyze_selected() {}

void DeckView::relink_selected_missing_files() {}

void DeckView::relocate_selected_missing_file() {}

void DeckView::open_old_selected_folder()
{
    const auto selected = _selected_results();
    if (selected.empty()) return;
    const QString folder = QFileInfo(QString::fromStdString(selected.front().path)).absolutePath();
    if (!QFileInfo(folder).isDir()) {
        _prompts.information(this, QStringLiteral("Thư mục cũ không còn"),
                             QStringLiteral("Không còn thư mục:\n") + folder);
        return;
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

void DeckView::closeEvent(QCloseEvent* event)
{
    _history_save_timer->stop();
    _save_history();
    _save_window_state();
    QMainWindow::closeEvent(event);
}

void DeckView::dragEnterEvent(QDragEnterEvent* event)
{
    if (event->mimeData() && event->mimeData()->hasUrls())
        event->acceptProposedAction();
    else
        QMainWindow::dragEnterEvent(event);
}

void DeckView::dropEvent(QDropEvent* event)
{
    const QStringList paths = widgets::paths_from_drop(event);
    if (!paths.isEmpty()) add_paths(paths);
    event->acceptProposedAction();
}

}  // namespace deck_view
