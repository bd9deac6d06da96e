// The socket layer of the web_link module: one HTTP/1.1 exchange over a fresh TLS socket
// with its wait and deadline timers, the redirects between exchanges, the one exception
// boundary around the caller's handlers, the streamed download, and the trust of the
// shipped CA bundle.
#include <QEventLoop>
#include <QFile>
#include <QSslCertificate>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>

#include "base/path_text.h"
#include "shared/assets.h"
#include "updates/web_link.h"
#include "updates/web_link_internal.h"

namespace web_link {

namespace {

constexpr int MAX_REDIRECTS = 5;
constexpr std::string_view CA_BUNDLE_NAME = "cacert.pem";

using internal::Outcome;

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
        // A handler that let events through may have met an error of its own meanwhile.
        if (!out.handler_error) out.handler_error = std::current_exception();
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
    // A handler that processes events can meet the tick timer; the count keeps the tick
    // out of every handler call.
    int in_handlers = 0;
    const auto guarded = [&](const auto& step) {
        ++in_handlers;
        const bool stepped = through_boundary(out, step);
        --in_handlers;
        if (!stepped) finish();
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
    // The tick leaves the caller no gap longer than its interval, whatever the host sends.
    QTimer tick_timer;
    if (stream && stream->on_tick) {
        tick_timer.setInterval(TICK_INTERVAL_MS);
        QObject::connect(&tick_timer, &QTimer::timeout, &loop, [&] {
            if (!finished && in_handlers == 0) guarded(stream->on_tick);
        });
        tick_timer.start();
    }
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
    // A streamed transfer with a tick serves a window that stays in use meanwhile: its key
    // presses, clicks and close requests are taken here too, or they would wait in the queue
    // until the transfer ends, and the tick would never see the cancellation they ask for.
    // The other requests keep user input out while the caller waits for them.
    const QEventLoop::ProcessEventsFlags waiting =
        stream && stream->on_tick ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents;
    if (!finished) loop.exec(waiting);
    tick_timer.stop();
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

}  // namespace

namespace internal {

// An answer counts when it carries an HTTP status; a status of 300-399 with an allowed
// Location is followed (fresh exchange); everything else is final. The deadline covers
// every hop.
Outcome exchange(const std::string& method, std::string address, const Pairs& headers, const QByteArray* body,
                 const Timing& timing, const QSslConfiguration& tls, const StreamHandlers* stream, std::size_t max_block)
{
    // Written so that NaN takes the shortest bound.
    const double total = timing.total_seconds > 0.001 ? std::min(timing.total_seconds, MAX_TOTAL_SECONDS) : 0.001;
    const auto deadline =
        SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(total));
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

}  // namespace internal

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

int stream_get(const std::string& url, const Pairs& headers, const Timing& timing, std::size_t max_block,
               const StreamHandlers& handlers, const std::string& failure_message)
{
    const QSslConfiguration tls = tls_context();
    Outcome out = internal::exchange("GET", url, headers, nullptr, timing, tls, &handlers, std::max<std::size_t>(1, max_block));
    if (out.handler_error) std::rethrow_exception(out.handler_error);
    const bool success = out.status >= 200 && out.status < 300;
    if (out.too_large && success) throw BodyTooLarge(std::string(INVALID_DATA_MESSAGE), std::nullopt, {}, "body past its bound");
    if (out.malformed) throw ApiError(std::string(INVALID_DATA_MESSAGE), std::nullopt, {}, "unreadable answer head");
    if (out.status == 0 || (success && out.failed)) throw NetworkUnavailable(failure_message, out.error_text);
    return out.status;
}

}  // namespace web_link
