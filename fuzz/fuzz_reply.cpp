// HTTP/1.1 answer reader: any bytes a server could send, in any split.
// The first input byte chooses how the rest is cut into pieces; the outcome must be the
// one of reading it whole, and the body can never hold more than the bytes that came.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updates/web_link_reply.h"

namespace {

struct Result {
    web_link::ReplyReader::State state;
    int status;
    std::string body;
    bool complete_at_end;
};

Result read_all(std::string_view bytes, std::size_t piece)
{
    web_link::ReplyReader reader;
    std::string body;
    std::size_t at = 0;
    using State = web_link::ReplyReader::State;
    while (at < bytes.size() && (reader.state() == State::Head || reader.state() == State::Body)) {
        const std::size_t used = reader.feed(bytes.substr(at, piece), body);
        if (used == 0 || used > piece) std::abort();
        at += used;
    }
    const bool complete = reader.end_of_stream();
    return {reader.state(), reader.status(), body, complete};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 17;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const Result whole = read_all(bytes, bytes.size() + 1);
    const Result cut = read_all(bytes, piece);
    if (whole.state != cut.state || whole.status != cut.status || whole.body != cut.body ||
        whole.complete_at_end != cut.complete_at_end)
        std::abort();
    if (whole.body.size() > bytes.size()) std::abort();
    return 0;
}
