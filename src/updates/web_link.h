#pragma once
// The one HTTPS JSON client of the maker's web service: one blocking request at a time,
// three fixed headers, a per-wait time-out, trust only in the CA bundle shipped with the
// application (host name checked), and two error kinds with finished user messages.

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

inline constexpr std::string_view INVALID_DATA_MESSAGE = "Server trả về dữ liệu không hợp lệ.";
inline constexpr std::string_view WRONG_STRUCTURE_MESSAGE = "Server trả về dữ liệu không đúng cấu trúc.";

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

// Raw streamed HTTPS GET for the package download. on_status gets the final status and
// the response headers (lower-case names) once; on_block each chunk of at most
// max_block bytes. Throws NetworkUnavailable(message, cause) for a connection failure or
// time-out (timeout_seconds bounds connecting and each wait for data). Errors thrown by
// the handlers abort the transfer and pass through.
struct StreamHandlers {
    std::function<void(int status, const Pairs& headers)> on_status;
    std::function<void(std::string_view block)> on_block;
};
int stream_get(const std::string& url, const Pairs& headers, int timeout_seconds, std::size_t max_block,
               const StreamHandlers& handlers, const std::string& failure_message);

class WebLink {
public:
    // base_url must be https (any case); trailing "/" removed. Throws errors::ValueError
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
