#pragma once
// The one HTTPS JSON client of the maker's web service: one blocking request at a time,
// three fixed headers, a per-wait and a whole-request time-out, bounded answers, trust only
// in the CA bundle shipped with the application (host name checked), and two error kinds
// with finished user messages. HTTP/1.1 is spoken over a plain TLS socket so that every
// byte of the answer passes a bound before it is kept.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <QSslConfiguration>

#include "updates/web_link_reply.h"
#include "updates/web_link_url.h"

namespace web_link {

using Json = nlohmann::ordered_json;
// A failed exchange with the service. what() is the finished Vietnamese sentence.
class ApiError : public std::runtime_error {
public:
    explicit ApiError(const std::string& message, std::optional<int> status_code = std::nullopt,
                      std::string code = {}, std::string cause = {});
    const std::string& message() const { return message_; }
    std::optional<int> status_code() const { return status_code_; }
    // At most MAX_SHOWN_TEXT code points when it comes from the service, as the message.
    const std::string& code() const { return code_; }
    // The lower-level failure, for diagnostics only (never shown to the user).
    const std::string& cause() const { return cause_; }

private:
    std::string message_;
    std::optional<int> status_code_;
    std::string code_;
    std::string cause_;
};

// No answer could be had: unreachable, refused, reset, TLS or certificate failure, host
// name mismatch, time-out.
class NetworkUnavailable : public ApiError {
public:
    explicit NetworkUnavailable(const std::string& message, std::string cause = {})
        : ApiError(message, std::nullopt, {}, std::move(cause))
    {
    }
};

// An answer whose body went past its bound. For the JSON requests it carries the
// invalid-data message; the package download turns it into its size failure.
class BodyTooLarge : public ApiError {
public:
    using ApiError::ApiError;
};

inline constexpr std::string_view INVALID_DATA_MESSAGE = "Server trả về dữ liệu không hợp lệ.";
inline constexpr std::string_view WRONG_STRUCTURE_MESSAGE = "Server trả về dữ liệu không đúng cấu trúc.";

// The most code points of a text of the service that is shown: the promotion banner's
// message, and the message and code of an error answer, which go into the boxes that report
// a failed check. A body within its bound may still hold a megabyte of one text, which a box
// would lay out for many seconds, many times the screen's height.
inline constexpr std::size_t MAX_SHOWN_TEXT = 240;
// A text of the service as it is shown: white-space runs one blank, trimmed, cut to
// MAX_SHOWN_TEXT code points and then marked "…". Valid UTF-8 in and out.
std::string shown_text(std::string_view text);

// Largest JSON answer body: version policies and promotion replies are a few kilobytes.
inline constexpr std::uint64_t MAX_JSON_BODY_BYTES = 1048576;
// "Không kết nối được tới <official host>." (the host does not follow the client's base).
std::string network_failure_message();

// A new TLS client configuration that trusts exactly the certificates of the shipped CA
// bundle (read anew on each call), verifies the peer and its host name, TLS 1.2 or later.
// Throws std::runtime_error when the bundle cannot be read or holds no certificate.
QSslConfiguration tls_context();

// Path of the shipped CA bundle (development runs: the source tree's assets).
std::string ca_bundle_path();

// Time bounds of one request, redirects included.
struct Timing {
    int wait_seconds = 12;       // connecting and each wait for data; at least 1
    // The whole request, at most MAX_TOTAL_SECONDS; a drip-feeding server is cut off here.
    double total_seconds = 12;
};
// The longest whole request: a bound taken from a size that some server signed may be any
// number at all, and the deadline must stay within the clock's range.
inline constexpr double MAX_TOTAL_SECONDS = 7 * 24 * 3600.0;

// Raw streamed HTTPS GET for the package download. on_status gets the final status and
// the response headers (lower-case names) once and returns the most body bytes it accepts
// (0: no bound); on_block gets the body in blocks of exactly max_block bytes, the last one
// shorter. Throws NetworkUnavailable(failure_message, cause) for a connection failure or a
// time-out, BodyTooLarge when the body goes past the bound (nothing past it is handed on),
// ApiError with the invalid-data message for an unreadable answer head. on_tick, when set,
// is called about every TICK_INTERVAL_MS while the exchange runs (connecting and waiting
// included), whatever the rate at which bytes arrive, but never from inside another
// handler: a caller on the GUI thread lets its window events through there and can stop
// the transfer at once. With on_tick the wait for the host also delivers user input (key
// presses, clicks, close requests) to the windows; without, user input waits until the
// exchange ends. Errors thrown by the handlers abort the transfer and pass through.
inline constexpr int TICK_INTERVAL_MS = 200;
struct StreamHandlers {
    std::function<std::uint64_t(int status, const Pairs& headers)> on_status;
    std::function<void(std::string_view block)> on_block;
    std::function<void()> on_tick;
};
int stream_get(const std::string& url, const Pairs& headers, const Timing& timing, std::size_t max_block,
               const StreamHandlers& handlers, const std::string& failure_message);

class WebLink {
public:
    // base_url must be https (any case); trailing "/" removed. timeout (seconds) bounds
    // each wait and, as the answers are small, the whole request. Throws errors::ValueError
    // otherwise; tls_context errors pass through.
    explicit WebLink(std::string base_url, int timeout = 12);

    // GET path + "?" + form-encoded query (nothing added for an absent or empty query).
    Json get(std::string_view path, const std::optional<Pairs>& query = std::nullopt) const;
    // POST path with payload written as JSON (", " and ": " separators, UTF-8 kept).
    Json post(std::string_view path, const Json& payload) const;

    const std::string& base_url() const { return base_url_; }
    int timeout() const { return timeout_; }

    Json _request(std::string_view method, std::string_view path, const Json* payload) const;

private:
    std::string base_url_;
    int timeout_;
    QSslConfiguration ssl_context;
};

// HTML form encoding (application/x-www-form-urlencoded) of ordered pairs.
std::string form_encode(const Pairs& pairs);
// The request body form: ", " between items, ": " after keys, non-ASCII as itself.
std::string body_json(const Json& payload);

}  // namespace web_link
