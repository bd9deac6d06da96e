#pragma once
// What the layers of the web_link module share and no other module sees: the outcome of one
// exchange with the service, and the exchange itself.

#include <exception>
#include <string>

#include <QByteArray>
#include <QSslConfiguration>

#include "updates/web_link.h"

namespace web_link::internal {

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

// One request with its redirects (each hop a fresh TLS connection, only to the official
// https hosts, at most MAX_REDIRECTS) within timing. With `stream`, a 2xx body goes to its
// handlers in blocks of max_block bytes and is not kept; without, the body is kept in the
// outcome up to MAX_JSON_BODY_BYTES. Handler errors are kept in the outcome, never thrown.
Outcome exchange(const std::string& method, std::string address, const Pairs& headers, const QByteArray* body,
                 const Timing& timing, const QSslConfiguration& tls, const StreamHandlers* stream, std::size_t max_block);

}  // namespace web_link::internal
