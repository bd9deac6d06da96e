// Stand-ins for the import group's services that the file actions call: path re-keying, the
// pending-change set, the missing-file step, the tag write in the sidebar's format, the wait
// for quality scans and the outcome report. The import group owns these; its versions
// replace this file when they land (the declarations in deck_view.h match them).

#include <QCoreApplication>
#include <QFileInfo>
#include <QLabel>
#include <QThreadPool>

#include "tags/metadata.h"
#include "window/deck_view.h"
#include "window/deck_view_action_rules.h"

namespace deck_view {

namespace {

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

// Longest wait for running quality scans before a file is changed, in ms.
constexpr int QUALITY_SCAN_WAIT_MS = 2500;

}  // namespace

void DeckView::_write_tags_current_format(models::TrackResult& result)
{
    const std::string format = _energy_format() == QStringLiteral("letter") ? "letter" : "numeric";
    metadata::write_tags(result, _energy_target().toStdString(), format);
}

void DeckView::_finish_file_action(const QString& verb, int count, const QStringList& errors)
{
    status_label->setText(verb + QStringLiteral(" ") + QString::number(count) + QStringLiteral(" file"));
    if (!errors.isEmpty())
        _prompts.warning(this, QStringLiteral("Một số file chưa xử lý được"), reported_errors_text(errors));
}

void DeckView::_wait_for_quality_scans()
{
    if (quality_thread_pool->activeThreadCount() == 0) return;
    quality_thread_pool->waitForDone(QUALITY_SCAN_WAIT_MS);
    QCoreApplication::processEvents();
}

bool DeckView::_replace_result_key(const QString& old_key, const models::TrackResult& result)
{
    const QString new_key = qs(result.path);
    const auto row = row_by_path.constFind(old_key);
    if (row == row_by_path.constEnd()) return false;
    if (new_key != old_key && results.contains(new_key)) return false;
    const int row_number = *row;
    const bool pending = _pending_file_changes.contains(old_key);
    if (new_key != old_key) {
        if (!results.rekey(old_key, new_key)) results.insert(new_key, result);
        row_by_path.remove(old_key);
        _pending_file_changes.remove(old_key);
    }
    results.insert(new_key, result);
    row_by_path.insert(new_key, row_number);
    if (pending) _pending_file_changes.insert(new_key);
    _render_row(row_number, result);
    _save_history();
    return true;
}

void DeckView::_mark_pending_file_change(const models::TrackResult& result)
{
    _pending_file_changes.insert(qs(result.path));
}

void DeckView::_clear_pending_file_change(const models::TrackResult& result, const QString& old_key)
{
    if (!old_key.isEmpty()) _pending_file_changes.remove(old_key);
    _pending_file_changes.remove(qs(result.path));
}

void DeckView::_mark_missing(const QString& key)
{
    models::TrackResult* record = results.find(key);
    if (!record) return;
    record->status = "Không tìm thấy file";
    record->error = "File không còn ở vị trí cũ: " + record->path;
    const auto row = row_by_path.constFind(key);
    if (row != row_by_path.constEnd()) _render_row(*row, *record);
}

std::vector<models::TrackResult> DeckView::_resolve_missing_selection(const std::vector<models::TrackResult>& selected,
                                                                      const QString& action_label)
{
    std::vector<models::TrackResult> present;
    QStringList missing;
    for (const auto& record : selected) {
        if (QFileInfo(qs(record.path)).isFile())
            present.push_back(record);
        else
            missing << qs(record.path);
    }
    if (missing.isEmpty()) return selected;
    for (const QString& key : missing) _mark_missing(key);
    if (missing.size() == 1 && _offer_relocate(missing.front())) {
        std::vector<models::TrackResult> refreshed;
        for (const auto& record : selected)
            if (const models::TrackResult* now = results.find(qs(record.path))) refreshed.push_back(*now);
        return refreshed;
    }
    if (present.empty()) {
        status_label->setText(action_label + QStringLiteral(": không có file còn tồn tại"));
        return {};
    }
    _prompts.information(this, action_label,
                         QStringLiteral("Đã bỏ qua ") + QString::number(missing.size()) +
                             QStringLiteral(" file không còn ở vị trí cũ. Bạn có thể chọn từng file để Tìm lại file…"));
    return present;
}

bool DeckView::_offer_relocate(const QString& /*key*/, QString* /*relocated_key*/)
{
    // Relocation belongs to the import group; until it lands a missing file stays missing.
    return false;
}

}  // namespace deck_view
