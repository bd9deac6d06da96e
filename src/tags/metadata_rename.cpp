// Single renames (by pattern, to a typed name, undo), the file-name cleaner, and the
// rename itself, which never replaces an existing file.

#include "tags/metadata.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <QRegularExpression>

#include "base/errors.h"
#include "records/models.h"
#include "shared/camelot.h"
#include "tags/metadata_internal.h"

namespace metadata {

using namespace internal;

namespace {

constexpr std::string_view FORBIDDEN_CHARACTERS = "<>:\"/\\|?*";

bool is_forbidden(QChar c)
{
    return c.unicode() < 0x80 && FORBIDDEN_CHARACTERS.find(static_cast<char>(c.unicode())) != std::string_view::npos;
}

// Characters that make a name unreadable or misleading when shown: C0 and C1 controls
// (NUL included) and the bidirectional embeddings, overrides and isolates, which can make
// "evil\u202Egpj.mp3" display as a different name.
bool is_hidden_control(QChar c)
{
    const char16_t u = c.unicode();
    return u < 0x20 || u == 0x7F || (u >= 0x80 && u <= 0x9F) || (u >= 0x202A && u <= 0x202E) ||
           (u >= 0x2066 && u <= 0x2069) || u == 0x200E || u == 0x200F || u == 0x061C;
}

// Replaces each run of characters for which `bad` holds by one "_".
template <typename Pred>
QString replace_runs(const QString& text, Pred bad)
{
    QString out;
    out.reserve(text.size());
    bool in_run = false;
    for (const QChar c : text) {
        if (bad(c)) {
            if (!in_run) out += QChar('_');
            in_run = true;
        } else {
            out += c;
            in_run = false;
        }
    }
    return out;
}

QString strip_blanks_and_dots(const QString& text)
{
    qsizetype begin = 0, end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '.')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '.')) --end;
    return text.mid(begin, end - begin);
}

bool is_reserved(const std::string& stem)
{
    const std::string up = upper(stem);
    return std::find(WINDOWS_RESERVED_NAMES.begin(), WINDOWS_RESERVED_NAMES.end(), up) != WINDOWS_RESERVED_NAMES.end();
}

bool is_musical_format(const std::string& key_format)
{
    const std::string f = casefold(key_format);
    return f == "musical_key" || f == "musical" || f == "note";
}

// Free for `source`: nothing there, or the entry there is the source itself.
bool free_for(const std::string& destination, const std::string& source)
{
    return !entry_exists(destination) || same_entry(destination, source);
}

// Whether the folder lists exactly `name` (letter case included).
bool listed(const std::string& folder, const std::string& name)
{
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dir))
        if (name == entry->d_name) {
            found = true;
            break;
        }
    ::closedir(dir);
    return found;
}

// Names go to the system as C strings: a NUL inside would cut the name short and rename
// the file to something else than the record then holds.
void require_no_nul(const std::string& path)
{
    if (path.find('\0') != std::string::npos)
        throw errors::ValueError("Tên file không được chứa ký tự NUL.");
}

enum class MoveResult { Moved, Taken };

// Renames without ever replacing an existing entry: the kernel's no-replace rename where
// the file system has it, else a hard link (which fails on an existing name) and unlink.
MoveResult move_no_replace(const std::string& source, const std::string& destination)
{
    require_no_nul(source);
    require_no_nul(destination);
    if (same_entry(destination, source)) {
        // Only the letter case changes (same entry): a plain rename replaces nothing. A
        // rename between two links of one file does nothing and still succeeds, so the
        // folder must show the new name and no longer the old one.
        if (::rename(source.c_str(), destination.c_str()) != 0) throw_system_failure("Không đổi được tên", source, errno);
        const std::string folder = folder_of(destination);
        if (!listed(folder, file_name_of(destination)) || listed(folder, file_name_of(source)))
            throw errors::RuntimeError("Không đổi được tên " + file_name_of(source) + ": hệ thống không đổi tên file.");
        return MoveResult::Moved;
    }
    const Placed placed = place_no_replace(source, destination, "Không đổi được tên", source);
    if (placed == Placed::CrossDevice) throw_system_failure("Không đổi được tên", source, EXDEV);
    return placed == Placed::Done ? MoveResult::Moved : MoveResult::Taken;
}

std::string numbered(const std::string& destination, int n)
{
    const NameParts parts = split_name(file_name_of(destination));
    const std::string tail = " (" + std::to_string(n) + ")";
    return with_file_name(destination, fit_stem(parts.stem, parts.extension, tail.size()) + tail + parts.extension);
}

}  // namespace

namespace internal {

bool same_file(const std::string& a, const std::string& b)
{
    struct stat sa {}, sb {};
    if (::lstat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool same_entry(const std::string& destination, const std::string& source)
{
    return same_file(destination, source) && folder_of(destination) == folder_of(source) &&
           casefold(file_name_of(destination)) == casefold(file_name_of(source));
}

}  // namespace internal

// ---------------------------------------------------------------------------------------

std::string build_renamed_path(const models::TrackResult& result, const std::string& pattern_name, bool zero_pad,
                               const std::optional<std::string>& base_stem, const std::string& key_format,
                               const std::string& energy_format)
{
    if (!result.analyzed()) throw errors::ValueError("Bai nhac chua duoc phan tich.");
    const std::string templ(pattern_template(pattern_name));

    std::string key = result.camelot;
    if (is_musical_format(key_format)) {
        key = result.musical_key;
        if (key.empty() && !result.camelot.empty()) {
            try {
                const auto [root, mode] = camelot::from_camelot(result.camelot);
                key = camelot::display_key(root, mode);
            } catch (const errors::Error&) {
                key = result.camelot;
            }
        }
    }
    if (zero_pad && key.size() >= 2) {
        const std::string number = key.substr(0, key.size() - 1);
        if (std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            const std::string padded = number.size() < 2 ? std::string(2 - number.size(), '0') + number : number;
            key = padded + key.back();
        }
    }

    const NameParts current = split_name(file_name_of(result.path));
    const QString source_stem = qs(base_stem ? *base_stem : current.stem);
    const std::string filename_part = ss(strip_blanks_and_dots(
        replace_runs(source_stem, [](QChar c) { return is_forbidden(c) || is_hidden_control(c); })));

    // One pass over the template: a file name that itself holds "{key}" or "{bpm}" is
    // inserted as it stands, not filled again.
    const std::pair<std::string_view, std::string> fields[] = {
        {"{filename}", filename_part},
        {"{key}", key},
        {"{bpm}", bpm_text(result.bpm)},
        {"{energy}", format_kivo_energy(result.energy, energy_format)},
    };
    std::string filled;
    for (std::size_t at = 0; at < templ.size();) {
        bool matched = false;
        for (const auto& [field, text] : fields) {
            if (templ.compare(at, field.size(), field) == 0) {
                filled += text;
                at += field.size();
                matched = true;
                break;
            }
        }
        if (!matched) filled += templ[at++];
    }
    return with_file_name(result.path, fit_stem(filled, current.extension) + current.extension);
}

std::string _available_destination(const std::string& destination, const std::string& source,
                                   const file_ops::NameInUse& in_use)
{
    const auto held = [&](const std::string& path) { return in_use && in_use(path); };
    if (destination == source || (free_for(destination, source) && !held(destination))) return destination;
    for (int n = 2;; ++n) {
        const std::string candidate = numbered(destination, n);
        if (!entry_exists(candidate) && !held(candidate)) return candidate;
    }
}

std::string rename_track(models::TrackResult& result, const std::string& pattern_name, bool zero_pad,
                         const std::optional<std::string>& base_stem, const std::string& key_format,
                         const std::string& energy_format, const file_ops::NameInUse& in_use)
{
    const std::string source = result.path;
    const std::string wanted = build_renamed_path(result, pattern_name, zero_pad, base_stem, key_format, energy_format);
    // The free test and the rename are separate steps; a name taken in between is
    // refused by the rename and the next number tried.
    for (;;) {
        const std::string destination = _available_destination(wanted, source, in_use);
        if (destination == source) return source;
        if (move_no_replace(source, destination) == MoveResult::Moved) {
            result.path = destination;
            result.status = "Da doi ten";
            return destination;
        }
    }
}

std::string typed_rename_path(const std::string& path, const std::string& new_stem)
{
    const QString stem = qs(new_stem).trimmed();
    if (stem.isEmpty()) throw errors::ValueError("Tên bài nhạc không được để trống.");
    require_no_nul(new_stem);
    if (stem.endsWith('.') || std::any_of(stem.begin(), stem.end(), [](QChar c) { return is_forbidden(c); }))
        throw errors::ValueError("Tên file không được chứa < > : \" / \\ | ? * hoặc kết thúc bằng dấu chấm.");
    if (is_reserved(ss(stem))) throw errors::ValueError("Tên này được Windows dành riêng, vui lòng chọn tên khác.");
    return with_file_name(path, ss(stem) + split_name(file_name_of(path)).extension);
}

std::string rename_track_to(models::TrackResult& result, const std::string& new_stem, const file_ops::NameInUse& in_use,
                            const file_ops::BeforeMove& before)
{
    const std::string source = result.path;
    const std::string destination = typed_rename_path(source, new_stem);
    if (destination == source) return source;
    const std::string taken_message = "Đã có file trùng tên: " + file_name_of(destination);
    if (!free_for(destination, source) || (in_use && in_use(destination))) throw errors::FileExistsError(taken_message);
    if (before) before(destination);
    if (move_no_replace(source, destination) == MoveResult::Taken) throw errors::FileExistsError(taken_message);
    result.path = destination;
    result.status = "Đã sửa tên";
    return destination;
}

std::string undo_rename(models::TrackResult& result, const file_ops::NameInUse& in_use, const file_ops::BeforeMove& before)
{
    if (!result.original_path || *result.original_path == result.path) return result.path;
    const std::string earlier = *result.original_path;
    require_no_nul(earlier);
    const std::string taken_message = "Khong the khoi phuc vi file da ton tai: " + file_name_of(earlier);
    if (!free_for(earlier, result.path) || (in_use && in_use(earlier))) throw errors::FileExistsError(taken_message);
    if (before) before(earlier);
    if (move_no_replace(result.path, earlier) == MoveResult::Taken) throw errors::FileExistsError(taken_message);
    result.path = earlier;
    result.status = "Da khoi phuc ten";
    return earlier;
}

std::string _sanitize_filename_stem(const std::optional<std::string>& value, const std::string& fallback)
{
    return fit_stem(sanitized_stem(value, fallback), "");
}

std::string internal::sanitized_stem(const std::optional<std::string>& value, const std::string& fallback)
{
    QString text = value ? qs(*value) : QString();
    // White-space controls (tab, line breaks) are folded with the other white space below;
    // every other control or direction override becomes "_".
    text = replace_runs(text, [](QChar c) { return is_forbidden(c) || (is_hidden_control(c) && !c.isSpace()); });
    text = strip_blanks_and_dots(text);
    static const QRegularExpression spaces("\\s+", QRegularExpression::UseUnicodePropertiesOption);
    text.replace(spaces, " ");
    text = strip_blanks_and_dots(text);
    if (text.isEmpty()) {
        text = strip_blanks_and_dots(qs(fallback));
        if (text.isEmpty()) text = "Track";
    }
    std::string stem = ss(text);
    if (is_reserved(stem)) stem = "_" + stem;
    return stem;
}

}  // namespace metadata
