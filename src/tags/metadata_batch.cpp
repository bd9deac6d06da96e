// Batch rename plans and the stable file name that the "{filename}" token stands for.

#include "tags/metadata.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include <QRegularExpression>

#include "base/errors.h"
#include "base/numeric.h"
#include "records/models.h"
#include "shared/camelot.h"
#include "tags/metadata_internal.h"

namespace metadata {

using namespace internal;
using file_safety::MAX_FILE_NAME_BYTES;

namespace {

// Zero-padding of the number mode: 0 means the default width, wider is clamped.
constexpr int DEFAULT_NUMBER_WIDTH = 3;
constexpr int MIN_NUMBER_WIDTH = 1;
constexpr int MAX_NUMBER_WIDTH = 6;
// Name parts of a stem are separated by this text.
constexpr std::string_view PART_SEPARATOR = " - ";
// Fewer parts than this cannot hold a key/BPM group and a name after it.
constexpr std::size_t MIN_PARTS_FOR_PREFIX = 3;

// Bytes a stem may have beside `fixed` bytes of extension and numbering in one file name.
std::size_t stem_room(std::size_t fixed)
{
    return fixed >= MAX_FILE_NAME_BYTES ? 0 : MAX_FILE_NAME_BYTES - fixed;
}

bool is_musical_format(const std::string& key_format)
{
    const std::string f = casefold(key_format);
    return f == "musical_key" || f == "musical" || f == "note";
}

std::string value_of(const TokenValues& values, const std::string& name)
{
    for (const auto& [k, v] : values)
        if (k == name) return v;
    return {};
}

void set_value(TokenValues& values, const std::string& name, const std::string& text)
{
    for (auto& [k, v] : values)
        if (k == name) v = text;
}

std::string resolved(const std::string& path)
{
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    if (ec) throw_system_failure("Không đọc được đường dẫn", path, ec.value());
    const auto canonical = std::filesystem::weakly_canonical(absolute, ec);
    if (ec) throw_system_failure("Không đọc được đường dẫn", path, ec.value());
    return canonical.string();
}

std::string musical_from_code(const std::string& code)
{
    try {
        const auto [root, mode] = camelot::from_camelot(code);
        return camelot::display_key(root, mode);
    } catch (const errors::Error&) {
        return {};
    }
}

const QRegularExpression& token_pattern()
{
    static const QRegularExpression token("\\{([A-Za-z_]+)\\}");
    return token;
}

// Whether `text` holds a token that puts the track's key, BPM or energy into the name.
bool carries_analysis_token(const std::string& text)
{
    auto it = token_pattern().globalMatch(qs(text));
    while (it.hasNext()) {
        const QString name = it.next().captured(1).toLower();
        if (name == QStringLiteral("key") || name == QStringLiteral("bpm") || name == QStringLiteral("energy"))
            return true;
    }
    return false;
}

// White space and characters that draw nothing (zero-width space and joiners, word joiner,
// byte-order mark, direction marks): a text made only of them adds nothing anyone can see.
bool is_blank(const std::string& text)
{
    const QString value = qs(text);
    return std::all_of(value.begin(), value.end(),
                       [](QChar c) { return c.isSpace() || c.category() == QChar::Other_Format; });
}

// Whether a prefix or suffix text is the current name itself and nothing more: one "{filename}"
// token (any letter case) and otherwise blank.
bool is_only_filename(const std::string& text)
{
    const QString value = qs(text);
    const QString token = QStringLiteral("{filename}");
    const qsizetype at = value.indexOf(token, 0, Qt::CaseInsensitive);
    if (at < 0 || value.indexOf(token, at + token.size(), Qt::CaseInsensitive) >= 0) return false;
    return is_blank(ss(value.left(at) + value.mid(at + token.size())));
}

std::vector<std::string> name_parts(const std::string& stem)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto at = stem.find(PART_SEPARATOR, start);
        if (at == std::string::npos) {
            parts.push_back(_trim(std::string_view(stem).substr(start)));
            return parts;
        }
        parts.push_back(_trim(std::string_view(stem).substr(start, at - start)));
        start = at + PART_SEPARATOR.size();
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Stable file name

std::set<std::string> _known_batch_key_values(const models::TrackResult& result)
{
    std::set<std::string> values;
    for (const std::string* text : {&result.camelot, &result.musical_key})
        if (!text->empty()) values.insert(casefold(_trim(*text)));
    if (!result.camelot.empty()) {
        const std::string musical = musical_from_code(result.camelot);
        if (!musical.empty()) values.insert(casefold(musical));
    }
    return values;
}

bool _looks_like_batch_bpm(const std::string& value, const models::TrackResult& result)
{
    if (!result.bpm || !std::isfinite(*result.bpm)) return false;
    static const QRegularExpression re("\\A([0-9]+(?:\\.[0-9]+)?)(?:\\s*BPM)?\\z",
                                       QRegularExpression::CaseInsensitiveOption);
    const auto m = re.match(qs(_trim(value)));
    if (!m.hasMatch()) return false;
    const double number = m.captured(1).toDouble();  // QString::toDouble is locale-free
    return numeric::round_half_even(number) == numeric::round_half_even(*result.bpm);
}

bool _looks_like_batch_energy(const std::string& value)
{
    static const QRegularExpression re("\\A(?:10|[1-9]|AAA|AA|A\\+|A-)(?:\\s*E)?\\z",
                                       QRegularExpression::CaseInsensitiveOption);
    return re.match(qs(_trim(value))).hasMatch();
}

namespace {

// How many of `parts`, from the front, are groups of the track's key, BPM and energy as our
// renames write them; 0 when none is. The groups must leave at least one part.
std::size_t leading_group_parts(const std::vector<std::string>& parts, const models::TrackResult& result)
{
    const std::set<std::string> keys = _known_batch_key_values(result);
    if (parts.size() < MIN_PARTS_FOR_PREFIX || keys.empty()) return 0;
    const auto is_key = [&](std::size_t i) { return i < parts.size() && keys.count(casefold(parts[i])) != 0; };
    const auto is_bpm = [&](std::size_t i) { return i < parts.size() && _looks_like_batch_bpm(parts[i], result); };
    const auto is_energy = [&](std::size_t i) { return i < parts.size() && _looks_like_batch_energy(parts[i]); };

    std::size_t cursor = 0;
    int groups = 0;
    while (cursor < parts.size()) {
        if (is_key(cursor) && is_bpm(cursor + 1)) {
            cursor += 2;
            if (is_energy(cursor)) ++cursor;
        } else if (is_bpm(cursor) && is_key(cursor + 1)) {
            cursor += 2;
            if (is_energy(cursor)) ++cursor;
        } else if (is_energy(cursor) && cursor + 2 < parts.size()) {
            if ((is_key(cursor + 1) && is_bpm(cursor + 2)) || (is_bpm(cursor + 1) && is_key(cursor + 2)))
                cursor += 3;
            else
                break;
        } else {
            break;
        }
        ++groups;
        if (cursor < parts.size() && !is_key(cursor) && !is_bpm(cursor) && !is_energy(cursor)) break;
    }
    return groups == 0 || cursor >= parts.size() ? 0 : cursor;
}

// Parts [first, last) joined again with the one separator, trimmed.
std::string joined_parts(const std::vector<std::string>& parts, std::size_t first, std::size_t last)
{
    std::string joined;
    for (std::size_t i = first; i < last; ++i) {
        if (i > first) joined += PART_SEPARATOR;
        joined += parts[i];
    }
    return _trim(joined);
}

// `stem` without the groups our renames put at its end ("Song - 8A - 128" from the pattern
// "{filename} - {key} - {bpm}"): the same groups, read from the back.
std::string strip_known_suffix(const std::string& stem, const models::TrackResult& result)
{
    std::vector<std::string> parts = name_parts(stem);
    std::reverse(parts.begin(), parts.end());
    const std::size_t groups = leading_group_parts(parts, result);
    if (groups == 0) return stem;
    std::reverse(parts.begin(), parts.end());
    const std::string joined = joined_parts(parts, 0, parts.size() - groups);
    return joined.empty() ? stem : joined;
}

}  // namespace

std::string _strip_known_tarnov_prefix(const std::string& stem, const models::TrackResult& result)
{
    const std::vector<std::string> parts = name_parts(stem);
    const std::size_t groups = leading_group_parts(parts, result);
    if (groups == 0) return stem;
    const std::string joined = joined_parts(parts, groups, parts.size());
    return joined.empty() ? stem : joined;
}

std::string _clean_batch_filename(const models::TrackResult& result)
{
    // The name the file has now: a name the user typed, a batch rename's result and a file
    // found again all stand as they are. The first name (original_path) is only where an
    // undo goes back to; taking it here would throw away every later name.
    const std::string current = split_name(file_name_of(result.path)).stem;
    // Still under the name our automatic rename gave it: the name it was made from.
    if (const auto& note = result.auto_rename; note && note->produced_stem == current) {
        const std::string base = _trim(note->base_stem);
        if (!base.empty()) return base;
    }
    return strip_known_suffix(_strip_known_tarnov_prefix(current, result), result);
}

// ---------------------------------------------------------------------------------------
// Names too long for a file name

namespace {

// What a cut part must not end in: a word made only of joining marks (a dash or bar, an
// opening bracket, "&" or "+", left without the words they joined or opened), and blanks and
// the stops of a clause.
bool only_joining_marks(std::string_view word)
{
    static constexpr std::string_view MARKS = "-|([{&+/_";
    while (!word.empty()) {
        if (word.starts_with("\u2013") || word.starts_with("\u2014")) {  // en and em dash
            word.remove_prefix(std::string_view("\u2013").size());
        } else if (MARKS.find(word.front()) != std::string_view::npos) {
            word.remove_prefix(1);
        } else {
            return false;
        }
    }
    return true;
}

std::string drop_dangling_end(std::string text)
{
    for (;;) {
        while (!text.empty() && std::string_view(" .,;:").find(text.back()) != std::string_view::npos) text.pop_back();
        const std::size_t blank = text.rfind(' ');
        const std::size_t word = blank == std::string::npos ? 0 : blank + 1;
        if (word == text.size() || !only_joining_marks(std::string_view(text).substr(word))) return text;
        text.resize(word);
    }
}

// The longest start of `text` of at most `limit` bytes that ends at the end of a word, with
// what dangles after the last word dropped; a cut inside the first word when that alone is
// too long (at a code point boundary).
std::string cut_at_word(const std::string& text, std::size_t limit)
{
    if (text.size() <= limit) return text;
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    if (text[cut] != ' ') {
        const std::size_t blank = text.rfind(' ', cut);
        if (blank != std::string::npos && blank > 0) cut = blank;
    }
    return drop_dangling_end(text.substr(0, cut));
}

// Whether a part of a name is one of the track's own key, BPM or energy groups.
bool is_analysis_part(const std::string& part, const models::TrackResult& result, const std::set<std::string>& keys)
{
    const std::string folded = casefold(_trim(part));
    if (keys.count(folded) != 0 || _looks_like_batch_bpm(part, result)) return true;
    if (!result.energy) return false;
    for (const char* format : {"numeric", "letter"})
        if (folded == casefold(format_kivo_energy(result.energy, format))) return true;
    return false;
}

// The parts of `stem` split at every separator, untrimmed, so that joining them gives it back.
std::vector<std::string> raw_parts(const std::string& stem)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = stem.find(PART_SEPARATOR, start)) != std::string::npos;
         start = at + PART_SEPARATOR.size())
        parts.push_back(stem.substr(start, at - start));
    parts.push_back(stem.substr(start));
    return parts;
}

}  // namespace

std::string shorten_batch_stem(const std::string& stem, std::size_t room, const models::TrackResult& result)
{
    if (stem.size() <= room) return stem;
    const std::set<std::string> keys = _known_batch_key_values(result);
    std::vector<std::string> parts = raw_parts(stem);
    std::vector<char> removed(parts.size(), 0);
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < parts.size(); ++i)
        if (!is_analysis_part(parts[i], result, keys)) order.push_back(i);
    // The longest part first: it holds the most words to spare (a long title, a list of
    // artists), and the short ones stay readable.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return parts[a].size() > parts[b].size(); });
    std::size_t length = stem.size();
    for (const std::size_t i : order) {
        if (length <= room) break;
        const std::size_t excess = length - room;
        const std::string cut =
            excess < parts[i].size() ? cut_at_word(parts[i], parts[i].size() - excess) : std::string();
        if (!cut.empty()) {
            length -= parts[i].size() - cut.size();
            parts[i] = cut;
        } else {
            // Nothing of it is left: the part goes, with one separator.
            length -= std::min(length, parts[i].size() + (parts.size() > 1 ? PART_SEPARATOR.size() : 0));
            removed[i] = 1;
        }
    }
    std::string joined;
    bool first = true;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (removed[i]) continue;
        if (!first) joined += PART_SEPARATOR;
        joined += parts[i];
        first = false;
    }
    // Only the track's own groups, and still too long (or nothing left): the plain cut.
    if (joined.empty() || joined.size() > room)
        return fit_stem(stem, "", room >= MAX_FILE_NAME_BYTES ? 0 : MAX_FILE_NAME_BYTES - room);
    return joined;
}

// ---------------------------------------------------------------------------------------
// Tokens

std::string _expand_batch_tokens(const std::string& value, const TokenValues& values)
{
    if (value.empty()) return {};
    const QString text = qs(value);
    QString out;
    qsizetype last = 0;
    auto it = token_pattern().globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        out += text.mid(last, m.capturedStart() - last);
        out += qs(value_of(values, ss(m.captured(1).toLower())));
        last = m.capturedEnd();
    }
    out += text.mid(last);
    return ss(out);
}

TokenValues _batch_template_values(const models::TrackResult& result, const std::optional<EditableMetadata>& metadata,
                                   int number, const std::string& energy_format)
{
    EditableMetadata tags;
    if (metadata) {
        tags = *metadata;
    } else {
        try {
            tags = read_editable_metadata(result.path);
        } catch (...) {
            tags = EditableMetadata{};  // unreadable tags: every text empty
        }
    }
    const std::string filename = _clean_batch_filename(result);
    const std::string title = _trim(tags.title);
    return {
        {"filename", filename},
        {"title", title.empty() ? filename : title},
        {"artist", _trim(tags.artist)},
        {"album", _trim(tags.album)},
        {"genre", _trim(tags.genre)},
        {"year", _trim(tags.year)},
        {"bpm", models::format_bpm(result.bpm, "")},
        {"key", result.camelot},
        {"energy", format_kivo_energy(result.energy, energy_format)},
        {"number", std::to_string(number)},
    };
}

// ---------------------------------------------------------------------------------------
// Plan

bool batch_rename_changes_nothing(const BatchRenameSpec& spec)
{
    // A blank added text would only be folded away again by the stem cleaning; a lone
    // "{filename}" there is the current name, which it would only give back.
    if (spec.mode == "prefix") return is_blank(spec.prefix) || is_only_filename(spec.prefix);
    if (spec.mode == "suffix") return is_blank(spec.suffix) || is_only_filename(spec.suffix);
    if (spec.mode == "replace") return spec.find.empty();
    return false;
}

std::string build_batch_rename_path(const models::TrackResult& result, const BatchRenameSpec& spec, int number,
                                    const std::optional<EditableMetadata>& metadata, bool* shortened)
{
    if (shortened) *shortened = false;
    // Not even the stem cleaning: a rule that adds nothing must not touch a single name.
    if (batch_rename_changes_nothing(spec)) return result.path;
    const NameParts current = split_name(file_name_of(result.path));
    TokenValues values = _batch_template_values(result, metadata, number, spec.energy_format);
    if (is_musical_format(spec.key_format)) {
        std::string key = result.musical_key;
        if (key.empty() && !result.camelot.empty()) key = musical_from_code(result.camelot);
        if (!key.empty()) set_value(values, "key", key);
    }
    // The key, BPM and energy groups in a name are what a DJ sorts by, and a batch rename
    // changes many names at once: text added to the name keeps them, whether it goes around
    // the name or places it by "{filename}". Only text that writes them anew takes them off,
    // so that they never stand twice.
    const auto around_name = [&](const std::string& added) {
        TokenValues own = values;
        if (!carries_analysis_token(added)) set_value(own, "filename", current.stem);
        const std::string expanded = _expand_batch_tokens(added, own);
        if (casefold(added).find("{filename}") != std::string::npos) return qs(expanded);
        const std::string name = value_of(own, "filename");
        return qs(spec.mode == "prefix" ? expanded + name : name + expanded);
    };

    QString raw;
    if (spec.mode == "prefix") {
        raw = around_name(spec.prefix);
    } else if (spec.mode == "suffix") {
        raw = around_name(spec.suffix);
    } else if (spec.mode == "replace") {
        // The find text is what the user reads in the name the file has now (the preview
        // shows it); nothing is expanded, so nothing is taken away either.
        raw = qs(current.stem);
        raw.replace(qs(spec.find), qs(spec.replace), Qt::CaseSensitive);
    } else if (spec.mode == "number") {
        int width = spec.number_width == 0 ? DEFAULT_NUMBER_WIDTH : spec.number_width;
        width = std::clamp(width, MIN_NUMBER_WIDTH, MAX_NUMBER_WIDTH);
        raw = QString::number(number).rightJustified(width, '0') + " - " + qs(value_of(values, "title"));
    } else {
        std::string templ = _trim(spec.template_);
        if (templ.empty()) templ = "{title}";
        raw = qs(_expand_batch_tokens(templ, values));
        // A separator left dangling by an empty token (before another separator or at
        // the end) becomes a blank.
        static const QRegularExpression dangling(QStringLiteral("\\s*[-\u2013\u2014|]\\s*(?=[-\u2013\u2014|]|\\z)"),
                                                 QRegularExpression::UseUnicodePropertiesOption);
        raw.replace(dangling, " ");
    }

    const QString ext = qs(current.extension);
    if (!ext.isEmpty() && raw.size() >= ext.size() &&
        raw.right(ext.size()).toCaseFolded() == ext.toCaseFolded())
        raw.chop(ext.size());
    const std::string stem = sanitized_stem(ss(raw), current.stem);
    const std::string fitted = shorten_batch_stem(stem, stem_room(current.extension.size()), result);
    if (shortened) *shortened = fitted != stem;
    return with_file_name(result.path, fitted + current.extension);
}

std::vector<PlannedRename> plan_batch_rename(const std::vector<models::TrackResult*>& results,
                                             const BatchRenameSpec& spec, const file_ops::NameInUse& in_use)
{
    std::set<std::string> occupied;
    for (const auto* track : results) occupied.insert(resolved(track->path));
    const int first_number = std::max(1, spec.start_number == 0 ? 1 : spec.start_number);

    std::vector<PlannedRename> plan;
    plan.reserve(results.size());
    int position = 0;
    for (auto* track : results) {
        const int number = first_number + position++;
        bool shortened = false;
        const std::string wanted = build_batch_rename_path(*track, spec, number, std::nullopt, &shortened);
        std::string planned = wanted;
        if (resolved(wanted) != resolved(track->path)) {
            const NameParts parts = split_name(file_name_of(wanted));
            // The track's own file under another spelling of its name is no collision.
            const auto taken = [&](const std::string& candidate) {
                return occupied.count(resolved(candidate)) != 0 || (in_use && in_use(candidate)) ||
                       (entry_exists(candidate) && !same_file(candidate, track->path));
            };
            for (int counter = 2; taken(planned); ++counter) {
                const std::string tail = " (" + std::to_string(counter) + ")";
                const std::string stem =
                    shorten_batch_stem(parts.stem, stem_room(parts.extension.size() + tail.size()), *track);
                if (stem != parts.stem) shortened = true;
                planned = with_file_name(wanted, stem + tail + parts.extension);
            }
        }
        occupied.insert(resolved(planned));
        plan.push_back({track, planned, shortened});
    }
    return plan;
}

}  // namespace metadata
