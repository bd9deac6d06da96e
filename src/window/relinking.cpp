// Missing files and relinking: the marks, the boxes' choices and the passes that find files again.
//
// Records live by value in the window's list; a pointer from results_.find() is used only
// until the next insert or erase, and never across a call that can run events (boxes, the
// turns of the event loop in the relink pass).

#include "window/relinking.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QSet>
#include <QStringList>
#include <QUrl>
#include <algorithm>
#include <cmath>

#include "tags/metadata.h"
#include "window/deck_view_import_rules.h"
#include "window/deck_view_rules.h"

namespace relinking {

using deck_view::is_existing_regular_file;
using deck_view::qs;
using deck_view::ss;

namespace {

QString file_name_of(const QString& path)
{
    return QFileInfo(path).fileName();
}

// `listed` found again at `target`: its analysis is kept, and a track never analysed waits
// for one.
models::TrackResult relinked_record(const models::TrackResult& listed, const QString& target)
{
    // Works on a copy: the listed record stays as it is until replace_result_key puts this one in
    // its place, so a refusal there loses nothing.
    models::TrackResult record = listed;
    record.path = ss(target);
    record.original_path = record.path;
    record.status = record.analyzed() ? "Đã tìm lại file" : std::string(models::DEFAULT_TRACK_STATUS);
    // _mark_missing leaves its text with the old path in this field, and that text would otherwise
    // stay on a track whose file is found.
    record.error.clear();
    return record;
}

}  // namespace

// The result only tells a caller with `draw` false that a drawing is still owed. It is false for
// an unknown key, for a mark already in place and after the row was drawn here, so false does not
// mean that the track was left unmarked.
bool Relinking::_mark_missing(const QString& key, bool draw)
{
    // The check reads through the const list; the lookup that can write comes only once something
    // is to be changed.
    const models::TrackResult* listed = std::as_const(results_).find(key);
    if (!listed) return false;
    const std::string status = "Không tìm thấy file";
    // The old path is part of the text, so the comparison below matches only a mark made for this
    // same path.
    std::string error = "File không còn ở vị trí cũ: " + listed->path;
    if (listed->status == status && listed->error == error) {
        // Marked before and its row drawn so: a moved library is looked at again at every
        // start of an analysis, and drawing its thousands of rows again took that turn past
        // 100 ms. A row drawn as present since (the file was back for a while) is drawn again.
        const std::optional<bool> shows_missing = window_.row_shows_missing(key);
        // No value means there is no row to correct, and true means the row is already right. Only
        // false goes on, writing the same texts again for the sake of the drawing.
        if (!shows_missing || *shows_missing) return false;
    }
    models::TrackResult* record = results_.find(key);
    record->status = status;
    record->error = std::move(error);
    if (!draw) return true;
    window_.render_row_of(key, *record);
    return false;
}

// The records passed in serve only for their paths, which are also their keys in the list. The
// lists built after the first check are copied from results_ again, because a box may have
// re-keyed or changed those tracks meanwhile.
std::vector<models::TrackResult> Relinking::_resolve_missing_selection(const std::vector<models::TrackResult>& selected,
                                                                       const QString& action_label)
{
    QStringList missing;
    for (const auto& record : selected)
        if (!is_existing_regular_file(record.path)) missing << qs(record.path);
    // With every file in place the selection goes back untouched: nothing is marked and no box
    // opens.
    if (missing.isEmpty()) return selected;
    for (const QString& key : missing) _mark_missing(key);

    // Fresh copies by key: the box below can change records.
    const auto current = [this](const std::vector<QString>& keys) {
        std::vector<models::TrackResult> list;
        for (const QString& key : keys)
            if (const models::TrackResult* r = results_.find(key)) list.push_back(*r);
        // Keys that are no longer listed drop out silently, so this can be shorter than `keys`;
        // the order of the rest is kept.
        return list;
    };
    std::vector<QString> keys;
    for (const auto& record : selected) keys.push_back(qs(record.path));
    if (missing.size() == 1) {
        QString relocated;
        // Success needs both a true answer and a file at the new key. With a, b, c selected, b
        // gone and found again as d, the keys become a, d, c and the action goes on with all
        // three. Otherwise the filter below drops the lost track.
        if (_offer_relocate(missing.front(), &relocated) && is_existing_regular_file(ss(relocated))) {
            std::replace(keys.begin(), keys.end(), missing.front(), relocated);
            return current(keys);
        }
    }
    std::vector<QString> available;
    // List and disk are asked again instead of subtracting `missing`: the box may have run a
    // relinking pass, and a file that has come back counts as available.
    for (const QString& key : keys)
        if (results_.contains(key) && is_existing_regular_file(ss(key))) available.push_back(key);
    if (available.empty()) {
        window_.show_status(action_label + QStringLiteral(": không có file còn tồn tại"));
        return {};
    }
    window_.information(action_label,
                        QStringLiteral("Đã bỏ qua ") + QString::number(missing.size()) +
                            QStringLiteral(" file không còn ở vị trí cũ. Bạn có thể chọn từng file để Tìm lại file…"));
    // Copied only after the information box has closed, so the records are those listed at that
    // moment.
    return current(available);
}

// `key` names the track in the box and in the answer, while both ways of finding work on the
// window's selection. The out parameter is set to `key` first, so a cancelled box leaves the
// caller with a usable key.
bool Relinking::_offer_relocate(const QString& key, QString* relocated_key)
{
    if (relocated_key) *relocated_key = key;
    const int choice = window_.relocate_choice(key);
    if (choice == 0) return _relocate_selected_missing_file(relocated_key);
    if (choice != 1) return false;
    const QHash<QString, QString> relinked = _relink_selected_missing_files();
    // A key that the pass did not relink maps to itself. The test below then decides by the disk,
    // so a file that came back to its old place also gives true.
    const QString now = relinked.value(key, key);
    if (relocated_key) *relocated_key = now;
    return results_.contains(now) && is_existing_regular_file(ss(now));
}

bool Relinking::_relocate_selected_missing_file(QString* relocated_key)
{
    QStringList missing;
    for (const auto& record : window_.selected_results())
        if (!is_existing_regular_file(record.path)) missing << qs(record.path);
    // Tracks whose files exist are not counted: five selected with one gone is accepted, two gone
    // is not.
    if (missing.size() != 1) {
        window_.information(QStringLiteral("Tìm lại file"), QStringLiteral("Hãy chọn đúng một track đang mất file."));
        return false;
    }
    const QString old_key = missing.front();
    const QString chosen = window_.open_file(QStringLiteral("Chọn file mới cho track"), deck_view::music_folder(),
                                             deck_view::AUDIO_FILTER);
    if (chosen.isEmpty()) return false;
    // The canonical path is empty for a file that does not exist, and it resolves links, so a file
    // picked through a link gets the path of the real file as its key. The isFile() test then
    // turns a folder away.
    const QString target = QFileInfo(chosen).canonicalFilePath();
    if (target.isEmpty() || !QFileInfo(target).isFile()) {
        window_.warning(QStringLiteral("File không hợp lệ"), QStringLiteral("File đã chọn không còn tồn tại."));
        return false;
    }
    const models::TrackResult* listed = results_.find(old_key);
    if (!listed) return false;
    const double confidence = _relink_confidence(*listed, target);
    // A low score is only a question here, since the user picked the file by hand; the folder pass
    // drops such a candidate without asking. The score is shown as a rounded percentage, 0.426 as
    // 43%.
    if (confidence < deck_view::RELINK_MIN_SCORE) {
        const QString text = QStringLiteral("Tên hoặc thời lượng không giống file cũ (confidence ") +
                             QString::number(std::lround(confidence * 100.0)) +
                             QStringLiteral("%).\nBạn vẫn muốn thay đường dẫn thủ công không?");
        if (!window_.confirm(QStringLiteral("File có vẻ không khớp"), text)) return false;
    }
    // Taken afresh after the box; a file that already belongs to another listed track is refused.
    listed = results_.find(old_key);
    if (!listed) return false;
    // The old key itself is allowed as the target: the file is back in its place, and the record
    // is renewed under the same key to clear its missing mark.
    if (target != old_key && results_.contains(target)) {
        window_.warning(QStringLiteral("Tìm lại file"),
                        QStringLiteral("File đã chọn đang thuộc một track khác trong danh sách:\n") + target);
        return false;
    }
    // relinked_record has made its copy before the list changes, so `listed` is not needed once
    // the re-keying starts. After it the record is looked up under `target`, the key that its new
    // path gives.
    if (!window_.replace_result_key(old_key, relinked_record(*listed, target))) return false;
    // Re-keying drew the row; a started scan draws it again with its pending mark.
    window_.schedule_quality_scan(*results_.find(target));
    window_.save_history();
    window_.show_status(QStringLiteral("Đã tìm lại: ") + file_name_of(target));
    if (relocated_key) *relocated_key = target;
    return true;
}

void Relinking::open_old_selected_folder()
{
    const auto selected = window_.selected_results();
    if (selected.empty()) return;
    // Only the first selected track counts. Its folder is worked out from the path's text, so this
    // also works when the file itself is gone.
    const QString folder = QFileInfo(qs(selected.front().path)).absolutePath();
    if (!QFileInfo(folder).isDir()) {
        window_.information(QStringLiteral("Thư mục cũ không còn"), QStringLiteral("Không còn thư mục:\n") + folder);
        return;
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

double Relinking::_relink_confidence(const models::TrackResult& result, const QString& candidate) const
{
    const double name = deck_view::relink_name_score(qs(result.path), candidate);
    std::optional<double> candidate_duration;
    // The candidate is opened for its length only when the record has one to compare with;
    // otherwise the duration rule gets no candidate value.
    if (result.duration) candidate_duration = metadata::read_audio_duration(ss(candidate));
    return deck_view::relink_combined_score(name,
                                            deck_view::relink_duration_score(result.duration, candidate_duration));
}

// Matching is done once for all the missing tracks, then the matches are applied one by one with
// events running in between. Each one is therefore checked against the list again before it is
// used.
QHash<QString, QString> Relinking::_relink_selected_missing_files()
{
    QHash<QString, QString> relinked;
    std::vector<deck_view::RelinkMissing> missing;
    for (const auto& record : window_.selected_results())
        if (!is_existing_regular_file(record.path))
            missing.push_back({qs(record.path), qs(record.path), record.duration});
    if (missing.empty()) {
        window_.information(QStringLiteral("Tìm lại file"),
                            QStringLiteral("Các file đang chọn vẫn tồn tại ở vị trí cũ."));
        return relinked;
    }
    QString start = deck_view::music_folder();
    // The folder box opens at the first old folder that still exists, and at the music folder when
    // none does.
    for (const auto& m : missing)
        if (const QString parent = QFileInfo(m.path).absolutePath(); QFileInfo(parent).isDir()) {
            start = parent;
            break;
        }
    const QString folder = window_.choose_folder(QStringLiteral("Chọn thư mục để tìm lại file nhạc"), start);
    if (folder.isEmpty()) return relinked;
    const QString total = QString::number(missing.size());
    window_.show_status(QStringLiteral("Đang tìm lại ") + total + QStringLiteral(" file…"));

    const QStringList candidates = deck_view::expand_audio_paths({folder});
    QSet<QString> missing_keys;
    for (const auto& m : missing) missing_keys.insert(m.key);
    QStringList live;
    for (const auto& entry : results_.entries())
        if (!missing_keys.contains(entry.first) && is_existing_regular_file(entry.second.path)) {
            // Files held by tracks that are present go to the matching in canonical form, so that
            // links do not hide that two paths are one file. The key stands in when the file
            // vanishes before it can be resolved.
            const QString canonical = QFileInfo(entry.first).canonicalFilePath();
            live << (canonical.isEmpty() ? entry.first : canonical);
        }
    const auto read_duration = [](const QString& path) { return metadata::read_audio_duration(ss(path)); };
    QHash<QString, QString> matches;
    for (const auto& [key, file] : deck_view::find_relink_matches(missing, candidates, live, read_duration))
        matches.insert(key, file);

    std::vector<std::pair<QString, QString>> repaired;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        window_.show_status(QStringLiteral("Đang ghép file ") + QString::number(i + 1) + QStringLiteral("/") + total +
                            QStringLiteral("…"));
        // Lets the status line repaint during a long pass. User actions can run here too, so
        // nothing looked up in results_ earlier may be used after it; `missing` and `matches` are
        // local and stay valid.
        QCoreApplication::processEvents();
        const QString old_key = missing[i].key;
        if (!matches.contains(old_key)) continue;
        const QString target = QFileInfo(matches.value(old_key)).absoluteFilePath();
        // Events ran above: the track may have left the list, been found, or its file may
        // have been taken by another track since the matching.
        const auto still_open = [&] {
            const models::TrackResult* r = results_.find(old_key);
            return r && !is_existing_regular_file(r->path) && (target == old_key || !results_.contains(target));
        };
        if (!still_open()) continue;
        // The dereference relies on still_open() having just found the record.
        const double confidence = _relink_confidence(*results_.find(old_key), target);
        if (confidence < deck_view::RELINK_MIN_SCORE) continue;
        // Three bands: under the minimum the candidate is dropped, from there up to this limit the
        // user decides, and from the limit on it is attached without a question.
        if (confidence < deck_view::RELINK_CONFIRM_BELOW) {
            const QString text = QStringLiteral("Ứng viên cho ") + file_name_of(old_key) + QStringLiteral(":\n") +
                                 file_name_of(target) + QStringLiteral("\nConfidence: ") +
                                 QString::number(std::lround(confidence * 100.0)) +
                                 QStringLiteral("%\n\nGắn file này vào track?");
            if (!window_.confirm(QStringLiteral("Xác nhận file tìm thấy"), text)) continue;
            // Asked a second time because the box ran events while it was open.
            if (!still_open()) continue;
        }
        if (!window_.replace_result_key(old_key, relinked_record(*results_.find(old_key), target))) continue;
        relinked.insert(old_key, target);
        repaired.emplace_back(file_name_of(old_key), file_name_of(target));
    }
    // Counted from the final state, not as total less repaired. With 5 missing, 3 relinked and 1
    // back in its old place by itself, this gives 1, not 2. A track that has left the list counts
    // as unresolved.
    int unresolved = 0;
    for (const auto& m : missing) {
        const QString now = relinked.value(m.key, m.key);
        if (!results_.contains(now) || !is_existing_regular_file(ss(now))) ++unresolved;
    }
    // One save covers the whole pass, and it comes before the result box, so the new paths do not
    // wait for the user to close it.
    window_.save_history();
    window_.show_status(QStringLiteral("Đã tìm lại ") + QString::number(repaired.size()) + QStringLiteral("/") + total +
                        QStringLiteral(" file"));
    window_.information(QStringLiteral("Kết quả tìm lại file"), deck_view::relink_result_text(repaired, unresolved));
    return relinked;
}

}  // namespace relinking
