/*
 * Checks how timestamps are read into UTC instants and shown as local time. Input takes one of
 * three ways: an accepted form gives an instant, absent or blank input gives the error for a
 * missing time, and other text gives a parser error that quotes it. Formatting builds on the same
 * parsing but answers absent input with a word instead of an error.
 */
#include "shared/clock_kit.h"

#include <chrono>
#include <string>

#include <QTimeZone>
#include <gtest/gtest.h>

#include "base/errors.h"

namespace {

using namespace std::chrono;

// Builds the expected instant from calendar arithmetic alone, so the parser is not measured
// against itself.
clock_kit::UtcInstant utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int us = 0)
{
    return clock_kit::UtcInstant(sys_days(year(y) / month(mo) / day(d)).time_since_epoch() + hours(h) + minutes(mi) +
                                 seconds(s) + microseconds(us));
}

TEST(ClockKit, ParsesTheAcceptedForms)
{
    // The offset is subtracted: 05:30 at -06:30 is 12:00 UTC, and 00:30 at +01:00 falls on 23:30
    // of the day before. A fraction is filled up to six digits, so .5 means 500000 microseconds.
    struct Case {
        const char* text;
        clock_kit::UtcInstant expected;
    } cases[] = {
        {"2025-03-01T12:00:00Z", utc(2025, 3, 1, 12)},
        {"2025-03-01T12:00:00+00:00", utc(2025, 3, 1, 12)},
        {"2025-03-01T12:00:00", utc(2025, 3, 1, 12)},  // no zone: UTC, never local time
        {"2025-03-01T19:00:00+07:00", utc(2025, 3, 1, 12)},
        {"2025-03-01T05:30:00-06:30", utc(2025, 3, 1, 12)},
        {"2025-03-01", utc(2025, 3, 1)},
        {"2025-03-01 12:00", utc(2025, 3, 1, 12)},
        {"2025-03-01T12", utc(2025, 3, 1, 12)},
        {"2025-03-01T00:30:00+01:00", utc(2025, 2, 28, 23, 30)},  // offset crosses the day
        {"2024-02-29T23:59:59.999999Z", utc(2024, 2, 29, 23, 59, 59, 999999)},
        {"2025-03-01T12:00:00.5", utc(2025, 3, 1, 12, 0, 0, 500000)},
        {"2025-03-01T12:00:00,25Z", utc(2025, 3, 1, 12, 0, 0, 250000)},
        {"2025-03-01T12:00:00.1234567891Z", utc(2025, 3, 1, 12, 0, 0, 123456)},  // digits beyond six dropped
        {"2025-03-01T12:00:00+00:00:30", utc(2025, 3, 1, 11, 59, 30)},           // offset with seconds
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(clock_kit::parse_utc(c.text), c.expected);
    }
    EXPECT_DOUBLE_EQ(clock_kit::utc_timestamp("1970-01-01T00:00:01.5Z"), 1.5);
    EXPECT_DOUBLE_EQ(clock_kit::utc_timestamp(std::string("2025-03-01T12:00:00Z")), 1740830400.0);
}

TEST(ClockKit, MissingTimeIsItsOwnError)
{
    // Takes any callable, so that the overloads for text, optionals, pointers and JSON can share
    // one check. The failure is not fatal, and the remaining inputs are still tried.
    auto expect_missing = [](auto&& call, const char* label) {
        SCOPED_TRACE(label);
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const errors::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), clock_kit::MISSING_TIME_MESSAGE);
        }
    };
    expect_missing([] { clock_kit::parse_utc(""); }, "empty");
    expect_missing([] { clock_kit::parse_utc("   \t"); }, "blanks");
    expect_missing([] { clock_kit::parse_utc("\xC2\xA0"); }, "no-break space");
    expect_missing([] { clock_kit::parse_utc(std::nullopt); }, "none");
    // The cast selects a character pointer, which a bare nullptr would not do.
    expect_missing([] { clock_kit::parse_utc(static_cast<const char*>(nullptr)); }, "null pointer");
    expect_missing([] { clock_kit::parse_utc(nlohmann::json()); }, "JSON null");
    // A number is refused even though it could pass for a timestamp; only a JSON string is parsed.
    expect_missing([] { clock_kit::parse_utc(nlohmann::json(1740830400)); }, "JSON number");
    expect_missing([] { clock_kit::parse_utc(nlohmann::ordered_json(true)); }, "JSON truth");
    expect_missing([] { clock_kit::utc_timestamp(""); }, "timestamp of empty");
    expect_missing([] { clock_kit::utc_timestamp(nlohmann::json(1.5)); }, "timestamp of a number");
    EXPECT_EQ(clock_kit::parse_utc(nlohmann::json("2025-03-01T00:00:00Z")), utc(2025, 3, 1));
}

TEST(ClockKit, RejectsOtherTextWithTheParserError)
{
    // These are near misses of accepted forms: blanks at the ends, a small z, missing zeros, an
    // offset without a colon, hour 24, year 0 and a day that February lacks. The parser must not
    // repair them.
    for (const char* text : {
             " 2025-03-01T12:00:00Z", "2025-03-01T12:00:00Z ", "2025-03-01T12:00:00z", "2025-3-1",
             "20250301", "2025-02-30", "2025-13-01", "2025-03-01T24:00", "2025-03-01T12:60", "2025-03-01T12:00:61",
             "2025-03-01X12:00", "2025-03-01T", "2025-03-01T12:00:00.", "2025-03-01T12:00:00+0700",
             "2025-03-01T12:00:00+07", "2025-03-01T1200", "0000-01-01", "yesterday", "2025-03-01T12:00:00ZZ",
         }) {
        SCOPED_TRACE(text);
        try {
            clock_kit::parse_utc(text);
            ADD_FAILURE() << "no error";
        } catch (const errors::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), std::string(clock_kit::INVALID_TIME_PREFIX) + text);
        }
    }
}

TEST(ClockKit, FormatLocalShowsTheZoneTime)
{
    // A fixed offset of 25200 seconds makes the results independent of the zone of the machine.
    const QTimeZone plus_seven(7 * 3600);
    EXPECT_EQ(clock_kit::format_local(std::nullopt, plus_seven), "Never");
    EXPECT_EQ(clock_kit::format_local(std::string(), plus_seven), "Never");
    EXPECT_EQ(clock_kit::format_local("2025-03-01T12:00:00Z", plus_seven), "01/03/2025 19:00");
    // 20:05:59 plus seven hours is 03:05:59 on the next day, here also the next year; the seconds
    // are dropped, not rounded up.
    EXPECT_EQ(clock_kit::format_local("2025-12-31T20:05:59Z", plus_seven), "01/01/2026 03:05");
    EXPECT_EQ(clock_kit::format_local("2025-03-01T12:00:00Z", QTimeZone::utc()), "01/03/2025 12:00");
    // Only an absent or empty text means Never. Blanks reach the parser and raise its error.
    EXPECT_THROW(clock_kit::format_local("  ", plus_seven), errors::ValueError);
    EXPECT_THROW(clock_kit::format_local("soon", plus_seven), errors::ValueError);
    // Daylight saving follows the zone's rules for the instant itself.
    const QTimeZone berlin("Europe/Berlin");
    // A system without zone data yields an invalid zone, and the check is left out there. Berlin
    // is one hour ahead in January and two in July.
    if (berlin.isValid()) {
        EXPECT_EQ(clock_kit::format_local("2025-01-15T12:00:00Z", berlin), "15/01/2025 13:00");
        EXPECT_EQ(clock_kit::format_local("2025-07-15T12:00:00Z", berlin), "15/07/2025 14:00");
    }
    // Without a zone argument only this answer is the same on every machine.
    EXPECT_EQ(clock_kit::format_local(std::nullopt), "Never");
}

}  // namespace
