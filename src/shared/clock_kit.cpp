/*
 * Turns ISO 8601 text into UTC instants, and instants into epoch seconds or display text. The
 * parse_utc overloads sort out absent values and pass text to parse_text, which rejects blank
 * input, rewrites "Z" and calls parse_iso. That walks one Reader from left to right, with
 * read_clock serving both the time of day and the offset. Syntax failures travel upward as nullopt
 * until parse_text turns them into a ValueError, so utc_timestamp and format_local report bad text
 * the same way.
 */
#include "shared/clock_kit.h"

#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include "base/errors.h"

namespace clock_kit {

namespace {

using std::chrono::microseconds;

// Digits of a fraction of a second that count; further digits are dropped, not rounded.
constexpr int kFractionDigits = 6;
constexpr std::string_view kNeverText = "Never";
constexpr std::string_view kUtcOffset = "+00:00";

[[noreturn]] void throw_missing() { throw errors::ValueError(std::string(MISSING_TIME_MESSAGE)); }

bool is_blank_text(std::string_view text)
{
    // Unicode-aware, so a no-break space alone also counts as blank.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed().isEmpty();
}

// A cursor over the text that reads fixed-width digit groups.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ == text_.size(); }
    char peek() const { return at_end() ? '\0' : text_[pos_]; }
    // Advances only on a match. Pass a real character, never '\0', because peek() returns that at
    // the end and pos_ would then run past the text.
    bool take(char c)
    {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }
    // Exactly `count` ASCII digits.
    std::optional<int> digits(int count)
    {
        // pos_ never exceeds the size, so this unsigned subtraction cannot wrap.
        if (text_.size() - pos_ < static_cast<std::size_t>(count)) return std::nullopt;
        int value = 0;
        for (int i = 0; i < count; ++i) {
            const char c = text_[pos_ + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        // Moved only after the whole group is valid, so a failed read leaves the cursor where it
        // was.
        pos_ += count;
        return value;
    }
    // One or more digits after the decimal sign; the first six give microseconds.
    std::optional<int> fraction_micros()
    {
        int value = 0, used = 0;
        std::size_t start = pos_;
        while (!at_end() && peek() >= '0' && peek() <= '9') {
            if (used < kFractionDigits) {
                value = value * 10 + (peek() - '0');
                ++used;
            }
            ++pos_;
        }
        if (pos_ == start) return std::nullopt;
        // Pads short fractions to microseconds: "5" becomes 500000, while "1234567" gives 123456
        // with the seventh digit consumed but ignored.
        for (; used < kFractionDigits; ++used) value *= 10;
        return value;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// hh[:mm[:ss[(.|,)ffffff]]] -> microseconds since midnight; the sign of an offset is read by the caller.
std::optional<microseconds> read_clock(Reader& in, bool allow_hour_only)
{
    const auto hour = in.digits(2);
    if (!hour || *hour > 23) return std::nullopt;
    int minute = 0, second = 0, micros = 0;
    if (in.take(':')) {
        const auto m = in.digits(2);
        if (!m || *m > 59) return std::nullopt;
        minute = *m;
        if (in.take(':')) {
            const auto s = in.digits(2);
            if (!s || *s > 59) return std::nullopt;
            second = *s;
            if (in.take('.') || in.take(',')) {
                const auto f = in.fraction_micros();
                if (!f) return std::nullopt;
                micros = *f;
            }
        }
    } else if (!allow_hour_only) {
        // An offset must carry minutes, so "+07" is refused, whereas a time of day may be the hour
        // alone, as in "T09".
        return std::nullopt;
    }
    using namespace std::chrono;
    return hours(*hour) + minutes(minute) + seconds(second) + microseconds(micros);
}

std::optional<UtcInstant> parse_iso(std::string_view text)
{
    using namespace std::chrono;
    Reader in(text);
    const auto y = in.digits(4);
    if (!y || !in.take('-')) return std::nullopt;
    const auto m = in.digits(2);
    if (!m || !in.take('-')) return std::nullopt;
    const auto d = in.digits(2);
    if (!d) return std::nullopt;
    const year_month_day date{year(*y), month(static_cast<unsigned>(*m)), day(static_cast<unsigned>(*d))};
    // ok() applies the calendar, so 2023-02-29 fails while 2024-02-29 passes; year 0000 is refused
    // separately because chrono accepts it.
    if (*y < 1 || !date.ok()) return std::nullopt;

    microseconds time_of_day{0};
    microseconds offset{0};
    if (!in.at_end()) {
        if (!in.take('T') && !in.take(' ')) return std::nullopt;
        const auto clock = read_clock(in, true);
        if (!clock) return std::nullopt;
        time_of_day = *clock;
        if (!in.at_end()) {
            const char sign = in.peek();
            if (sign != '+' && sign != '-') return std::nullopt;
            in.take(sign);
            const auto span = read_clock(in, false);
            if (!span) return std::nullopt;
            offset = sign == '-' ? -*span : *span;
        }
        if (!in.at_end()) return std::nullopt;
    }
    // Local time minus offset gives UTC: "2024-01-01T02:00+07:00" is 2 h - 7 h = -5 h from
    // midnight, hence 2023-12-31 19:00.
    return UtcInstant(sys_days(date).time_since_epoch() + time_of_day - offset);
}

UtcInstant parse_text(std::string_view value)
{
    // Must precede parsing, otherwise blank text would be reported as invalid rather than missing.
    if (is_blank_text(value)) throw_missing();
    std::string text;
    text.reserve(value.size() + kUtcOffset.size());
    for (char c : value) {
        // After this rewrite parse_iso needs to know numeric offsets only: "10:00Z" reaches it as
        // "10:00+00:00".
        if (c == 'Z') {
            text += kUtcOffset;
        } else {
            text += c;
        }
    }
    const auto instant = parse_iso(text);
    // Quotes the text as received, not the copy with "Z" replaced.
    if (!instant) throw errors::ValueError(std::string(INVALID_TIME_PREFIX) + std::string(value));
    return *instant;
}

template <typename Json>
UtcInstant parse_json(const Json& value)
{
    // Checked first because get_ref to a string throws the JSON library's own type error for other
    // kinds.
    if (!value.is_string()) throw_missing();
    return parse_text(value.template get_ref<const std::string&>());
}

std::string format_in_zone(UtcInstant instant, const QTimeZone& zone)
{
    using namespace std::chrono;
    // floor rounds toward the past even before 1970: -1 microsecond becomes -1 ms and shows as
    // 23:59 UTC, where truncation would give 0 and show 00:00 of the next day.
    const auto ms = floor<milliseconds>(instant.time_since_epoch()).count();
    // Digits only, so the result does not depend on the locale.
    return QDateTime::fromMSecsSinceEpoch(ms, zone).toString(QStringLiteral("dd/MM/yyyy HH:mm")).toStdString();
}

}  // namespace

UtcInstant parse_utc(std::string_view value) { return parse_text(value); }
UtcInstant parse_utc(const char* value)
{
    // Tested before the conversion to string_view, which is undefined for a null pointer.
    if (value == nullptr) throw_missing();
    return parse_text(value);
}
UtcInstant parse_utc(const std::string& value) { return parse_text(value); }
UtcInstant parse_utc(const std::optional<std::string>& value)
{
    if (!value) throw_missing();
    return parse_text(*value);
}
UtcInstant parse_utc(std::nullopt_t) { throw_missing(); }
UtcInstant parse_utc(const nlohmann::json& value) { return parse_json(value); }
UtcInstant parse_utc(const nlohmann::ordered_json& value) { return parse_json(value); }

double to_timestamp(UtcInstant instant)
{
    // Near present-day values doubles lie about 0.24 microseconds apart, so neighbouring
    // microseconds stay distinct.
    return std::chrono::duration<double>(instant.time_since_epoch()).count();
}

double utc_timestamp(std::string_view value) { return to_timestamp(parse_utc(value)); }
double utc_timestamp(const char* value) { return to_timestamp(parse_utc(value)); }
double utc_timestamp(const std::string& value) { return to_timestamp(parse_utc(value)); }
double utc_timestamp(const std::optional<std::string>& value) { return to_timestamp(parse_utc(value)); }
double utc_timestamp(std::nullopt_t) { throw_missing(); }
double utc_timestamp(const nlohmann::json& value) { return to_timestamp(parse_utc(value)); }
double utc_timestamp(const nlohmann::ordered_json& value) { return to_timestamp(parse_utc(value)); }

std::string format_local(const std::optional<std::string>& value, const QTimeZone& zone)
{
    // Only absent or zero-length text stops here; a single blank goes on to parse_utc and throws.
    if (!value || value->empty()) return std::string(kNeverText);
    return format_in_zone(parse_utc(*value), zone);
}

std::string format_local(const std::optional<std::string>& value)
{
    return format_local(value, QTimeZone::systemTimeZone());
}

}  // namespace clock_kit
