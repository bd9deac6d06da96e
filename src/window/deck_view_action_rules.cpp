/*
 * Builds the texts shown around file actions on tracks and applies hand-entered BPM, key and
 * energy to a track record. The text builders only format their arguments, and the listing ones
 * share one bullet routine. Manual edits funnel into one function that validates first, then
 * writes, then settles status and error. A batch edit first passes its ticked values through a
 * completeness check, which returns the changes to store without touching the record.
 */
#include "window/deck_view_action_rules.h"

#include <cmath>

#include "base/errors.h"
#include "shared/camelot.h"
#include "window/deck_view_rules.h"

namespace deck_view {

namespace {

constexpr double MIN_MANUAL_BPM = 40.0;
constexpr double MAX_MANUAL_BPM = 260.0;
constexpr int MIN_MANUAL_ENERGY = 1;
constexpr int MAX_MANUAL_ENERGY = 10;

void check_bpm(double bpm)
{
    // Written as a negated range test so that NaN, which fails both comparisons, is rejected too;
    // both ends, 40 and 260, are accepted.
    if (!(bpm >= MIN_MANUAL_BPM && bpm <= MAX_MANUAL_BPM))
        throw errors::ValueError("BPM phải nằm trong khoảng 40–260.");
}

void check_energy(double energy)
{
    if (!(energy >= MIN_MANUAL_ENERGY && energy <= MAX_MANUAL_ENERGY))
        throw errors::ValueError("Kivo Energy phải nằm trong khoảng 1–10.");
}

// The code as stored: trimmed, upper case, no leading zeros.
std::string normalized_code(const std::string& code)
{
    // Trimming comes before the zero loop, which looks only at the first character: " 08a "
    // becomes "08A", then "8A".
    QString text = qs(code).trimmed().toUpper();
    while (text.startsWith(QLatin1Char('0'))) text.remove(0, 1);
    return text.toStdString();
}

}  // namespace

QString error_line(const std::string& path, const QString& message)
{
    return display_file_name(path) + QStringLiteral(": ") + message;
}

QString reported_errors_text(const QStringList& errors)
{
    return errors.mid(0, MAX_REPORTED_ERRORS).join(u'\n');
}

QString bulleted_names(const QStringList& names, int listed)
{
    // size() is passed as the total, so the closing count line appears only when the list itself
    // is longer than `listed`.
    return bulleted_names(names, listed, names.size());
}

QString bulleted_names(const QStringList& names, int listed, qsizetype total)
{
    QStringList lines;
    for (const QString& name : names.mid(0, listed)) lines << QStringLiteral("• ") + name;
    // The remainder is counted from `total`, not from `names`: with 5 listed out of 12, the last
    // line says 7. Callers passing a partial list must therefore supply at least the first
    // `listed` names.
    if (total > listed)
        lines << QStringLiteral("… và ") + QString::number(total - listed) + QStringLiteral(" file khác");
    return lines.join(u'\n');
}

QString shortened_status_text(qsizetype count)
{
    // An empty result lets the caller append this unconditionally.
    if (count <= 0) return {};
    return QStringLiteral(" · ") + QString::number(count) + QStringLiteral(" tên được rút gọn");
}

QString shortened_names_text(const QStringList& names)
{
    return QString::number(names.size()) +
           QStringLiteral(
               " tên mới dài quá 255 byte nên được rút gọn ở ranh giới từ, giữ nguyên phần mở rộng "
               "và Key/BPM/Kivo Energy:\n\n") +
           bulleted_names(names, SHORTENED_LISTED_NAMES);
}

QString rename_question_text(const QStringList& preview_names, int total)
{
    // Only the first names are previewed; the rest of the tracks are counted.
    return QStringLiteral("Tên mới dự kiến:\n\n") + bulleted_names(preview_names, RENAME_PREVIEW_NAMES, total) +
           QStringLiteral("\n\nKhông ghi đè file trùng tên. Tiếp tục?");
}

QString delete_warning_text(const QStringList& names)
{
    return QStringLiteral("Thao tác này không thể hoàn tác và không đưa vào Thùng rác:\n\n") +
           bulleted_names(names, DELETE_LISTED_NAMES);
}

QString copy_filter(const QString& suffix)
{
    return QStringLiteral("Audio (*") + suffix + QStringLiteral(");;Tất cả file (*)");
}

void apply_manual_changes(models::TrackResult& result, const edit_kit::AnalysisChanges& changes)
{
    if (changes.bpm) check_bpm(*changes.bpm);
    if (changes.energy) check_energy(*changes.energy);
    // The key is parsed into locals because a bad code throws; nothing has been written to the
    // record by then, so a failed edit leaves it whole.
    std::string camelot_code, musical_key;
    if (changes.key) {
        const auto [root, mode] = camelot::from_camelot(*changes.key);
        camelot_code = normalized_code(*changes.key);
        musical_key = camelot::display_key(root, mode);
    }
    if (changes.bpm) {
        result.bpm = *changes.bpm;
        result.bpm_type = "Manual";
        // A typed tempo is a single value, so the range collapses onto it: 128 gives 128 for both
        // ends. The fields cleared below described the replaced analysis.
        result.bpm_min = *changes.bpm;
        result.bpm_max = *changes.bpm;
        result.bpm_transition_at.reset();
        result.grid_confidence.reset();
        result.time_signature.clear();
        result.bpm_note = "BPM đã được người dùng sửa thủ công; Grid Confidence không còn áp dụng.";
    }
    if (changes.key) {
        result.camelot = camelot_code;
        result.musical_key = musical_key;
    }
    if (changes.energy) result.energy = *changes.energy;
    // The new values are already stored here; only the status and error of a failed analysis
    // survive the edit.
    if (analysis_failed(result)) return;
    result.status = "Đã sửa Tag";
    result.error.clear();
}

bool analysis_failed(const models::TrackResult& result)
{
    // Both parts are needed: an error under another status, such as one from a failed write, does
    // not count as a failed analysis.
    return !result.error.empty() && (result.status == ANALYSIS_FAILED_STATUS || result.status == REANALYSIS_FAILED_STATUS);
}

void keep_analysis_failure(const models::TrackResult& before, models::TrackResult& after)
{
    // `before` has to be a copy taken ahead of the action, since the action may already have
    // overwritten these fields.
    if (!analysis_failed(before)) return;
    after.status = before.status;
    after.error = before.error;
}

void apply_manual_tag(models::TrackResult& result, double bpm, const std::string& camelot, double energy)
{
    // Energy is range-checked before truncation, so 10.5 is refused instead of becoming 10, while
    // 7.9 is stored as 7.
    check_bpm(bpm);
    check_energy(energy);
    apply_manual_changes(result, {.bpm = bpm, .key = camelot, .energy = static_cast<int>(std::trunc(energy))});
}

std::optional<edit_kit::AnalysisChanges> batch_analysis_values(const models::TrackResult& result,
                                                               const edit_kit::AnalysisChanges& ticked)
{
    if (ticked.empty()) return std::nullopt;
    // Missing values fall back to 0, which lies below both minimums, so the range test below also
    // catches absent ones.
    const double bpm = ticked.bpm ? *ticked.bpm : result.bpm.value_or(0.0);
    const std::string key = ticked.key ? *ticked.key : result.camelot;
    const int energy = ticked.energy ? *ticked.energy : result.energy.value_or(0);
    if (key.empty() || !(bpm >= MIN_MANUAL_BPM && bpm <= MAX_MANUAL_BPM) || energy < MIN_MANUAL_ENERGY ||
        energy > MAX_MANUAL_ENERGY)
        throw errors::ValueError("Key/BPM/Kivo Energy chưa đủ để ghi. Hãy phân tích trước hoặc tick đủ cả ba trường.");
    // A wheel code the track carried itself is checked as well: the tags take all three.
    (void)camelot::from_camelot(key);
    // Only the ticked values are returned; the track's own ones served the check, so an unticked
    // BPM keeps its analysis instead of turning "Manual".
    return ticked;
}

}  // namespace deck_view
