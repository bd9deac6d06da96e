// The automatic fix's planning: tags, the rename's base and its free name.

#include "window/auto_fix.h"

#include <QFileInfo>
#include <QStringList>
#include <exception>
#include <optional>

#include "records/history.h"
#include "tags/metadata.h"
#include "window/deck_view_import_rules.h"
#include "window/deck_view_rules.h"

namespace auto_fix {

namespace {

using deck_view::qs;
using deck_view::ss;
using deck_view::stem_matches_rename;

QString stem_of(const QString& path)
{
    return QFileInfo(path).completeBaseName();
}

// The renamer's own numbering of a taken name: "<stem> (n)<suffix>" in the same folder.
QString numbered_path(const QString& path, int n)
{
    const QFileInfo info(path);
    const QString suffix = info.suffix().isEmpty() ? QString() : QStringLiteral(".") + info.suffix();
    return info.path() + u'/' + info.completeBaseName() + QStringLiteral(" (") + QString::number(n) +
           QStringLiteral(")") + suffix;
}

// The text every pattern has between the file name and the values it adds, when there is one
// (" - " in all of them), found from the patterns themselves.
const QString& pattern_joint()
{
    static const QString joint = [] {
        const QString wanted = QStringLiteral(" - ");
        for (const auto& [pattern, template_text] : metadata::PATTERNS) {
            const QString text = qs(std::string(template_text));
            if (text.contains(QStringLiteral("{filename}")) && !text.contains(wanted)) return QString();
        }
        return wanted;
    }();
    return joint;
}

// The part of `stem` before the name a pattern would add to it for `analyzed`'s values, or
// none: a file named by an earlier automatic rename whose record lost that rename (a list
// restored from before it, then relinked) carries the suffix already, and renaming it from
// its whole stem would add the suffix twice. Every pattern with the file name in it, both
// key and energy formats and both paddings are tried; a number the renamer adds to a taken
// name (" (2)") may follow.
std::optional<QString> stem_before_automatic_suffix(const QString& stem, const models::TrackResult& analyzed)
{
    // The text a pattern adds around the name holds its joint, so a stem without it holds no
    // such text: the 120 names below (some 0.4 ms of every automatic fix) are not built.
    if (!pattern_joint().isEmpty() && !stem.contains(pattern_joint())) return std::nullopt;
    // Stands for the base stem in the built names; the renamer keeps letters and digits as
    // they are, and no pattern or value holds this text.
    const QString marker = QStringLiteral("ZlvBaseStemMarker7q");
    // The stem itself and, where it ends in one, the stem before a " (n)"; longest first.
    QStringList heads;
    for (qsizetype end = stem.size(); end > 0; --end)
        if (QString head = stem.left(end); stem_matches_rename(stem, head)) heads << std::move(head);
    for (const char* key_format : {"camelot", "musical"})
        for (const char* energy_format : {"numeric", "letter"})
            for (const auto& [pattern, _template] : metadata::PATTERNS)
                for (bool zero_pad : {false, true}) {
                    const QString built =
                        QFileInfo(qs(metadata::build_renamed_path(analyzed, std::string(pattern), zero_pad, ss(marker),
                                                                  key_format, energy_format)))
                            .completeBaseName();
                    const qsizetype at = built.indexOf(marker);
                    if (at < 0) continue;
                    const QString before = built.left(at);
                    const QString after = built.mid(at + marker.size());
                    if (before.isEmpty() && after.isEmpty()) continue;
                    for (const QString& head : heads) {
                        if (head.size() > before.size() + after.size() && head.startsWith(before) &&
                            head.endsWith(after))
                            return head.mid(before.size(), head.size() - before.size() - after.size());
                    }
                }
    return std::nullopt;
}

}  // namespace

AutoFix::AutoFix(const deck_view::TrackList& results, track_writes::TrackWrites& writes, const QString& history_path,
                 Window window)
    : results_(results), writes_(writes), history_path_(history_path), window_(std::move(window))
{
}

std::function<void(models::TrackResult&)> AutoFix::_tag_writer()
{
    const std::string target = ss(window_.energy_target());
    if (window_.energy_format() == QStringLiteral("letter"))
        return [target](models::TrackResult& result) { metadata::write_tags(result, target, "letter"); };
    return [target](models::TrackResult& result) { metadata::write_tags(result, target); };
}

void AutoFix::_write_tags_current_format(models::TrackResult& result)
{
    writes_.run_with(result, [write = _tag_writer()](models::TrackResult& written) { write(written); });
}

QString AutoFix::_auto_rename_base(const models::TrackResult& previous) const
{
    const QString current_stem = stem_of(qs(previous.path));
    // What the last automatic rename of the track produced: when the name is still that one,
    // the base it was made from stands, even after the values changed since (the candidates
    // below use the present values and would take the longer name as the base).
    if (const auto& note = previous.auto_rename; note && stem_matches_rename(current_stem, qs(note->produced_stem)))
        return qs(note->base_stem);
    if (!previous.original_path || !previous.analyzed()) return current_stem;
    const QString first = stem_of(qs(*previous.original_path));
    // Still under its first name: the base is that name whether a candidate below matches or
    // not, so the candidates are not built (8 forms of 15 patterns: 60 000 names for a batch
    // of 500 files).
    if (current_stem == first) return current_stem;
    const std::string first_stem = ss(first);
    for (const char* key_format : {"camelot", "musical"})
        for (const char* energy_format : {"numeric", "letter"})
            for (const auto& [pattern, _template] : metadata::PATTERNS)
                for (bool zero_pad : {false, true}) {
                    const QString candidate = stem_of(qs(metadata::build_renamed_path(
                        previous, std::string(pattern), zero_pad, first_stem, key_format, energy_format)));
                    if (stem_matches_rename(current_stem, candidate)) return qs(first_stem);
                }
    return current_stem;
}

QString AutoFix::_pattern_rename_base(const models::TrackResult& previous, const models::TrackResult& analyzed) const
{
    QString base = _auto_rename_base(previous);
    // A name that carries this analysis's automatic suffix already, with no record of the
    // rename that put it there (another list, a restored list): the suffix is not added twice.
    if (base == stem_of(qs(previous.path)) && analyzed.analyzed())
        if (const auto before = stem_before_automatic_suffix(base, analyzed)) base = *before;
    return base;
}

QString AutoFix::_free_rename_path(const models::TrackResult& record, const QString& source, const QString& base,
                                   const std::string& pattern, bool zero_pad, const std::string& key_format,
                                   const std::string& energy_format) const
{
    const QString wanted =
        qs(metadata::build_renamed_path(record, pattern, zero_pad, ss(base), key_format, energy_format));
    // Listed keys and names promised to earlier writes count as taken like files on disk: a
    // track whose file is away must not lose its key to this one.
    const auto taken = [&](const QString& path) {
        return path != source && (results_.contains(path) || writes_.is_promised(path) || QFileInfo::exists(path) ||
                                  QFileInfo(path).isSymLink());
    };
    QString destination = wanted;
    for (int n = 2; taken(destination); ++n) destination = numbered_path(wanted, n);
    return destination;
}

track_writes::AutoFixPlan AutoFix::_plan_auto_fix(const models::TrackResult& previous,
                                                  const models::TrackResult& analyzed)
{
    track_writes::AutoFixPlan plan;
    plan.write_tags = _tag_writer();
    plan.journal_intent = [path = ss(history_path_)](const std::string& old_path, const models::TrackResult& renamed) {
        history::append_intended_rename(path, old_path, renamed);
    };
    if (!writes_.renames_may_go()) {
        plan.rename_error = QString::fromUtf8(track_writes::RENAMES_PAUSED_TEXT);
        return plan;
    }
    try {
        const std::string pattern = ss(window_.pattern());
        const bool zero_pad = window_.zero_pad();
        const QString base = _pattern_rename_base(previous, analyzed);
        const std::string key_format = ss(window_.key_format());
        const std::string energy_format = ss(window_.energy_format());
        const QString source = qs(analyzed.path);
        const QString destination =
            _free_rename_path(analyzed, source, base, pattern, zero_pad, key_format, energy_format);
        if (destination != source) {
            plan.destination = destination;
            plan.base = base;
            writes_.promise_name(destination);
        }
    } catch (const std::exception& error) {
        plan.rename_error = QString::fromStdString(error.what());
    }
    return plan;
}

void AutoFix::_tell_renames_held()
{
    window_.warning(
        QStringLiteral("Chưa đổi tên file"),
        QStringLiteral("Danh sách bài chưa lưu được vào:\n") + history_path_ +
            QStringLiteral("\n\nTag vẫn được ghi, nhưng file chưa được đổi tên để không file nào nằm ngoài "
                           "danh sách đã lưu. Các file này sẽ được đổi tên ngay khi danh sách lưu lại được."));
}

}  // namespace auto_fix
