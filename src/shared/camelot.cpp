#include "shared/camelot.h"

#include <QString>

#include "base/errors.h"

namespace camelot {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_minor_mode(std::string_view mode)
{
    // Only the ASCII letters M, I, N lower-case to "min", so an ASCII fold of the first three
    // bytes decides the same as a full Unicode lower-casing would.
    static constexpr std::string_view kMinorPrefix = "min";
    if (mode.size() < kMinorPrefix.size()) return false;
    for (std::size_t i = 0; i < kMinorPrefix.size(); ++i) {
        if (ascii_lower(mode[i]) != kMinorPrefix[i]) return false;
    }
    return true;
}

std::string to_camelot(std::string_view root, std::string_view mode)
{
    const auto& table = is_minor_mode(mode) ? MINOR_CAMELOT : MAJOR_CAMELOT;
    for (const auto& [name, code] : table) {
        if (name == root) return std::string(code);
    }
    throw errors::KeyError(std::string(root));
}

std::string display_key(std::string_view root, std::string_view mode)
{
    std::string out(root);
    out += is_minor_mode(mode) ? " Minor" : " Major";
    return out;
}

std::pair<std::string, std::string> from_camelot(std::string_view code)
{
    // Unicode-aware trim and upper-casing, so a no-break space around a pasted code is
    // removed like an ordinary blank.
    QString normalised = QString::fromUtf8(code.data(), static_cast<qsizetype>(code.size())).trimmed().toUpper();
    qsizetype zeros = 0;
    while (zeros < normalised.size() && normalised.at(zeros) == QLatin1Char('0')) ++zeros;
    const std::string wanted = normalised.mid(zeros).toStdString();

    for (const auto& [name, entry] : MINOR_CAMELOT) {
        if (entry == wanted) return {std::string(name), "minor"};
    }
    for (const auto& [name, entry] : MAJOR_CAMELOT) {
        if (entry == wanted) return {std::string(name), "major"};
    }
    throw errors::ValueError("Mã Deckmark không hợp lệ: " + std::string(code));
}

}  // namespace camelot
