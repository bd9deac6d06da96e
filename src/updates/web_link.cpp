#include "updates/web_link.h"

#include <QByteArray>
#include <QEventLoop>
#include <QFile>
#include <QSslCertificate>
#include <QSslSocket>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>

#include "base/errors.h"
#include "base/path_text.h"
#include "shared/assets.h"
#include "shared/text_case.h"
#include "updates/public_setup.h"
#include "updates/seal_box.h"

namespace web_link {

namespace {

constexpr int MAX_REDIRECTS = 5;
constexpr std::string_view CA_BUNDLE_NAME = "cacert.pem";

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
    int status = 0;  // 0: no readable answer head
    QByteArray body;  // JSON requests only
    Pairs headers;
    bool failed = false;     // connection failure or time-out before the answer was complete
    bool malformed = false;  // unreadable head or chunk framing, or a head past its bound
    bool too_large = false;  // the body went past its bound
    std::string error_text;
    std::exception_ptr handler_error;
};

using SteadyClock = std::chrono::steady_clock;

// The one exception boundary of a request: every call into the caller's handlers
// (on_status, on_block) runs through here. The handlers run inside Qt's signal dispatch,
// which no exception may cross, so the first error is kept in the outcome for stream_get to
// rethrow and nothing more is called after it. False when the step failed, now or before.
template <typename Step>
bool through_boundary(Outcome& out, const Step& step) noexcept
{
    if (out.handler_error) return false;
    try {
        step();
        return true;
    } catch (...) {
        out.handler_error = std::current_exception();
        return false;
    }
}

// Socket reads are taken in pieces of this size, so a bound is met within one piece.
constexpr qint64 READ_PIECE = 65536;
// Qt's own buffer ahead of our reads.
constexpr qint64 SOCKET_READ_BUFFER = 262144;

QByteArray host_header_for(const QUrl& url)
{
    QByteArray host = url.host(QUrl::EncodeUnicode).toUtf8();
    if (host.contains(':')) host = "[" + host + "]";
    if (url.port(443) != 443) host += ":" + QByteArray::number(url.port());
    return host;
}

// One request/response on a fresh TLS connection: no cookies, cache or connection outlives
// it. Redirects are not followed here.
Outcome exchange_once(const std::string& method, const std::string& address, const Pairs& headers,
                      const QByteArray* body, const Timing& timing, SteadyClock::time_point deadline,
                      const QSslConfiguration& tls, const StreamHandlers* stream, std::size_t max_block)
{
    Outcome out;
    const Route route = route_for(address);
    if (!route.url.isValid() || route.url.scheme().toLower() != QStringLiteral("https") || route.url.host().isEmpty()) {
        out.failed = true;
        out.error_text = "not an https address: " + address;
        return out;
    }
    QByteArray request = QByteArray::fromStdString(method) + ' ';
    QByteArray target = route.url.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty()) target = "/";
    if (route.url.hasQuery()) target += "?" + route.url.query(QUrl::FullyEncoded).toUtf8();
    request += target + " HTTP/1.1\r\n";
    request += "Host: " + (route.host_header.isEmpty() ? host_header_for(route.url) : route.host_header) + "\r\n";
    for (const auto& [name, value] : headers)
        request += QByteArray::fromStdString(name) + ": " + QByteArray::fromStdString(value) + "\r\n";
    // Bodies are read as the bytes that arrive: never a compressed transfer.
    request += "Accept-Encoding: identity\r\nConnection: close\r\n";
    if (body) request += "Content-Length: " + QByteArray::number(body->size()) + "\r\n";
    request += "\r\n";
    if (body) request += *body;

    QSslSocket socket;
    socket.setSslConfiguration(tls);
    socket.setReadBufferSize(SOCKET_READ_BUFFER);
    QEventLoop loop;
    QTimer wait_timer;
    wait_timer.setSingleShot(true);
    wait_timer.setInterval(std::max(1, timing.wait_seconds) * 1000);
    QTimer total_timer;
    total_timer.setSingleShot(true);

    ReplyReader reader(method == "HEAD");
    bool finished = false;
    bool pumping = false;
    bool closed = false;
    std::optional<std::string> socket_error;  // met while a pump ran
    bool head_seen = false;
    std::uint64_t body_bound = 0;
    std::uint64_t body_bytes = 0;
    std::string block;

    const auto finish = [&] {
        if (finished) return;
        finished = true;
        loop.quit();
    };
    const auto fail = [&](const std::string& why) {
        if (finished) return;
        out.failed = true;
        out.error_text = why;
        finish();
    };
    // Every step that can reach the handlers, from the socket's read, close and error
    // signals or after the loop, runs through the boundary; a failed step ends the exchange.
    const auto guarded = [&](const auto& step) {
        if (!through_boundary(out, step)) finish();
    };
    // Hands the gathered block on and empties it before the handler runs, so a handler
    // that throws never sees the same bytes twice.
    std::string handed;
    const auto hand_on_block = [&] {
        handed.swap(block);
        block.clear();
        stream->on_block(handed);
    };
    const auto complete = [&] {
        if (stream && !block.empty() && out.status >= 200 && out.status < 300) hand_on_block();
        block.clear();
        finish();
    };
    const auto take_head = [&] {
        head_seen = true;
        out.status = reader.status();
        out.headers = reader.headers();
        // A redirect's own body is never read; the caller decides whether to follow it.
        if (out.status >= 300 && out.status < 400) return finish();
        if (stream) {
            if (stream->on_status) body_bound = stream->on_status(out.status, out.headers);
        } else {
            body_bound = MAX_JSON_BODY_BYTES;
        }
        if (body_bound != 0 && reader.content_length() && *reader.content_length() > body_bound) {
            out.too_large = true;
            finish();
        }
    };
    const auto take_body = [&](std::string_view bytes) {
        body_bytes += bytes.size();
        if (body_bound != 0 && body_bytes > body_bound) {
            out.too_large = true;
            return finish();
        }
        if (!stream) {
            out.body.append(bytes.data(), static_cast<qsizetype>(bytes.size()));
            return;
        }
        // An error answer's body is not the caller's content.
        if (out.status < 200 || out.status >= 300) return;
        while (!bytes.empty()) {
            const std::size_t n = std::min(bytes.size(), max_block - block.size());
            block.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
            if (block.size() == max_block) hand_on_block();
        }
    };
    const auto settle_close = [&] {
        if (finished) return;
        if (socket_error) fail(*socket_error);
        else if (reader.end_of_stream()) complete();
        else fail("connection closed before the end of the answer: " + socket.errorString().toStdString());
    };
    const auto pump = [&] {
        // The progress handler may process events, and with them this socket's signals.
        if (pumping || finished) return;
        pumping = true;
        guarded([&] {
            std::string decoded;
            char piece[READ_PIECE];
            while (!finished && socket.bytesAvailable() > 0) {
                const qint64 n = socket.read(piece, READ_PIECE);
                if (n <= 0) break;
                wait_timer.start();
                std::string_view data(piece, static_cast<std::size_t>(n));
                while (!data.empty() && !finished) {
                    decoded.clear();
                    const std::size_t used = reader.feed(data, decoded);
                    data.remove_prefix(used);
                    if (reader.state() == ReplyReader::State::Malformed) {
                        out.malformed = true;
                        finish();
                        break;
                    }
                    if (!head_seen && reader.head_ready()) take_head();
                    if (!finished && !decoded.empty()) take_body(decoded);
                    if (!finished && reader.state() == ReplyReader::State::Complete) complete();
                    if (used == 0) break;
                }
            }
        });
        pumping = false;
        // The close path delivers the last block of a body that runs to the end of the
        // connection: through the boundary as well.
        if (closed) guarded(settle_close);
    };
    const auto on_closed = [&] {
        closed = true;
        if (pumping) return;  // the running pump settles it
        pump();
    };

    QObject::connect(&socket, &QSslSocket::encrypted, &loop, [&] {
        wait_timer.start();
        socket.write(request);
    });
    QObject::connect(&socket, &QAbstractSocket::connected, &loop, [&] { wait_timer.start(); });
    QObject::connect(&socket, &QIODevice::bytesWritten, &loop, [&] { wait_timer.start(); });
    QObject::connect(&socket, &QIODevice::readyRead, &loop, pump);
    QObject::connect(&socket, &QAbstractSocket::disconnected, &loop, on_closed);
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, &loop, [&](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError && socket.isEncrypted()) return on_closed();
        if (pumping) {
            socket_error = socket.errorString().toStdString();
            closed = true;
            return;
        }
        pump();
        fail(socket.errorString().toStdString());
    });
    QObject::connect(&wait_timer, &QTimer::timeout, &loop, [&] { fail("no data within the time-out"); });
    QObject::connect(&total_timer, &QTimer::timeout, &loop, [&] { fail("the request ran past its deadline"); });

    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) {
        out.failed = true;
        out.error_text = "the request ran past its deadline";
        return out;
    }
    total_timer.start(static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max())));
    wait_timer.start();
    socket.connectToHostEncrypted(route.url.host(), static_cast<quint16>(route.url.port(443)),
                                  route.verify_name.isEmpty() ? route.url.host() : route.verify_name);
    if (!finished) loop.exec(QEventLoop::ExcludeUserInputEvents);
    socket.abort();
    // A transfer cut off by the network keeps what it received, for the resume.
    if (stream && out.failed && !block.empty()) guarded(hand_on_block);
    return out;
}

std::optional<std::string> header(const Pairs& headers, std::string_view name)
{
    for (const auto& [key, value] : headers)
        if (key == name) return value;
    return std::nullopt;
}

// An answer counts when it carries an HTTP status; a status of 300-399 with an allowed
// Location is followed (fresh exchange); everything else is final. The deadline covers
// every hop.
Outcome exchange(const std::string& method, std::string address, const Pairs& headers, const QByteArray* body,
                 const Timing& timing, const QSslConfiguration& tls, const StreamHandlers* stream, std::size_t max_block)
{
    const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                   std::chrono::duration<double>(std::max(0.001, timing.total_seconds)));
    for (int hop = 0;; ++hop) {
        Outcome out = exchange_once(method, address, headers, body, timing, deadline, tls, stream, max_block);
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
        if (stream && redirect && stream->on_status)
            through_boundary(out, [&] { stream->on_status(out.status, out.headers); });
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

// ---- Answer reading ---------------------------------------------------------------------

namespace {

// Longest chunk-size line (size, extensions and line end).
constexpr std::size_t MAX_CHUNK_LINE = 1024;
// Informational heads (100 Continue and kin) accepted before the final one.
constexpr int MAX_INFORMATIONAL_HEADS = 8;

bool field_name_char(unsigned char c)
{
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string_view trim_blanks(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<std::uint64_t> decimal(std::string_view digits)
{
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

}  // namespace

std::size_t ReplyReader::feed(std::string_view bytes, std::string& body)
{
    std::size_t used = 0;
    while (used < bytes.size() && (state_ == State::Head || state_ == State::Body)) {
        const std::string_view rest = bytes.substr(used);
        if (step_ == Step::Data || step_ == Step::ChunkData) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, rest.size()));
            body.append(rest.substr(0, n));
            used += n;
            remaining_ -= n;
            if (remaining_ == 0) {
                if (step_ == Step::Data) state_ = State::Complete;
                else step_ = Step::ChunkEnd;
            }
            continue;
        }
        if (step_ == Step::UntilClose) {
            body.append(rest);
            used = bytes.size();
            continue;
        }
        // The line-based steps: head, chunk sizes and ends, trailers.
        const auto feed_at = rest.find('\n');
        const std::size_t n = feed_at == std::string_view::npos ? rest.size() : feed_at + 1;
        const bool in_head = state_ == State::Head || step_ == Step::Trailer;
        if (in_head) head_bytes_ += n;
        if ((in_head && head_bytes_ > MAX_HEAD_BYTES) || (!in_head && pending_.size() + n > MAX_CHUNK_LINE)) {
            state_ = State::Malformed;
            return used + n;
        }
        pending_.append(rest.substr(0, n));
        used += n;
        if (feed_at == std::string_view::npos) continue;
        std::string_view text(pending_);
        text.remove_suffix(1);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        const bool ok = line(text);
        pending_.clear();
        if (!ok) state_ = State::Malformed;
    }
    return used;
}

bool ReplyReader::end_of_stream()
{
    if (state_ == State::Body && step_ == Step::UntilClose) state_ = State::Complete;
    return state_ == State::Complete;
}

bool ReplyReader::line(std::string_view text)
{
    switch (step_) {
    case Step::StatusLine:
    case Step::Field:
        return head_line(text);
    case Step::ChunkSize: {
        const std::string_view size = trim_blanks(text.substr(0, text.find(';')));
        // 15 hexadecimal digits stay below 2^60: no overflow.
        if (size.empty() || size.size() > 15) return false;
        std::uint64_t value = 0;
        for (const char c : size) {
            const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                          : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                      : -1;
            if (d < 0) return false;
            value = value * 16 + static_cast<std::uint64_t>(d);
        }
        if (value == 0) {
            step_ = Step::Trailer;
            head_bytes_ = 0;
        } else {
            remaining_ = value;
            step_ = Step::ChunkData;
        }
        return true;
    }
    case Step::ChunkEnd:
        step_ = Step::ChunkSize;
        return text.empty();
    case Step::Trailer:
        // Trailer fields are read past, not kept.
        if (text.empty()) state_ = State::Complete;
        return true;
    default:
        return false;
    }
}

bool ReplyReader::head_line(std::string_view text)
{
    if (step_ == Step::StatusLine) {
        // "HTTP/1.x NNN" and an optional reason.
        if (text.size() < 12 || text.substr(0, 7) != "HTTP/1." || !std::isdigit(static_cast<unsigned char>(text[7])) ||
            text[8] != ' ' || (text.size() > 12 && text[12] != ' '))
            return false;
        const auto code = decimal(text.substr(9, 3));
        if (!code || *code < 100 || *code > 599) return false;
        status_ = static_cast<int>(*code);
        headers_.clear();
        step_ = Step::Field;
        return true;
    }
    if (!text.empty()) {
        // A folded continuation line is obsolete and refused, as a field without a name.
        const auto colon = text.find(':');
        if (colon == 0 || colon == std::string_view::npos || headers_.size() >= MAX_HEAD_FIELDS) return false;
        const std::string_view name = text.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), [](unsigned char c) { return field_name_char(c); })) return false;
        headers_.emplace_back(text_case::ascii_lower(name), std::string(trim_blanks(text.substr(colon + 1))));
        return true;
    }
    if (status_ < 200 && status_ != 101) {
        if (++informational_heads_ > MAX_INFORMATIONAL_HEADS) return false;
        status_ = 0;
        headers_.clear();
        head_bytes_ = 0;
        step_ = Step::StatusLine;
        return true;
    }
    return begin_body();
}

bool ReplyReader::begin_body()
{
    state_ = State::Body;
    if (no_body_ || status_ == 204 || status_ == 304) {
        state_ = State::Complete;
        return true;
    }
    std::optional<std::string> coding;
    std::optional<std::uint64_t> length;
    for (const auto& [name, value] : headers_) {
        if (name == "transfer-encoding") {
            coding = coding ? *coding + "," + value : value;
        } else if (name == "content-length") {
            const auto v = decimal(value);
            if (!v || (length && *length != *v)) return false;
            length = v;
        }
    }
    if (coding) {
        // Only the chunked framing: we never ask for a compressed transfer.
        if (text_case::ascii_lower(trim_blanks(*coding)) != "chunked") return false;
        step_ = Step::ChunkSize;
        return true;
    }
    if (length) {
        content_length_ = length;
        remaining_ = *length;
        step_ = Step::Data;
        if (*length == 0) state_ = State::Complete;
        return true;
    }
    step_ = Step::UntilClose;
    return true;
}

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
    return path_text::utf8(assets::asset_path(CA_BUNDLE_NAME));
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
            parts.scheme = text_case::ascii_lower(scheme);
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
    std::string out = text_case::ascii_lower(host);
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

int stream_get(const std::string& url, const Pairs& headers, const Timing& timing, std::size_t max_block,
               const StreamHandlers& handlers, const std::string& failure_message)
{
    const QSslConfiguration tls = tls_context();
    Outcome out = exchange("GET", url, headers, nullptr, timing, tls, &handlers, std::max<std::size_t>(1, max_block));
    if (out.handler_error) std::rethrow_exception(out.handler_error);
    const bool success = out.status >= 200 && out.status < 300;
    if (out.too_large && success) throw BodyTooLarge(std::string(INVALID_DATA_MESSAGE), std::nullopt, {}, "body past its bound");
    if (out.malformed) throw ApiError(std::string(INVALID_DATA_MESSAGE), std::nullopt, {}, "unreadable answer head");
    if (out.status == 0 || (success && out.failed)) throw NetworkUnavailable(failure_message, out.error_text);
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
    const Outcome out = exchange(std::string(method), address, headers, payload ? &body : nullptr,
                                 Timing{timeout_, static_cast<double>(timeout_)}, ssl_context, nullptr, 0);
    if (out.status != 0 && (out.status < 200 || out.status > 299)) {
        bool ok = false;
        // A cut-off error body counts as none.
        Json error = out.too_large ? Json() : parse_body(out.body, ok);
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
    if (out.too_large) throw BodyTooLarge(std::string(INVALID_DATA_MESSAGE), std::nullopt, {}, "body past its bound");
    if (out.malformed) throw ApiError(std::string(INVALID_DATA_MESSAGE), std::nullopt, {}, "unreadable answer head");
    if (out.status == 0 || out.failed) throw NetworkUnavailable(network_failure_message(), out.error_text);
    bool ok = false;
    Json value = parse_body(out.body, ok);
    if (!ok) throw ApiError(std::string(INVALID_DATA_MESSAGE), std::nullopt, {}, "body is not one JSON value");
    if (!value.is_object()) throw ApiError(std::string(WRONG_STRUCTURE_MESSAGE));
    return value;
}

}  // namespace web_link
