#pragma once
// Instants sent by the web service as ISO 8601 text, read as UTC. A time without zone, a
// "Z" and an explicit offset all end as the same kind of UTC value.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

class QTimeZone;

namespace clock_kit {

// A UTC instant with microsecond resolution.
using UtcInstant = std::chrono::sys_time<std::chrono::microseconds>;

// Message of the error for a missing time (no text, or text of white space only).
inline constexpr std::string_view MISSING_TIME_MESSAGE = "Thiếu thời gian UTC từ server.";
// Prefix of the error for text that is not an accepted ISO 8601 date or date-time.
inline constexpr std::string_view INVALID_TIME_PREFIX = "Thời gian UTC không hợp lệ: ";

// Parses ISO 8601 text as received into a UTC instant. Every upper-case "Z" counts as
// "+00:00"; no offset means UTC (never local time). Accepted: YYYY-MM-DD, optionally followed
// by "T" or a blank and HH, HH:MM or HH:MM:SS with an optional fraction after "." or ","
// (first six digits kept), then an optional offset +HH:MM / -HH:MM (optionally :SS[.ffffff]).
// Surrounding blanks are not removed.
// Throws errors::ValueError MISSING_TIME_MESSAGE when there is no text or it is blank, and
// errors::ValueError INVALID_TIME_PREFIX + text when it does not parse.
UtcInstant parse_utc(std::string_view value);
UtcInstant parse_utc(const char* value);  // nullptr counts as no value
UtcInstant parse_utc(const std::string& value);
UtcInstant parse_utc(const std::optional<std::string>& value);
UtcInstant parse_utc(std::nullopt_t);
// A JSON field as received: anything but a string (null, number, truth, object) is missing.
UtcInstant parse_utc(const nlohmann::json& value);
UtcInstant parse_utc(const nlohmann::ordered_json& value);

// Seconds since the Unix epoch of parse_utc(value), microseconds as the fraction.
// Throws as parse_utc does.
double utc_timestamp(std::string_view value);
double utc_timestamp(const char* value);
double utc_timestamp(const std::string& value);
double utc_timestamp(const std::optional<std::string>& value);
double utc_timestamp(std::nullopt_t);
double utc_timestamp(const nlohmann::json& value);
double utc_timestamp(const nlohmann::ordered_json& value);

// Seconds since the Unix epoch of an instant.
double to_timestamp(UtcInstant instant);

// "Never" for no value or empty text; otherwise the instant in the computer's local time zone
// as "dd/mm/yyyy hh:mm" (24-hour clock). Throws as parse_utc does (blank text included).
std::string format_local(const std::optional<std::string>& value);
// The same in a given zone (tests, or a caller that knows the zone).
std::string format_local(const std::optional<std::string>& value, const QTimeZone& zone);

}  // namespace clock_kit
