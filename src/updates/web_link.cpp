// The JSON client of the web_link module, on top of the socket exchange: the fixed
// headers, the request body form, the answer's JSON and the error answers of the service.
#include "updates/web_link.h"

#include <QByteArray>
#include <QStringDecoder>

#include "base/errors.h"
#include "shared/text_case.h"
#include "updates/public_setup.h"
#include "updates/seal_box.h"
#include "updates/web_link_internal.h"

namespace web_link {

namespace {

using internal::Outcome;

// A string is returned bare because dump() would wrap it in quotes; other values take their JSON
// spelling, so a numeric code 404 reads "404".
std::string text_form(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

bool strict_utf8(const QByteArray& bytes)
{
    // Qt's decoder flags every invalid or overlong sequence.
    auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)decoder.decode(bytes);
    return !decoder.hasError();
}

// A failed parse and a valid JSON null both come back as a null value, so callers must test ok to
// tell them apart.
Json parse_body(const QByteArray& body, bool& ok)
{
    ok = false;
    if (body.isEmpty() || body.startsWith("\xEF\xBB\xBF") || !strict_utf8(body)) return {};
    // Before any value is built: the service's answers are a few levels deep, and deeper
    // ones would cost a level of recursion each wherever the value is copied or written.
    if (!seal_box::nesting_within(std::string_view(body.constData(), static_cast<std::size_t>(body.size())))) return {};
    try {
        // The parser throws on trailing text after the first value. Setting ok after this line
        // keeps it false on that path.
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

std::string shown_text(std::string_view text)
{
    bool cut = false;
    // The ellipsis is added after the bound is applied, so a shortened text ends up longer than
    // what collapsed_white returned.
    std::string out = text_case::collapsed_white(text, MAX_SHOWN_TEXT, &cut);
    if (cut) out += "…";
    return out;
}

std::string network_failure_message() { return "Không kết nối được tới " + public_setup::OFFICIAL_WEB_HOST() + "."; }

std::string form_encode(const Pairs& pairs)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    const auto encode = [](std::string_view s) {
        std::string out;
        for (const char ch : s) {
            // Bytes above 127 may be negative as plain char, which std::isalnum does not accept
            // and which would index HEX below zero. Byte 0xC3 splits into 12 and 3, giving "%C3".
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
        // Once a pair is written, out holds at least its '=', so this test finds the first pair
        // even when key and value are both empty.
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

WebLink::WebLink(std::string base_url, int timeout) : timeout_(timeout)
{
    const UrlParts parts = split_url(base_url);
    if (parts.scheme != "https")
        throw errors::ValueError("Dịch vụ cập nhật phải được truy cập qua HTTPS.");
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    // _request joins base and path with no separator, so after the trailing slashes are dropped a
    // path has to bring its own leading slash.
    base_url_ = std::move(base_url);
    ssl_context = tls_context();
}

Json WebLink::get(std::string_view path, const std::optional<Pairs>& query) const
{
    std::string full(path);
    // The question mark is added here, so path must not already carry a query.
    if (query && !query->empty()) full += "?" + form_encode(*query);
    return _request("GET", full, nullptr);
}

Json WebLink::post(std::string_view path, const Json& payload) const { return _request("POST", path, &payload); }

// The checks run from most to least specific: an HTTP error status first, then the exchange's own
// flags, then the body. Each failure leaves as an exception, so a returned value is a complete
// JSON object.
Json WebLink::_request(std::string_view method, std::string_view path, const Json* payload) const
{
    QByteArray body;
    if (payload) body = QByteArray::fromStdString(body_json(*payload));
    const Pairs headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}, {"User-Agent", "Pellarin"}};
    const std::string address = base_url_ + std::string(path);
    const Outcome out = internal::exchange(std::string(method), address, headers, payload ? &body : nullptr,
                                 Timing{timeout_, static_cast<double>(timeout_)}, ssl_context, nullptr, 0);
    // Testing the status first means a 503 with an oversized body is still reported as a 503
    // rather than as BodyTooLarge. Status 0 is left for the connection check further down.
    if (out.status != 0 && (out.status < 200 || out.status > 299)) {
        bool ok = false;
        // A cut-off error body counts as none.
        Json error = out.too_large ? Json() : parse_body(out.body, ok);
        // An unreadable body, or a list where an object belongs, becomes an empty object; both
        // lookups then miss and the user reads the plain HTTP status text.
        if (!ok || !error.is_object()) error = Json::object();
        const auto message = error.find("message");
        const auto code = error.find("code");
        // Both become part of what the user reads, bounded where they leave the answer; a
        // message of white space alone says nothing and counts as none.
        std::string text = message != error.end() && seal_box::truthy(*message) ? shown_text(text_form(*message))
                                                                                : std::string();
        if (text.empty()) text = "Server trả về HTTP " + std::to_string(out.status) + ".";
        throw ApiError(text, out.status,
                       code != error.end() && seal_box::truthy(*code) ? shown_text(text_form(*code)) : std::string(),
                       out.error_text);
    }
    if (out.too_large) throw BodyTooLarge(std::string(INVALID_DATA_MESSAGE), std::nullopt, {}, "body past its bound");
    if (out.malformed) throw ApiError(std::string(INVALID_DATA_MESSAGE), std::nullopt, {}, "unreadable answer head");
    // A 200 whose exchange failed stops here as well, so its body does not reach the parser.
    if (out.status == 0 || out.failed) throw NetworkUnavailable(network_failure_message(), out.error_text);
    bool ok = false;
    Json value = parse_body(out.body, ok);
    if (!ok) throw ApiError(std::string(INVALID_DATA_MESSAGE), std::nullopt, {}, "body is not one JSON value");
    if (!value.is_object()) throw ApiError(std::string(WRONG_STRUCTURE_MESSAGE));
    return value;
}

}  // namespace web_link
