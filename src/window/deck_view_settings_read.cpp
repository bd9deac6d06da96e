// Readers of stored settings values: the same rule whether the store hands back a typed value
// (this run) or the text of the INI file (the next run on Linux).

#include <QRegularExpression>
#include <cmath>

#include "base/number_text.h"
#include "window/deck_view_constants.h"
#include "window/deck_view_rules.h"

namespace deck_view {

namespace {

// QByteArray counts as text too, so bytes holding digits are parsed like a string.
bool is_text(const QVariant& value)
{
    const auto id = value.metaType().id();
    return id == QMetaType::QString || id == QMetaType::QByteArray || id == QMetaType::QChar;
}

// Bool is left out on purpose: callers that care about it test for it first. A type missing from
// this list is not read as a number.
bool is_integer(const QVariant& value)
{
    switch (value.metaType().id()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Long:
        case QMetaType::ULong:
        case QMetaType::Short:
        case QMetaType::UShort:
            return true;
        default:
            return false;
    }
}

bool is_real(const QVariant& value)
{
    const auto id = value.metaType().id();
    return id == QMetaType::Double || id == QMetaType::Float;
}

std::optional<long long> truncate_real(double x)
{
    // NaN, infinities and magnitudes from 9.2e18 up are refused because converting a double
    // outside the long long range is undefined. The limit sits just under 2^63, about 9.223e18.
    if (!std::isfinite(x) || std::fabs(x) >= 9.2e18) return std::nullopt;
    // The fraction is cut toward zero, so 2.9 gives 2 and -2.9 gives -2.
    return static_cast<long long>(std::trunc(x));
}

// A whole decimal number with an optional sign, blanks around it allowed.
std::optional<long long> parse_whole_text(const QString& text)
{
    static const QRegularExpression whole(QStringLiteral(R"(^\s*([+-]?[0-9]+)\s*$)"));
    const auto match = whole.match(text);
    if (!match.hasMatch()) return std::nullopt;
    bool ok = false;
    const long long number = match.captured(1).toLongLong(&ok);
    // The pattern sets no limit on length, so a run of digits too long for long long matches and
    // is refused only here.
    if (!ok) return std::nullopt;
    return number;
}

}  // namespace

// The default stands in only for an absent value. Text outside the four accepted words, such as
// "maybe", reads as off even when default_value is true, and so does the number 2.
bool setting_enabled(const QVariant& value, bool default_value)
{
    if (!value.isValid() || value.isNull()) return default_value;
    if (value.metaType().id() == QMetaType::Bool) return value.toBool();
    const QString text = value.toString().trimmed().toLower();
    return text == u"1" || text == u"true" || text == u"yes" || text == u"on";
}

// Strict for text, lenient for typed reals: a stored double 12.7 gives 12, while the text "12.7"
// gives nothing.
std::optional<long long> whole_number_setting(const QVariant& value)
{
    if (!value.isValid() || value.isNull()) return std::nullopt;
    if (value.metaType().id() == QMetaType::Bool) return value.toBool() ? 1 : 0;
    if (is_integer(value)) return value.toLongLong();
    if (is_real(value)) return truncate_real(value.toDouble());
    if (is_text(value)) return parse_whole_text(value.toString());
    return std::nullopt;
}

// Adds fractional text to what whole_number_setting accepts: "12.7" fails there, is parsed as a
// double here and gives 12. For a value that is not text the first answer is final.
std::optional<long long> truncated_number_setting(const QVariant& value)
{
    if (auto whole = whole_number_setting(value)) return whole;
    if (!is_text(value)) return std::nullopt;
    double x = 0.0;
    if (!number_text::parse_double(value.toString().trimmed().toStdString(), x)) return std::nullopt;
    return truncate_real(x);
}

// False and a typed zero count as no text, but the string "0" stays "0". A list is joined with
// commas again because QSettings reads an unquoted INI value containing commas back as a string
// list.
QString setting_text(const QVariant& value)
{
    if (!value.isValid() || value.isNull()) return {};
    if (value.metaType().id() == QMetaType::Bool && !value.toBool()) return {};
    if (is_integer(value) && value.toLongLong() == 0) return {};
    if (is_real(value) && value.toDouble() == 0.0) return {};
    if (value.metaType().id() == QMetaType::QStringList) return value.toStringList().join(u',');
    return value.toString();
}

int font_zoom_steps_from_setting(const QVariant& value)
{
    const auto steps = truncated_number_setting(value).value_or(0);
    // Clamped while still long long, so a huge stored number cannot wrap in the cast: -3 becomes 0
    // and 9 becomes 5.
    return static_cast<int>(std::clamp<long long>(steps, 0, 5));
}

int track_width_from_setting(const QVariant& value)
{
    // A width out of range is replaced by the default, not moved to the nearest limit.
    const auto width = whole_number_setting(value);
    if (!width || *width < TRACK_COLUMN_MIN_SAVED_WIDTH || *width > TRACK_COLUMN_MAX_SAVED_WIDTH)
        return TRACK_COLUMN_DEFAULT_WIDTH;
    return static_cast<int>(*width);
}

SortState sort_state_from_settings(const QVariant& column, const QVariant& direction)
{
    const bool column_present = column.isValid() && !column.isNull();
    const bool direction_present = direction.isValid() && !direction.isNull();
    SortState state;
    if (column_present) {
        const auto number = whole_number_setting(column);
        // The number must survive narrowing to int unchanged. 4294967297 would narrow to 1 and
        // could pass as a sortable column without the equality test.
        state.column = number && is_sortable_column(static_cast<int>(*number)) && *number == static_cast<int>(*number)
                           ? static_cast<int>(*number)
                           : TRACK_COLUMN_INDEX;
    }
    const bool default_descending = state.column == TRACK_COLUMN_INDEX;
    // A stored direction that is not a recognised "on" value means ascending; the column's default
    // applies only when no direction is stored.
    state.descending = direction_present ? setting_enabled(direction, default_descending) : default_descending;
    state.interaction_started = column_present || direction_present;
    return state;
}

QStringList column_layout_values(const QVariant& raw_value)
{
    QStringList pieces;
    if (raw_value.metaType().id() == QMetaType::QStringList || raw_value.metaType().id() == QMetaType::QVariantList) {
        // List elements are taken whole, so a comma inside one does not split it, unlike in the
        // text branch.
        for (const QVariant& element : raw_value.toList()) pieces << element.toString().trimmed();
    } else {
        for (const QString& piece : setting_text(raw_value).split(u',')) pieces << piece.trimmed();
    }
    pieces.removeIf([](const QString& piece) { return piece.isEmpty(); });
    return pieces;
}

bool column_order_accepted(const QStringList& keys)
{
    // The length test catches surplus names, which the loop below would not notice; the loop
    // catches missing and repeated keys.
    if (keys.size() != TABLE_COLUMN_COUNT) return false;
    for (const auto key : TABLE_COLUMN_KEYS)
        if (keys.count(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()))) != 1) return false;
    return true;
}

std::optional<QByteArray> settings_byte_array(const QVariant& raw_value)
{
    if (!raw_value.isValid() || raw_value.isNull()) return std::nullopt;
    if (raw_value.metaType().id() == QMetaType::QByteArray) {
        QByteArray bytes = raw_value.toByteArray();
        if (bytes.isEmpty()) return std::nullopt;
        return bytes;
    }
    if (raw_value.metaType().id() != QMetaType::QString) return std::nullopt;
    const QString text = raw_value.toString();
    if (text.trimmed().isEmpty()) return std::nullopt;
    QByteArray ascii;
    ascii.reserve(text.size());
    // Characters outside ASCII are dropped before decoding. Text is always taken as Base64, never
    // as the raw bytes.
    for (const QChar c : text)
        if (c.unicode() < 0x80) ascii.append(static_cast<char>(c.unicode()));
    QByteArray bytes = QByteArray::fromBase64(ascii);
    if (bytes.isEmpty()) return std::nullopt;
    return bytes;
}

ColumnWidthsPlan column_widths_plan(const QVariant& raw_value, int column_count, const std::vector<bool>& hidden)
{
    ColumnWidthsPlan plan;
    QStringList pieces;
    for (const QString& piece : setting_text(raw_value).split(u',')) {
        const QString trimmed = piece.trimmed();
        if (!trimmed.isEmpty()) pieces << trimmed;
    }
    // A wrong number of pieces, or one that is no int, returns the plan as constructed; only a
    // width out of range asks for Remove.
    if (pieces.size() != column_count) return plan;
    std::vector<int> widths;
    for (const QString& piece : pieces) {
        const auto width = parse_whole_text(piece);
        if (!width || *width < INT_MIN || *width > INT_MAX) return plan;
        widths.push_back(static_cast<int>(*width));
    }
    for (int column = 0; column < column_count; ++column) {
        // Columns past the end of `hidden` count as shown. Hidden ones skip the range test because
        // Qt reports their size as 0, which would otherwise discard the whole layout.
        const bool is_hidden = column < static_cast<int>(hidden.size()) && hidden[column];
        if (is_hidden) continue;
        if (widths[column] < TABLE_MIN_SECTION_SIZE || widths[column] > TRACK_COLUMN_MAX_SAVED_WIDTH) {
            plan.action = ColumnWidthsPlan::Action::Remove;
            return plan;
        }
    }
    // The test above allows any shown column down to TABLE_MIN_SECTION_SIZE and skips hidden ones,
    // so TRACK is brought into its own range separately.
    if (TRACK_COLUMN_INDEX < column_count)
        widths[TRACK_COLUMN_INDEX] =
            std::clamp(widths[TRACK_COLUMN_INDEX], TRACK_COLUMN_MIN_SAVED_WIDTH, TRACK_COLUMN_MAX_SAVED_WIDTH);
    plan.action = ColumnWidthsPlan::Action::Apply;
    plan.widths = std::move(widths);
    return plan;
}

// Writes the form column_widths_plan splits again: 40 and 320 become "40,320". Order is by
// position, so the reader needs the same column numbering.
QString join_column_widths(const std::vector<int>& widths)
{
    QStringList pieces;
    for (int width : widths) pieces << QString::number(width);
    return pieces.join(u',');
}

}  // namespace deck_view
