// The answer reader of the web_link module: pure byte handling, no socket and no Qt, so that
// it can be driven (and fuzzed) on any bytes in any split.
#include <algorithm>
#include <cctype>

#include "shared/text_case.h"
#include "updates/web_link_reply.h"

namespace web_link {

namespace {

// Longest chunk-size line (size, extensions and line end).
constexpr std::size_t MAX_CHUNK_LINE = 1024;
// Informational heads (100 Continue and kin) accepted before the final one.
constexpr int MAX_INFORMATIONAL_HEADS = 8;

// The unsigned parameter keeps std::isalnum defined for bytes above 127. A blank is not accepted,
// so "Name :" is refused as well.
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

// Takes bare digits: a sign, a blank or an empty text gives nullopt. Nineteen digits reach at most
// 9999999999999999999, which is below 2^64, so the sum cannot wrap.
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

// Takes bytes in any split: step_, pending_ and remaining_ carry the position between calls.
// Decoded content is appended to body, which the caller empties. The result is the count consumed;
// bytes after the end of the answer stay unconsumed.
std::size_t ReplyReader::feed(std::string_view bytes, std::string& body)
{
    std::size_t used = 0;
    while (used < bytes.size() && (state_ == State::Head || state_ == State::Body)) {
        const std::string_view rest = bytes.substr(used);
        if (step_ == Step::Data || step_ == Step::ChunkData) {
            // Compared in 64 bits, because remaining_ may exceed std::size_t; the result never
            // exceeds rest.size(), so the cast loses nothing.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, rest.size()));
            body.append(rest.substr(0, n));
            used += n;
            remaining_ -= n;
            if (remaining_ == 0) {
                // A counted body ends with its last byte, while a chunk must still be followed by
                // its own line end.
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
        // Trailers arrive while state_ is Body, yet they are bounded like a head, by their total
        // size and not line by line.
        const bool in_head = state_ == State::Head || step_ == Step::Trailer;
        if (in_head) head_bytes_ += n;
        // Checked before the append, so an endless line cannot grow pending_ past its bound. A
        // chunk line of 1024 bytes with its "\n" passes; one of 1025 is refused.
        if ((in_head && head_bytes_ > MAX_HEAD_BYTES) || (!in_head && pending_.size() + n > MAX_CHUNK_LINE)) {
            state_ = State::Malformed;
            return used + n;
        }
        pending_.append(rest.substr(0, n));
        used += n;
        if (feed_at == std::string_view::npos) continue;
        std::string_view text(pending_);
        text.remove_suffix(1);
        // Both "\r\n" and a bare "\n" end a line.
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        const bool ok = line(text);
        // text points into pending_, so this may be cleared only after line() has returned.
        pending_.clear();
        if (!ok) state_ = State::Malformed;
    }
    return used;
}

// Closing the connection completes only a body that has no other end. A close inside the head, a
// counted body or a chunk gives false, which the exchange reports as a failure.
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
        // Chunk extensions are dropped: "1A;x=1" leaves "1A", which is 26 bytes.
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
            // The trailers get a fresh allowance, separate from what the head used.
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
        // "HTTP/1.1 200" is exactly 12 characters, with the status at 9 to 11. decimal() refuses
        // non-digits there.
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
        // Lower-case names let later lookups compare exactly. Repeated fields stay separate
        // entries, in order of arrival.
        headers_.emplace_back(text_case::ascii_lower(name), std::string(trim_blanks(text.substr(colon + 1))));
        return true;
    }
    // An interim head is dropped and the next status line awaited, with a new size allowance. 101
    // is treated as final.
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

// Picks how the body ends, in order of precedence: no body at all, chunked, counted, then until
// close. False makes feed() mark the answer malformed.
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
            // Repeated fields are joined, so "chunked" sent twice becomes "chunked,chunked" and is
            // refused below.
            coding = coding ? *coding + "," + value : value;
        } else if (name == "content-length") {
            const auto v = decimal(value);
            // Equal repeats pass, differing ones are refused. This is checked even when chunked
            // framing then decides the end.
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
        // Without this, feed() would wait for a byte that never comes, and the close would count
        // as a cut-off answer.
        if (*length == 0) state_ = State::Complete;
        return true;
    }
    step_ = Step::UntilClose;
    return true;
}

}  // namespace web_link
