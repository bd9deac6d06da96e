#include "updates/web_link.h"

#include <QByteArray>
#include <QEventLoop>
#include <QFile>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QStringDecoder>
#include <QUrl>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>

#include "base/errors.h"
#include "shared/assets.h"
#include "updates/public_setup.h"
#include "updates/seal_box.h"

namespace web_link {

namespace {

constexpr int MAX_REDIRECTS = 5;
constexpr std::string_view CA_BUNDLE_NAME = "cacert.pem";

std::string lower(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

#ifdef ZELVAR_TEST_SEAMS
// Development and test builds only: the loopback test service replaces the shipped CA
// bundle and receives every connection, while certificates are still checked against
// the address's own host name.
std::optional<std::string> seam(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}
#endif

struct Route {
    QUrl url;
    QString verify_name;  // empty: the URL's own host
    QByteArray host_header;
};

Route route_for(const std::string& address)
{
    Route route;
    route.url = QUrl(QString::fromStdString(address), QUrl::StrictMode);
#ifdef ZELVAR_TEST_SEAMS
    if (const auto target = seam("ZELVAR_TEST_CONNECT_TO")) {
        const auto colon = target->rfind(':');
        if (colon != std::string::npos && route.url.isValid()) {
            const QString host = route.url.host();
            route.verify_name = host;
            route.host_header = host.toUtf8();
            route.url.setHost(QString::fromStdString(target->substr(0, colon)));
            route.url.setPort(std::atoi(target->c_str() + colon + 1));
        }
    }
#endif
    return route;
}

struct Outcome {
    int status = 0;  // 0: no HTTP answer
    QByteArray body;
    Pairs headers;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    std::string error_text;
    std::exception_ptr handler_error;
};

// One request/response on a fresh manager: no cookies, cache or connection outlives it.
Outcome exchange_once(const std::string& method, const std::string& address, const Pairs& headers,
                      const QByteArray* body, int timeout_seconds, const QSslConfiguration& tls,
                      const StreamHandlers* stream, std::size_t max_block)
{
    Outcome out;
    const Route route = route_for(address);
    if (!route.url.isValid() || route.url.scheme().toLower() != QStringLiteral("https")) {
        out.error = QNetworkReply::ProtocolUnknownError;
        out.error_text = "not an https address: " + address;
        return out;
    }
    QNetworkAccessManager manager;
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    manager.setAutoDeleteReplies(false);
    QNetworkRequest request(route.url);
    request.setSslConfiguration(tls);
    if (!route.verify_name.isEmpty()) request.setPeerVerifyName(route.verify_name);
    request.setTransferTimeout(std::max(1, timeout_seconds) * 1000);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    if (!route.host_header.isEmpty()) request.setRawHeader("Host", route.host_header);
    // Bodies are read as the bytes that arrive: never a compressed transfer.
    request.setRawHeader("Accept-Encoding", "identity");
    for (const auto& [name, value] : headers)
        request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));

    std::unique_ptr<QNetworkReply> reply(
        manager.sendCustomRequest(request, QByteArray::fromStdString(method), body ? *body : QByteArray()));
    QEventLoop loop;
    bool status_sent = false;
    const auto deliver_status = [&] {
        if (status_sent || !stream) return;
        const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!code.isValid()) return;
        status_sent = true;
        out.status = code.toInt();
        for (const auto& pair : reply->rawHeaderPairs())
            out.headers.emplace_back(pair.first.toLower().toStdString(), pair.second.toStdString());
        // A redirect's own body is dropped; the caller decides whether to follow it.
        if (out.status >= 300 && out.status < 400) return;
        if (stream->on_status) stream->on_status(out.status, out.headers);
    };
    const auto drain = [&] {
        if (out.handler_error) return;
        try {
            deliver_status();
            while (reply->isOpen() && reply->bytesAvailable() > 0) {
                const QByteArray block = reply->read(static_cast<qint64>(max_block));
                if (block.isEmpty()) break;
                if (out.status >= 300 && out.status < 400) continue;
                stream->on_block(std::string_view(block.constData(), static_cast<std::size_t>(block.size())));
            }
        } catch (...) {
            out.handler_error = std::current_exception();
            // Aborting from inside the reply's own signal upsets its state machine.
            QMetaObject::invokeMethod(reply.get(), &QNetworkReply::abort, Qt::QueuedConnection);
        }
    };
    if (stream) {
        QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, &loop, [&] {
            if (out.handler_error) return;
            try {
                deliver_status();
            } catch (...) {
                out.handler_error = std::current_exception();
                QMetaObject::invokeMethod(reply.get(), &QNetworkReply::abort, Qt::QueuedConnection);
            }
        });
        QObject::connect(reply.get(), &QIODevice::readyRead, &loop, drain);
    }
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished()) loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (stream && !out.handler_error && reply->error() == QNetworkReply::NoError) drain();

    const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (code.isValid()) out.status = code.toInt();
    if (out.headers.empty())
        for (const auto& pair : reply->rawHeaderPairs())
            out.headers.emplace_back(pair.first.toLower().toStdString(), pair.second.toStdString());
    if (!stream && reply->isOpen()) out.body = reply->readAll();
    out.error = reply->error();
    out.error_text = reply->errorString().toStdString();
    return out;
}

std::optional<std::string> header(const Pairs& headers, std::string_view name)
{
    for (const auto& [key, value] : headers)
        if (key == name) return value;
    return std::nullopt;
}

// An answer counts when it carries an HTTP status; a status of 300-399 with an allowed
// Location is followed (fresh exchange); everything else is final.
Outcome exchange(const std::string& method, std::string address, const Pairs& headers, const QByteArray* body,
                 int timeout_seconds, const QSslConfiguration& tls, const StreamHandlers* stream, std::size_t max_block)
{
    for (int hop = 0;; ++hop) {
        Outcome out = exchange_once(method, address, headers, body, timeout_seconds, tls, stream, max_block);
        const bool redirect = out.status >= 300 && out.status < 400;
        if (redirect && hop < MAX_REDIRECTS && !out.handler_error) {
            const auto location = header(out.headers, "location");
            if (location) {
                const QUrl next = QUrl(QString::fromStdString(address)).resolved(QUrl(QString::fromStdString(*location)));
                const std::string target = next.toString(QUrl::FullyEncoded).toStdString();
                if (official_https_url(target)) {
                    address = target;
                    continue;
                }
            }
        }
        // A refused redirect ends as its own status, an error status to every caller.
        if (stream && redirect && stream->on_status && !out.handler_error) stream->on_status(out.status, out.headers);
        return out;
    }
}

std::string text_form(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

bool strict_utf8(const QByteArray& bytes)
{
    // Qt's decoder flags every invalid or overlong sequence.
    auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)decoder.decode(bytes);
    return !decoder.hasError();
}

Json parse_body(const QByteArray& body, bool& ok)
{
    ok = false;
    if (body.isEmpty() || body.startsWith("\xEF\xBB\xBF") || !strict_utf8(body)) return {};
    try {
        Json value = Json::parse(body.constBegin(), body.constEnd());
        ok = true;
        return value;
    } catch (const Json::exception&) {
        return {};
    }
}

}  // namespace

ApiError::ApiError(const std::string& message, std::optional<int> status_code, std::string code, std::string cause)
    : std::runtime_error(message), message_(message), status_code_(status_code), code_(std::move(code)),
      cause_(std::move(cause))
{
}

std::string network_failure_message() { return "Không kết nối được tới " + public_setup::OFFICIAL_WEB_HOST() + "."; }

std::string ca_bundle_path()
{
#ifdef ZELVAR_TEST_SEAMS
    if (const auto path = seam("ZELVAR_TEST_CA_BUNDLE")) return *path;
#endif
    return assets::asset_path(CA_BUNDLE_NAME).string();
}

QSslConfiguration tls_context()
{
    const std::string path = ca_bundle_path();
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read the CA bundle " + path);
    const QList<QSslCertificate> authorities = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (authorities.isEmpty()) throw std::runtime_error("no certificate in the CA bundle " + path);
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // Setting the list replaces the system store and turns off its on-demand loading.
    config.setCaCertificates(authorities);
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    config.setProtocol(QSsl::TlsV1_2OrLater);
    return config;
}

UrlParts split_url(std::string_view url)
{
    UrlParts parts;
    std::string_view rest = url;
    const auto colon = rest.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        const std::string_view scheme = rest.substr(0, colon);
        const bool valid = std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                           std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
                               return std::isalnum(c) || c == '+' || c == '-' || c == '.';
                           });
        if (valid) {
            parts.scheme = lower(scheme);
            rest = rest.substr(colon + 1);
        }
    }
    if (rest.substr(0, 2) == "//") {
        parts.has_authority = true;
        rest = rest.substr(2);
        const auto end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        const auto at = authority.rfind('@');
        if (at != std::string_view::npos) {
            const std::string_view info = authority.substr(0, at);
            const auto sep = info.find(':');
            parts.username = std::string(info.substr(0, sep));
            if (sep != std::string_view::npos) parts.password = std::string(info.substr(sep + 1));
            authority = authority.substr(at + 1);
        }
        std::string_view after;
        if (!authority.empty() && authority[0] == '[') {
            const auto close = authority.find(']');
            if (close == std::string_view::npos) throw errors::ValueError("Invalid IPv6 URL");
            parts.host = std::string(authority.substr(1, close - 1));
            after = authority.substr(close + 1);
            const auto c = after.find(':');
            after = c == std::string_view::npos ? std::string_view() : after.substr(c + 1);
        } else {
            if (authority.find(']') != std::string_view::npos) throw errors::ValueError("Invalid IPv6 URL");
            const auto c = authority.find(':');
            parts.host = std::string(authority.substr(0, c));
            after = c == std::string_view::npos ? std::string_view() : authority.substr(c + 1);
        }
        if (!after.empty()) parts.port = std::string(after);
    }
    const auto hash = rest.find('#');
    if (hash != std::string_view::npos) {
        parts.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    const auto question = rest.find('?');
    if (question != std::string_view::npos) {
        parts.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    parts.path = std::string(rest);
    return parts;
}

std::string fold_host(std::string_view host)
{
    std::string out = lower(host);
    while (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

bool official_https_url(std::string_view url)
{
    try {
        const UrlParts parts = split_url(url);
        const std::string host = fold_host(parts.host);
        return parts.scheme == "https" && (host == public_setup::OFFICIAL_WEB_HOST() || host == public_setup::OFFICIAL_WWW_HOST()) &&
               !parts.username && !parts.password && (!parts.port || *parts.port == "443");
    } catch (const std::exception&) {
        return false;
    }
}

std::string form_encode(const Pairs& pairs)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    const auto encode = [](std::string_view s) {
        std::string out;
        for (const char ch : s) {
            const unsigned char c = ch;
            if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += ch;
            else if (c == ' ') out += '+';
            else {
                out += '%';
                out += HEX[c >> 4];
                out += HEX[c & 15];
            }
        }
        return out;
    };
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) out += '&';
        out += encode(key);
        out += '=';
        out += encode(value);
    }
    return out;
}

std::string body_json(const Json& payload)
{
    return seal_box::spaced_json(payload, false);
}

int stream_get(const std::string& url, const Pairs& headers, int timeout_seconds, std::size_t max_block,
               const StreamHandlers& handlers, const std::string& failure_message)
{
    const QSslConfiguration tls = tls_context();
    Outcome out = exchange("GET", url, headers, nullptr, timeout_seconds, tls, &handlers, max_block);
    if (out.handler_error) std::rethrow_exception(out.handler_error);
    if (out.status == 0 || (out.status >= 200 && out.status < 300 && out.error != QNetworkReply::NoError))
        throw NetworkUnavailable(failure_message, out.error_text);
    return out.status;
}

WebLink::WebLink(std::string base_url, int timeout) : timeout_(timeout)
{
    const UrlParts parts = split_url(base_url);
    if (parts.scheme != "https")
        throw errors::ValueError("Dịch vụ cập nhật phải được truy cập qua HTTPS.");
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    base_url_ = std::move(base_url);
    ssl_context = tls_context();
}

Json WebLink::get(std::string_view path, const std::optional<Pairs>& query) const
{
    std::string full(path);
    if (query && !query->empty()) full += "?" + form_encode(*query);
    return _request("GET", full, nullptr);
}

Json WebLink::post(std::string_view path, const Json& payload) const { return _request("POST", path, &payload); }

Json WebLink::_request(std::string_view method, std::string_view path, const Json* payload) const
{
    QByteArray body;
    if (payload) body = QByteArray::fromStdString(body_json(*payload));
    const Pairs headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}, {"User-Agent", "Pellarin"}};
    const std::string address = base_url_ + std::string(path);
    const Outcome out =
        exchange(std::string(method), address, headers, payload ? &body : nullptr, timeout_, ssl_context, nullptr, 0);
    if (out.status != 0 && (out.status < 200 || out.status > 299)) {
        bool ok = false;
        Json error = parse_body(out.body, ok);
        if (!ok || !error.is_object()) error = Json::object();
        const auto message = error.find("message");
        const auto code = error.find("code");
        const std::string text = message != error.end() && seal_box::truthy(*message)
                                     ? text_form(*message)
                                     : "Server trả về HTTP " + std::to_string(out.status) + ".";
        throw ApiError(text, out.status,
                       code != error.end() && seal_box::truthy(*code) ? text_form(*code) : std::string(),
                       out.error_text);
    }
    if (out.status == 0 || out.error != QNetworkReply::NoError)
        throw NetworkUnavailable(network_failure_message(), out.error_text);
    bool ok = false;
    Json value = parse_body(out.body, ok);
    if (!ok) throw ApiError(std::string(INVALID_DATA_MESSAGE), std::nullopt, {}, "body is not one JSON value");
    if (!value.is_object()) throw ApiError(std::string(WRONG_STRUCTURE_MESSAGE));
    return value;
}

}  // namespace web_link
