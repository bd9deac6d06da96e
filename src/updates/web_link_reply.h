#pragma once
// The answer reader of the web_link module: one HTTP/1.1 answer read from its bytes as they
// arrive, with every bound met before a byte is kept. Pure: no socket, no Qt.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web_link {

// An ordered mapping of text to text (query parameters, request headers).
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Largest answer head (status line and fields, each informational head counted alone) and
// number of fields. The service sends a few hundred bytes; common servers cap their own
// heads at 8 to 64 KiB.
inline constexpr std::size_t MAX_HEAD_BYTES = 65536;
inline constexpr std::size_t MAX_HEAD_FIELDS = 256;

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

}  // namespace web_link
