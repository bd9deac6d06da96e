// Vocabulary lookups, key and energy text, and the shared text, file-name and TagLib
// helpers of the metadata sources.

#include "tags/metadata.h"

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <system_error>

#include <taglib/commentsframe.h>
#include <taglib/id3v2frame.h>
#include <taglib/textidentificationframe.h>
#include <taglib/mp4item.h>

#include <QRegularExpression>

#include "base/errors.h"
#include "base/numeric.h"
#include "shared/branding.h"
#include "shared/camelot.h"
#include "tags/metadata_internal.h"

namespace metadata {

using namespace internal;

namespace {

// Takes 1 to 12 with one optional leading zero and A or B in either case, so "8a", "08A" and "12B"
// match while "0A" and "13A" do not. The \A and \z anchors reject surrounding text, so callers
// trim first.
const QRegularExpression& camelot_code_re()
{
    static const QRegularExpression re("\\A(?:0?(?:[1-9]|1[0-2])[ABab])\\z");
    return re;
}

const QRegularExpression& key_name_re()
{
    // Group 1 is the note, group 2 the accidental and group 3 the mode word, which may be absent.
    // The Unicode option lets \s match spaces beyond ASCII, such as a no-break space.
    static const QRegularExpression re("\\A(?:([A-Ga-g])([#b]?)(?:\\s*(m|min|minor|maj|major))?)\\z",
                                       QRegularExpression::CaseInsensitiveOption |
                                           QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

// Both patterns keep the value in group 1, so the caller reads it the same way: "energy: 7"
// matches either one, a bare "7" only the optional form.
const QRegularExpression& energy_re(bool require_marker)
{
    static const QRegularExpression with_marker(
        "\\A(?:energy\\s*[:=]?\\s*(10|[1-9]|AAA|AA|A[+-]))\\z",
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression optional_marker(
        "\\A(?:(?:energy\\s*[:=]?\\s*)?(10|[1-9]|AAA|AA|A[+-]))\\z",
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    return require_marker ? with_marker : optional_marker;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Vocabulary

std::string_view pattern_template(std::string_view pattern_name)
{
    for (const auto& [name, templ] : PATTERNS)
        if (name == pattern_name) return templ;
    // An unknown name falls back to the first entry, so the order of PATTERNS matters and the
    // table must not be empty.
    return PATTERNS.front().second;
}

// ---------------------------------------------------------------------------------------
// Key and energy text

std::string _trim(std::string_view text) { return ss(qs(text).trimmed()); }

// A Camelot code is tried first, then a key name. The two cannot clash, since a code starts with a
// digit and a key name with a letter. Text that fits neither gives nullopt.
std::optional<ParsedKey> _parse_key(const std::string& value)
{
    QString cleaned = qs(value).trimmed();
    // The musical sharp and flat signs become ASCII because the key pattern accepts only "#" and
    // "b".
    cleaned.replace(QChar(0x266F), QChar('#'));
    cleaned.replace(QChar(0x266D), QChar('b'));
    if (camelot_code_re().match(cleaned).hasMatch()) {
        QString code = cleaned.toUpper();
        // "08A" and "8A" must end as the same code; "10B" starts with 1 and stays whole.
        if (code.startsWith('0')) code.remove(0, 1);
        const auto [root, mode] = camelot::from_camelot(ss(code));
        return ParsedKey{root, mode, ss(code), camelot::display_key(root, mode)};
    }
    const auto m = key_name_re().match(cleaned);
    if (!m.hasMatch()) return std::nullopt;
    // Upper-casing also turns the flat sign into "B": "Bb" becomes "BB", and that is the spelling
    // compared with FLAT_TO_SHARP.
    std::string root = ss((m.captured(1) + m.captured(2)).toUpper());
    for (const auto& [flat, sharp] : FLAT_TO_SHARP)
        if (flat == root) {
            root = std::string(sharp);
            break;
        }
    // A note without a mode word counts as major: "C" is major, "Am" minor.
    const QString word = m.captured(3).isEmpty() ? QStringLiteral("major") : m.captured(3).toLower();
    const std::string mode = (word == "m" || word == "min" || word == "minor") ? "minor" : "major";
    // to_camelot throws KeyError for roots the tables lack ("E#"), as documented.
    const std::string code = camelot::to_camelot(root, mode);
    return ParsedKey{root, mode, code, camelot::display_key(root, mode)};
}

std::optional<int> _parse_energy_text(const std::string& value, bool require_marker)
{
    const auto m = energy_re(require_marker).match(qs(_trim(value)));
    if (!m.hasMatch()) return std::nullopt;
    const QString token = m.captured(1).toUpper();
    // Letter codes get their score from the table and digits fall through to toInt. A letter code
    // accepted by the pattern but absent from the table would come out as 0, so keep the two in
    // step.
    for (const auto& [code, score] : _ENERGY_CODE_TO_SCORE)
        if (qs(code) == token) return score;
    return token.toInt();
}

std::string format_kivo_energy(std::optional<int> score, const std::string& energy_format)
{
    // No score gives empty text. An empty or unrecognised format falls through to the plain
    // number.
    if (!score) return {};
    const std::string word = casefold(energy_format.empty() ? std::string("numeric") : energy_format);
    if (word == "letter" || word == "code" || word == "letters") return branding::kivo_energy_code(*score);
    return std::to_string(*score);
}

// _parse_energy_text reads this form back even when it requires the marker: "Energy: 7" gives 7.
std::string energy_marker_text(const std::string& energy_text) { return "Energy: " + energy_text; }

// ---------------------------------------------------------------------------------------
// Shared helpers

namespace internal {

std::string utf8_lossy(std::string_view bytes)
{
    // Decode, then drop the replacement characters that stand for undecodable bytes.
    QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    // A replacement character that was already valid in the input is dropped too.
    text.remove(QChar(QChar::ReplacementCharacter));
    return ss(text);
}

// available_copy_destination in file_ops builds its numbered candidates with this, which keeps
// them in the destination's folder.
std::string with_file_name(const std::string& path, const std::string& name) { return join_path(folder_of(path), name); }

std::string lower_extension(const std::string& path) { return lower(split_name(file_name_of(path)).extension); }

std::string raw_extension(const std::string& path) { return split_name(file_name_of(path)).extension; }

std::string bpm_text(std::optional<double> bpm)
{
    // Missing, NaN and infinite values become 0 first, because converting a non-finite double to
    // an integer is undefined.
    const double value = (bpm && std::isfinite(*bpm)) ? *bpm : 0.0;
    const double rounded = numeric::round_half_even(value);
    // The cast alone would truncate, turning 127.9 into 127, hence the rounding before it.
    return std::to_string(static_cast<long long>(rounded));
}

std::string frame_text(const TagLib::StringList& list)
{
    // front() needs a non-empty list. Later entries are ignored.
    if (list.isEmpty()) return {};
    return _trim(from_tl(list.front()));
}

std::string frame_text(const TagLib::ID3v2::Frame* frame)
{
    // A null frame reads as empty text, so a caller may pass a failed lookup straight in.
    if (frame == nullptr) return {};
    // Text frames carry a list of texts; comment frames one text; other frames their
    // main text.
    if (const auto* text = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(frame))
        return frame_text(text->fieldList());
    if (const auto* comment = dynamic_cast<const TagLib::ID3v2::CommentsFrame*>(frame))
        return _trim(from_tl(comment->text()));
    return _trim(from_tl(frame->toString()));
}

std::string frame_text(const TagLib::MP4::Item& item)
{
    if (!item.isValid()) return {};
    const TagLib::StringList strings = item.toStringList();
    if (!strings.isEmpty()) return frame_text(strings);
    const TagLib::ByteVectorList bytes = item.toByteVectorList();
    // The explicit size matters: raw bytes need not end in a zero and may contain one.
    if (!bytes.isEmpty()) return _trim(utf8_lossy(std::string_view(bytes.front().data(), bytes.front().size())));
    return {};
}

void throw_open_failure(const std::string& path, std::string_view kind)
{
    // Existence is checked only to choose the message; this function always throws. With the
    // error_code overload a failed check does not throw but returns false, and so reports the file
    // as not found.
    std::error_code ec;
    const std::string name = file_name_of(path);
    if (!std::filesystem::exists(path, ec))
        throw errors::RuntimeError("Không tìm thấy file: " + name);
    throw errors::RuntimeError("Không mở được " + name + ": file hỏng hoặc không phải " + std::string(kind) +
                               " hợp lệ.");
}

void throw_save_failure(const std::string& path)
{
    throw errors::RuntimeError("Không lưu được tag vào " + file_name_of(path) +
                               ": file chỉ đọc, đang bị khoá hoặc không ghi được.");
}

}  // namespace internal

}  // namespace metadata
