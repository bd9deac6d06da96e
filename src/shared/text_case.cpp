#include "shared/text_case.h"

#include <QString>

namespace text_case {

namespace {

constexpr std::string_view WHITE_SPACE = " \t\n\r\f\v";

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
std::string utf8(const QString& text) { return text.toUtf8().toStdString(); }

}  // namespace

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string strip(std::string_view text)
{
    const auto first = text.find_first_not_of(WHITE_SPACE);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(WHITE_SPACE);
    return std::string(text.substr(first, last - first + 1));
}

std::string lower(std::string_view text) { return utf8(qs(text).toLower()); }
std::string upper(std::string_view text) { return utf8(qs(text).toUpper()); }
std::string casefold(std::string_view text) { return utf8(qs(text).toCaseFolded()); }

}  // namespace text_case
