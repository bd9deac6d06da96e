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

namespace web_link {

using Json = nlohmann::ordered_json;
// An ordered mapping of text to text (query parameters, request headers).
using Pairs = std::vector<std::pair<std::string, std::string>>;

// A failed exchange with the service. what() is the finished Vietnamese sentence.
class ApiError : public std::runtime_error {
public:
    explicit ApiError(const std::string& message, std::optional<int> status_code = std::nullopt,
                      std::string code = {}, std::string cause = {});
    const std::string& message() const { return message_; }
    std::optional<int> status_code() const { return status_code_; }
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

// Largest JSON answer body: version policies and promotion replies are a few kilobytes.
inline constexpr std::uint64_t MAX_JSON_BODY_BYTES = 1048576;
// Largest answer head (status line and fields, each informational head counted alone) and
// number of fields. The service sends a few hundred bytes; common servers cap their own
// heads at 8 to 64 KiB.
inline constexpr std::size_t MAX_HEAD_BYTES = 65536;
inline constexpr std::size_t MAX_HEAD_FIELDS = 256;

// "Không kết nối được tới <official host>." (the host does not follow the client's base).
std::string network_failure_message();

// A new TLS client configuration that trusts exactly the certificates of the shipped CA
// bundle (read anew on each call), verifies the peer and its host name, TLS 1.2 or later.
// Throws std::runtime_error when the bundle cannot be read or holds no certificate.
QSslConfiguration tls_context();

// Path of the shipped CA bundle (development runs: the source tree's assets).
std::string ca_bundle_path();

// URL components in the generic form scheme "://" authority path, as the address checks
// read them. Throws errors::ValueError when the text cannot be split (unbalanced "[").
struct UrlParts {
    std::string scheme;
    bool has_authority = false;
    std::optional<std::string> username;  // present when the authority holds "@"
    std::optional<std::string> password;
    std::string host;                     // as written (brackets removed)
    std::optional<std::string> port;      // text after the host's ":", when not empty
    std::string path;
    std::string query;
    std::string fragment;
};
UrlParts split_url(std::string_view url);

// Lower case, every trailing "." removed.
std::string fold_host(std::string_view host);

// True for an https address on the official hosts on the default port, without user
// information: the only places a redirect may lead to.
bool official_https_url(std::string_view url);

// Time bounds of one request, redirects included.
struct Timing {
    int wait_seconds = 12;       // connecting and each wait for data; at least 1
    double total_seconds = 12;   // the whole request; a drip-feeding server is cut off here
};

// Raw streamed HTTPS GET for the package download. on_status gets the final status and
// the response headers (lower-case names) once and returns the most body bytes it accepts
// (0: no bound); on_block gets the body in blocks of exactly max_block bytes, the last one
// shorter. Throws NetworkUnavailable(failure_message, cause) for a connection failure or a
// time-out, BodyTooLarge when the body goes past the bound (nothing past it is handed on),
// ApiError with the invalid-data message for an unreadable answer head. Errors thrown by
// the handlers abort the transfer and pass through.
struct StreamHandlers {
    std::function<std::uint64_t(int status, const Pairs& headers)> on_status;
    std::function<void(std::string_view block)> on_block;
};
int stream_get(const std::string& url, const Pairs& headers, const Timing& timing, std::size_t max_block,
               const StreamHandlers& handlers, const std::string& failure_message);

// Reads one HTTP/1.1 answer from its bytes as they arrive: status line and fields within
// MAX_HEAD_BYTES and MAX_HEAD_FIELDS, informational (1xx) heads skipped, then a body by
// Content-Length, chunked transfer coding, or up to the end of the connection. Holds no
// body bytes itself. Any other transfer coding, or a head that cannot be read, makes it
// Malformed.
class ReplyReader {
public:
    enum class State { Head, Body, Complete, Malformed };

    // no_body: the answer to a HEAD request.
    explicit ReplyReader(bool no_body = false) : no_body_(no_body) {}

    // Consumes bytes up to the end of the answer and appends the body bytes among them
    // (chunk framing removed) to body. Returns how many bytes were consumed: all of them
    // unless the answer ended or became Malformed. head_ready() turns true inside the call
    // that completes the final head; body bytes of that call follow it.
    std::size_t feed(std::string_view bytes, std::string& body);
    // The connection ended. Completes a body that runs up to the end; false when the answer
    // is incomplete.
    bool end_of_stream();

    State state() const { return state_; }
    bool head_ready() const { return state_ == State::Body || (state_ == State::Complete && status_ != 0); }
    int status() const { return status_; }
    // Lower-case names, values without surrounding blanks, in arrival order.
    const Pairs& headers() const { return headers_; }
    // The declared body length, when the body is framed by one.
    std::optional<std::uint64_t> content_length() const { return content_length_; }

private:
    enum class Step { StatusLine, Field, ChunkSize, ChunkData, ChunkEnd, Trailer, Data, UntilClose };
    bool line(std::string_view text);
    bool head_line(std::string_view text);
    bool begin_body();

    bool no_body_;
    State state_ = State::Head;
    Step step_ = Step::StatusLine;
    std::string pending_;          // the current line, until its line feed
    std::size_t head_bytes_ = 0;   // bytes of the current head
    int informational_heads_ = 0;
    int status_ = 0;
    Pairs headers_;
    std::optional<std::uint64_t> content_length_;
    std::uint64_t remaining_ = 0;  // of the fixed body or the current chunk
};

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
