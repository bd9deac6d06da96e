/*
 * Turns given files and folders into a list of tracks without repeats, clears temporary copies
 * left by an earlier run, pairs missing tracks with files found on disk, and words the status
 * lines and message boxes about this work. Expansion only reports leftover copies; removing them
 * is a separate call that compares their file times with the moment the program loaded. Relinking
 * reduces each file name to a signature, scores pairs of signatures, blends in the durations where
 * both are known, and accepts a pair only when it stands out. Apart from that load time and the
 * compiled patterns, nothing is kept between calls.
 */
#include "window/deck_view_import_rules.h"

#include <sys/stat.h>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include "base/file_safety.h"
#include "scan/quality.h"
#include "tags/metadata.h"
#include "window/deck_view_action_rules.h"
#include "window/deck_view_rules.h"

namespace deck_view {

namespace {

QString lower_file_name(const QString& path)
{
    return QFileInfo(path).fileName().toLower();
}

// Longest common block of a[alo:ahi] and b[blo:bhi], earliest in a, then in b (difflib's rule).
void matching_characters(const QString& a, int alo, int ahi, const QString& b, int blo, int bhi, int& total)
{
    // An empty range on either side ends the recursion, so the two calls at the end need no checks
    // of their own.
    if (alo >= ahi || blo >= bhi) return;
    int best_i = alo, best_j = blo, best_size = 0;
    // Two rows replace a full table: a cell holds the length of the common run ending at a[i] and
    // b[j], which is one more than the cell diagonally before it. Columns are shifted by one so
    // that column 0 stays 0 and j == blo needs no special case.
    std::vector<int> previous(static_cast<std::size_t>(bhi - blo + 1), 0);
    std::vector<int> current(previous.size(), 0);
    for (int i = alo; i < ahi; ++i) {
        for (int j = blo; j < bhi; ++j) {
            const std::size_t jj = static_cast<std::size_t>(j - blo + 1);
            current[jj] = a[i] == b[j] ? previous[jj - 1] + 1 : 0;
            // The strict comparison keeps the first block among equally long ones, which gives the
            // earliest position in a and then in b. With a "abcd" and b "bcde" the run "bcd" ends
            // at i = 3, j = 2 with size 3, so best_i is 1 and best_j is 0.
            if (current[jj] > best_size) {
                best_size = current[jj];
                best_i = i - best_size + 1;
                best_j = j - best_size + 1;
            }
        }
        std::swap(previous, current);
        std::fill(current.begin(), current.end(), 0);
    }
    if (best_size == 0) return;
    // The total runs through the whole recursion, so the outermost caller must start it at 0. Only
    // text left of the block on both sides, or right of it on both sides, is matched further;
    // matches therefore never cross.
    total += best_size;
    matching_characters(a, alo, best_i, b, blo, best_j, total);
    matching_characters(a, best_i + best_size, ahi, b, best_j + best_size, bhi, total);
}

// Returns the distinct words in sorted order. signature_score depends on both: the binary search
// needs the order, and the word counts would be wrong with repeats.
QStringList word_set(const QString& signature)
{
    QStringList words = signature.split(u' ', Qt::SkipEmptyParts);
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    return words;
}

// An audio file the user's paths can mean: not a temporary copy that a write cut short by a
// crash left beside its file.
bool is_track_file(const QFileInfo& info)
{
    // isFile follows links, so a link to an audio file counts as a track while a folder named like
    // one, or a broken link, does not.
    return info.isFile() && has_audio_extension(info.fileName()) &&
           !metadata::is_temporary_copy_name(info.fileName().toStdString());
}

// The name of a temporary copy the tag writer or the file copier made of a track: both only
// ever copy tracks, and tracks carry an audio extension.
bool is_leftover_name(const QString& file_name)
{
    return has_audio_extension(file_name) && metadata::is_temporary_copy_name(file_name.toStdString());
}

// Milliseconds since the epoch at static initialisation, as the program loads.
const qint64 PROGRAM_START_MS =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();

}  // namespace

// Folders are walked through all their levels, while a path to a single file is taken only if it
// is a track. Temporary copies are reported only when found inside a folder; one named directly is
// dropped. Nothing is deleted here, the caller hands the copies to remove_stale_temporary_copies.
PathExpansion expand_audio_paths_and_leftovers(const QStringList& paths)
{
    QStringList found;
    PathExpansion expansion;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (info.isDir()) {
            // No FollowSymlinks: links to folders are listed but not entered (no cycles);
            // QDirIterator passes over folders it cannot open.
            QDirIterator walk(info.absoluteFilePath(), QDir::Files | QDir::Hidden | QDir::System,
                              QDirIterator::Subdirectories);
            while (walk.hasNext()) {
                const QString file = walk.next();
                const QFileInfo entry = walk.fileInfo();
                if (is_track_file(entry))
                    found << file;
                else if (is_leftover_name(entry.fileName()))
                    expansion.temporary_copies << file;
            }
        } else if (is_track_file(info)) {
            found << info.absoluteFilePath();
        }
    }
    QStringList resolved;
    QSet<QString> seen;
    for (const QString& file : found) {
        // The canonical path resolves links and "..", so a file reached through its folder and
        // again through a link is listed once, at the place it was first found. It is empty for a
        // file that has vanished since the walk, and that file is skipped.
        const QString canonical = QFileInfo(file).canonicalFilePath();
        if (canonical.isEmpty() || seen.contains(canonical)) continue;
        seen.insert(canonical);
        resolved << canonical;
    }
    // Each sort key made once, not at every comparison.
    std::vector<std::pair<QString, QString>> keyed;
    keyed.reserve(static_cast<std::size_t>(resolved.size()));
    // The order in which the two arguments are evaluated does not matter: std::move is only a
    // cast, and the string is taken when the pair is built, after the key has been made.
    for (QString& file : resolved) keyed.emplace_back(lower_file_name(file), std::move(file));
    // Only the lower-case file name is compared, not the folder. Stability keeps files of the same
    // name from different folders in the order they were found.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // The strings of resolved have been moved out by now, but its size is still the number of
    // files.
    expansion.audio_files.reserve(resolved.size());
    for (auto& entry : keyed) expansion.audio_files << std::move(entry.second);
    return expansion;
}

QStringList expand_audio_paths(const QStringList& paths)
{
    return expand_audio_paths_and_leftovers(paths).audio_files;
}

// Falls back to the home folder when there is no Music folder, so a file dialog starts in a place
// that normally exists.
QString music_folder()
{
    const QString music = QDir::homePath() + QStringLiteral("/Music");
    return QFileInfo(music).isDir() ? music : QDir::homePath();
}

// The same moment is returned at each call, since it was fixed when the program loaded and not
// when this was first asked for.
QDateTime program_started_at()
{
    return QDateTime::fromMSecsSinceEpoch(PROGRAM_START_MS, Qt::UTC);
}

// Returns how many copies were removed. The candidates are checked again here by name and kind, so
// a list holding other files does no harm to them; a file that cannot be examined is passed over
// and the rest still go.
int remove_stale_temporary_copies(const QStringList& candidates, const QDateTime& started_at)
{
    int removed = 0;
    // The file times in milliseconds since the epoch, as the start is: no local time is
    // looked up (a worker does this while the GUI thread draws dates).
    const qint64 start_ms = started_at.toMSecsSinceEpoch();
    // Fractions of a millisecond are cut off: 12 s and 345 678 901 ns give 12 345. A copy touched
    // in the very millisecond of the start therefore compares equal, and the >= below keeps it.
    const auto ms = [](const timespec& t) { return static_cast<qint64>(t.tv_sec) * 1000 + t.tv_nsec / 1000000; };
    for (const QString& path : candidates) {
        struct stat st {};
        // lstat looks at a link itself instead of its target, so a link bearing such a name fails
        // the regular-file test and stays.
        if (!is_leftover_name(QFileInfo(path).fileName()) || ::lstat(QFile::encodeName(path).constData(), &st) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        // Both times: a copy being written now has a fresh status time whatever its
        // modification time says.
        if (ms(st.st_mtim) >= start_ms || ms(st.st_ctim) >= start_ms) continue;
        // The times only say "older than the start" by the clock that set them: a copy this
        // program is writing goes by its name, never by its age.
        if (file_safety::remove_unless_in_use(QFile::encodeName(path).toStdString())) ++removed;
    }
    return removed;
}

// Looks only at the entries directly in each folder, unlike the expansion, which also walks the
// subfolders. A folder that does not exist lists nothing and adds 0 to the count.
int remove_stale_temporary_copies_in(const QStringList& folders, const QDateTime& started_at)
{
    int removed = 0;
    for (const QString& folder : folders) {
        const QDir dir(folder);
        QStringList candidates;
        for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System))
            if (is_leftover_name(name)) candidates << dir.filePath(name);
        removed += remove_stale_temporary_copies(candidates, started_at);
    }
    return removed;
}

// Reduces a file name to the words that should survive a retagging or renaming, joined by single
// spaces. A searchable text of "my song 8a 128 bpm" loses the key, the tempo and the label and
// leaves "my song". The result is empty when nothing but such parts was there, which the callers
// must treat as no evidence.
QString relink_name_signature(const QString& path)
{
    static const QRegularExpression::PatternOptions unicode = QRegularExpression::UseUnicodePropertiesOption;
    // In order: bracketed parts, keys from 1 to 12 followed by a or b, numbers from 60 to 249 with
    // optional decimals, and the labels themselves. The word boundaries keep "1280" or "keyboard"
    // whole. Each match becomes a space, so the words on its two sides do not run together.
    static const QRegularExpression patterns[] = {
        QRegularExpression(QStringLiteral("\\[[^\\]]*\\]"), unicode),
        QRegularExpression(QStringLiteral("\\b(?:0?[1-9]|1[0-2])[ab]\\b"), unicode),
        QRegularExpression(QStringLiteral("\\b(?:[6-9]\\d|1\\d{2}|2[0-4]\\d)(?:[.,]\\d+)?\\b"), unicode),
        QRegularExpression(QStringLiteral("\\b(?:bpm|tempo|key|energy)\\b"), unicode),
    };
    // Only lower-case ASCII letters and digits form words, so the text must already be folded by
    // searchable_text; other characters act as separators.
    static const QRegularExpression word(QStringLiteral("[a-z0-9]+"));
    QString text = searchable_text(QFileInfo(path).completeBaseName());
    for (const QRegularExpression& pattern : patterns) text.replace(pattern, QStringLiteral(" "));
    QStringList words;
    auto it = word.globalMatch(text);
    while (it.hasNext()) words << it.next().captured(0);
    return words.join(u' ');
}

// Twice the matched characters over the combined length, from 0 to 1. "abcd" and "bcde" share
// "bcd", which gives 2 * 3 / 8 = 0.75. Two empty strings count as equal, and returning early for
// them avoids a division by zero.
double sequence_ratio(const QString& a, const QString& b)
{
    const int length = static_cast<int>(a.size() + b.size());
    if (length == 0) return 1.0;
    int matched = 0;
    matching_characters(a, 0, static_cast<int>(a.size()), b, 0, static_cast<int>(b.size()), matched);
    return 2.0 * matched / length;
}

// Convenience for a single pair; find_relink_matches makes the signatures itself so that each
// candidate's is computed once.
double relink_name_score(const QString& missing_path, const QString& candidate)
{
    return signature_score(relink_name_signature(missing_path), relink_name_signature(candidate));
}

// The cheap, decisive cases come first. Names without a signature score 0, even against each
// other, because two empty signatures say nothing about the files being the same; this test must
// therefore stay before the one for equality.
double signature_score(const QString& left, const QString& right)
{
    if (left.isEmpty() || right.isEmpty()) return 0.0;
    if (left == right) return 1.0;
    // This looks at characters, not at whole words, and gives a fixed score however much longer
    // the other signature is.
    if (left.contains(right) || right.contains(left)) return RELINK_CONTAINED_SCORE;
    const QStringList left_words = word_set(left);
    const QStringList right_words = word_set(right);
    int common = 0;
    for (const QString& w : left_words)
        if (std::binary_search(right_words.begin(), right_words.end(), w)) ++common;
    // Without a shared word the score is 0, however alike the letters are, and the costlier
    // sequence comparison is skipped.
    if (common == 0) return 0.0;
    // Coverage measures against the shorter name and forgives extra words in the longer one; the
    // Jaccard value counts them against the pair. "artist song live" and "song artist remix" share
    // 2 words: coverage is 2 / 3, Jaccard 2 / (3 + 3 - 2) = 0.5.
    const double coverage =
        static_cast<double>(common) / std::max<qsizetype>(1, std::min(left_words.size(), right_words.size()));
    const double jaccard =
        static_cast<double>(common) / std::max<qsizetype>(1, left_words.size() + right_words.size() - common);
    const double sequence = sequence_ratio(left, right);
    // Comparing the sorted words lets "song artist" match "artist song", which the plain sequence
    // rates lower. The best of the three measures counts, so one weak measure does not pull down a
    // good one.
    const double orderless = sequence_ratio(left_words.join(u' '), right_words.join(u' '));
    return std::max({sequence, orderless, RELINK_COVERAGE_WEIGHT * coverage + RELINK_JACCARD_WEIGHT * jaccard});
}

// No value means that nothing can be said, which is different from 0: relink_combined_score then
// uses the name alone, while a 0 pulls the score down.
std::optional<double> relink_duration_score(std::optional<double> record_duration,
                                            std::optional<double> candidate_duration)
{
    if (!record_duration || !candidate_duration) return std::nullopt;
    // Written as a negation so that a NaN duration is turned away together with zero and negative
    // ones.
    if (!(*record_duration > 0.0) || !std::isfinite(*candidate_duration)) return std::nullopt;
    // The allowed difference grows with the length of the track but never falls below the fixed
    // number of seconds.
    const double tolerance =
        std::max(RELINK_DURATION_TOLERANCE_SECONDS, RELINK_DURATION_TOLERANCE_SHARE * *record_duration);
    const double difference = std::abs(*record_duration - *candidate_duration);
    // The score falls in a straight line from 1 at equal durations to 0 at the tolerance: a
    // difference of a quarter of the tolerance gives 0.75. Beyond it the clamp holds the score at
    // 0.
    return std::clamp(1.0 - difference / tolerance, 0.0, 1.0);
}

// Weights apply only when there is a duration score, so a file of unknown length is not marked
// down for it.
double relink_combined_score(double name_score, std::optional<double> duration_score)
{
    return duration_score ? RELINK_NAME_WEIGHT * name_score + RELINK_DURATION_WEIGHT * *duration_score : name_score;
}

// Returns pairs of record key and new path. Records are served in the order given and a file once
// matched is gone for the later ones, so the order of the records can change the outcome. A record
// with no clear match is simply absent from the result, and the caller has to work out which ones
// remain.
std::vector<std::pair<QString, QString>> find_relink_matches(const std::vector<RelinkMissing>& missing,
                                                             const QStringList& candidates,
                                                             const QStringList& tracked_live_paths,
                                                             const DurationReader& read_duration)
{
    // Candidates are compared by canonical path, so the tracked paths must be canonical too for a
    // listed file to be recognised. A candidate that cannot be resolved is compared as written.
    const QSet<QString> taken(tracked_live_paths.begin(), tracked_live_paths.end());
    std::vector<QString> available;  // in candidate order
    for (const QString& candidate : candidates) {
        const QString canonical = QFileInfo(candidate).canonicalFilePath();
        if (!taken.contains(canonical.isEmpty() ? candidate : canonical)) available.push_back(candidate);
    }
    // Each candidate's signature and folded name are made once, not once per missing track.
    std::vector<QString> signatures;
    // Runs parallel to available and signatures: index i means the same candidate in all three, so
    // they must be filled together.
    std::vector<QString> folded_names;
    signatures.reserve(available.size());
    folded_names.reserve(available.size());
    std::map<QString, std::vector<QString>> signature_index;
    for (const QString& candidate : available) {
        signatures.push_back(relink_name_signature(candidate));
        folded_names.push_back(QFileInfo(candidate).fileName().toCaseFolded());
        signature_index[signatures.back()].push_back(candidate);
    }
    QSet<QString> used;

    std::vector<std::pair<QString, QString>> matches;
    for (const RelinkMissing& record : missing) {
        const QString signature = relink_name_signature(record.path);
        std::vector<QString> exact;
        if (const auto it = signature_index.find(signature); it != signature_index.end())
            for (const QString& c : it->second)
                if (!used.contains(c)) exact.push_back(c);
        // One free file with the same signature is taken at once, without ranking or reading a
        // duration. Two or more leave the choice to the ranking below, as does an empty signature,
        // which would otherwise match any file whose name has no words left.
        if (!signature.isEmpty() && exact.size() == 1) {
            matches.emplace_back(record.key, exact.front());
            used.insert(exact.front());
            continue;
        }
        struct Ranked {
            QString path;
            QString folded;
            double score;
            std::size_t order;
        };
        std::vector<Ranked> ranked;
        for (std::size_t i = 0; i < available.size(); ++i) {
            if (used.contains(available[i])) continue;
            // The size is read before the element is added, so order is the position among the
            // files still free.
            ranked.push_back({available[i], folded_names[i], signature_score(signature, signatures[i]), ranked.size()});
        }
        // Ties go to the folded name and then to the order. That leaves no two entries equal,
        // which makes the result repeatable although std::sort is not stable.
        const auto by_score = [](const Ranked& a, const Ranked& b) {
            if (a.score != b.score) return a.score > b.score;
            if (a.folded != b.folded) return a.folded < b.folded;
            return a.order < b.order;
        };
        std::sort(ranked.begin(), ranked.end(), by_score);
        // The cut comes before the durations are read, so read_duration runs for at most
        // RELINK_RANKED_CANDIDATES files per record. A file whose name ranks below the cut cannot
        // win through its duration.
        if (ranked.size() > static_cast<std::size_t>(RELINK_RANKED_CANDIDATES))
            ranked.resize(static_cast<std::size_t>(RELINK_RANKED_CANDIDATES));
        for (std::size_t i = 0; i < ranked.size(); ++i) {
            // The order now stands for the rank by name, so a full tie after the durations are
            // blended in still goes to the better name.
            ranked[i].order = i;
            const auto duration =
                record.duration ? relink_duration_score(record.duration, read_duration(ranked[i].path)) : std::nullopt;
            ranked[i].score = relink_combined_score(ranked[i].score, duration);
        }
        std::sort(ranked.begin(), ranked.end(), by_score);
        if (ranked.empty() || ranked.front().score < RELINK_MIN_SCORE) continue;
        const double best = ranked.front().score;
        // A lone candidate is measured against 0, so its lead is its whole score.
        const double second = ranked.size() > 1 ? ranked[1].score : 0.0;
        // A close runner-up makes the choice doubtful, and the record stays unmatched rather than
        // being tied to the wrong file. A best of 0.82 beside 0.80 leads by 0.02: it passes only
        // if 0.82 reaches RELINK_SURE_SCORE or 0.02 reaches RELINK_MIN_LEAD.
        if (best < RELINK_SURE_SCORE && best - second < RELINK_MIN_LEAD) continue;
        matches.emplace_back(record.key, ranked.front().path);
        used.insert(ranked.front().path);
    }
    return matches;
}

// Any doubt gives false: another analysis version, a stale cutoff, a result without its file
// stamps, or a file whose status cannot be read. The checks on the stored values come first, so
// the disk is asked only when they pass.
bool quality_cache_is_current(const models::AudioQuality& quality, const std::string& path)
{
    if (quality.quality_analysis_version != quality::QUALITY_ANALYSIS_VERSION) return false;
    if (quality::stored_cutoff_is_stale(quality.spectral_cutoff_hz, quality.nyquist_hz, quality.reason)) return false;
    if (!quality.source_size || !quality.source_mtime_ns) return false;
    // The same status call the quality reader stamps its facts from (links followed).
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    // Seconds and nanoseconds are joined in 64-bit integers, so the comparison is exact to the
    // nanosecond: 2 s and 5 ns give 2 000 000 005. Size and time must both agree.
    const std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
    return static_cast<std::int64_t>(st.st_size) == *quality.source_size && mtime_ns == *quality.source_mtime_ns;
}

// Tells whether a stem is the wanted name itself or that name with a number added, as in "Song
// (2)" for "Song". "Song (live)" and "Song 2" do not match.
bool stem_matches_rename(const QString& stem, const QString& candidate)
{
    if (stem == candidate) return true;
    if (!stem.startsWith(candidate)) return false;
    const QStringView rest = QStringView(stem).mid(candidate.size());
    // Four characters are the least that hold a space, both brackets and one digit. Without this
    // limit " ()" would pass, since all_of is true for an empty range.
    if (rest.size() < 4 || !rest.startsWith(u" (") || !rest.endsWith(u')')) return false;
    // The space and both brackets make up the three characters taken off: " (12)" has 5, which
    // leaves the 2 digits from position 2.
    const QStringView digits = rest.mid(2, rest.size() - 3);
    return std::all_of(digits.begin(), digits.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

QString close_question_text(const QStringList& file_names)
{
    return QStringLiteral("Có ") + QString::number(file_names.size()) +
           QStringLiteral(" file chưa được ghi tag/đổi tên vào file thật:\n\n") + bulleted_names(file_names, 6) +
           QStringLiteral("\n\nBạn có muốn lưu trước khi thoát không?");
}

// Starts with its own separator and is empty for a count of 0 or less, so analysis_end_text can
// append it without testing the count.
QString without_tags_text(int count)
{
    if (count <= 0) return {};
    return QStringLiteral(" · ") + QString::number(count) +
           QStringLiteral(" bài không ghi tag (file AAC trần không chứa tag)");
}

QString analysis_end_text(int analysed, int failed, int without_tags)
{
    QString text = QStringLiteral("Hoàn tất · ") + QString::number(analysed) + QStringLiteral(" bài đã phân tích");
    if (failed > 0) text += QStringLiteral(" · ") + QString::number(failed) + QStringLiteral(" bài lỗi");
    return text + without_tags_text(without_tags);
}

QString close_after_writes_text(int left)
{
    return QStringLiteral("Sẽ đóng khi ghi xong ") + QString::number(left) + QStringLiteral(" file");
}

// Returns the text unchanged once no scan is pending, so a caller can pass each status line
// through it.
QString with_quality_scans(const QString& text, int pending_scans)
{
    if (pending_scans <= 0) return text;
    return text + QStringLiteral(" · đang quét chất lượng, còn ") + QString::number(pending_scans) +
           QStringLiteral(" bài");
}

// The number restored is named even when it is 0; the other counts appear only when there is
// something to report.
QString restore_status_text(int restored, int pending, int failed, int missing)
{
    QString text = QStringLiteral("Đã khôi phục lịch sử · ") + QString::number(restored) + QStringLiteral(" bài");
    if (pending > 0) text += QStringLiteral(" · ") + QString::number(pending) + QStringLiteral(" bài cần phân tích");
    if (failed > 0) text += QStringLiteral(" · ") + QString::number(failed) + QStringLiteral(" bài lỗi");
    if (missing > 0)
        text += QStringLiteral(" · ") + QString::number(missing) + QStringLiteral(" file không còn ở vị trí cũ");
    return text;
}

// Names at most RELINK_LISTED_RESULTS pairs, in the order given, to keep the box short; the rest
// go unmentioned. The unresolved count covers the tracks still missing and is shown whatever the
// length of the list.
QString relink_result_text(const std::vector<std::pair<QString, QString>>& repaired, int unresolved)
{
    QStringList entries;
    for (std::size_t i = 0; i < std::min<std::size_t>(RELINK_LISTED_RESULTS, repaired.size()); ++i)
        entries << QStringLiteral("✓ ") + repaired[i].first + QStringLiteral("  →  ") + repaired[i].second;
    // The leading line break, together with the one from the join, sets this note apart from the
    // pairs by an empty line.
    if (unresolved > 0)
        entries << QStringLiteral("\nChưa tìm thấy ") + QString::number(unresolved) +
                       QStringLiteral(" file. Có thể chọn lại một thư mục khác.");
    return entries.isEmpty() ? QStringLiteral("Không tìm thấy file phù hợp.") : entries.join(u'\n');
}

// Builds up to four paragraphs: what was found wrong, how many tracks came back, what the next
// save keeps aside, and advice about a backup. The count is the only one that is always there. The
// wording makes promises about the saving of the list, so a change in what is kept there has to be
// followed here.
QString history_read_incomplete_text(const history::HistoryFindings& found, int restored, const QString& history_path)
{
    const QFileInfo list(history_path);
    const QString journal = history_path + qs(history::HISTORY_JOURNAL_SUFFIX);
    QStringList found_lines;
    if (found.list_damaged) found_lines << QStringLiteral("Danh sách bài đã lưu bị hỏng hoặc thiếu một phần.");
    if (found.list_lost)
        found_lines << QStringLiteral(
            "Không tìm thấy danh sách bài đã lưu, chỉ còn nhật ký các thay đổi ghi sau "
            "lần lưu cuối.");
    if (found.journal_unreadable)
        found_lines << (found.journal_folder ? QStringLiteral("Nhật ký thay đổi của danh sách không đọc được: "
                                                              "một thư mục đang chiếm tên của nó:\n")
                                             : QStringLiteral("Nhật ký thay đổi của danh sách không đọc được:\n")) +
                           journal +
                           QStringLiteral(
                               "\nCác thay đổi ghi sau lần lưu cuối (đổi tên, kết quả mới) có thể "
                               "chưa có trong danh sách.");
    if (found.journal_unmatched > 0)
        found_lines << QString::number(found.journal_unmatched) +
                           QStringLiteral(
                               " thay đổi trong nhật ký không khớp với danh sách này (bị hỏng, của một "
                               "danh sách khác, hoặc do phiên bản trước ghi cho một bản sao), nên có "
                               "thể chưa có trong danh sách.");

    QString count = QStringLiteral("Đã khôi phục được ") + QString::number(restored);
    // The total is named only when it makes sense beside the count: 9 restored of 10 listed names
    // both, while 12 restored with 10 listed, or a listed count of 0, names only the restored
    // ones.
    if (found.list_lost)
        count += QStringLiteral(" bài từ nhật ký.");
    else if (found.listed > 0 && static_cast<std::size_t>(restored) <= found.listed)
        count +=
            QStringLiteral(" trong số ") + QString::number(found.listed) + QStringLiteral(" bài của danh sách đã lưu.");
    else
        count += QStringLiteral(" bài.");

    // Only what the next save keeps aside is promised; a lost list leaves nothing to keep.
    const bool journal_kept = found.journal_unreadable || found.journal_unmatched > 0;
    QString kept;
    if (found.list_damaged || journal_kept) {
        // Names just what applies: both files, the list alone or the journal alone. The outer
        // condition ensures that at least one of them does, so the last branch can only mean the
        // journal.
        const QString what = found.list_damaged && journal_kept ? QStringLiteral("bản danh sách cũ và nhật ký thay đổi")
                             : found.list_damaged ? QStringLiteral("bản danh sách cũ, cả phần không đọc được,")
                                                  : QStringLiteral("nhật ký thay đổi");
        kept = QStringLiteral("Lần lưu tới sẽ giữ nguyên ") + what +
               QStringLiteral(" bên cạnh danh sách, với tên kết thúc bằng \".unreadable-…\", trong thư mục:\n") +
               list.absolutePath();
    }
    QStringList parts;
    if (!found_lines.isEmpty()) parts << found_lines.join(u'\n');
    parts << count;
    if (!kept.isEmpty()) parts << kept;
    // Both file names are given because the journal holds the changes made after the last save of
    // the list, so a backup of one without the other would not fit together.
    if (found.list_damaged || found.list_lost)
        parts << QStringLiteral("Nếu có bản sao lưu, hãy đóng chương trình và chép lại cả \"") + list.fileName() +
                     QStringLiteral("\" lẫn \"") + QFileInfo(journal).fileName() + QStringLiteral("\".");
    return parts.join(QStringLiteral("\n\n"));
}

// Returns the trimmed text as it was given, not a form rebuilt by QUrl, or nothing when a rule is
// broken. With an empty host list nothing passes.
std::optional<QString> validated_promotion_url(const QString& value, const QStringList& trusted_hosts)
{
    const QString text = value.trimmed();
    if (text.isEmpty()) return std::nullopt;
    // Runs over the untrimmed value, so a line break or tab at either end is refused too, although
    // trimming would have removed it.
    for (QChar c : value)
        if (c.unicode() < 32) return std::nullopt;
    // Strict mode refuses malformed text, where the tolerant default would try to repair it and
    // might judge something other than the text returned.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().toLower() != QStringLiteral("https")) return std::nullopt;
    // port() is -1 only when the text names no port, so even an explicit 443 is refused.
    if (!url.userName().isEmpty() || !url.password().isEmpty() || url.port() != -1) return std::nullopt;
    QString host = url.host().toLower();
    // A final dot only marks a host name as fully qualified, so the name with and without it is
    // the same host. A host that was nothing but the dot is empty afterwards and is refused next.
    if (host.endsWith(u'.')) host.chop(1);
    if (host.isEmpty()) return std::nullopt;
    // The whole host name must be equal, apart from case; a subdomain of a listed host needs an
    // entry of its own.
    for (const QString& trusted : trusted_hosts)
        if (host == trusted.toLower()) return text;
    return std::nullopt;
}

}  // namespace deck_view
