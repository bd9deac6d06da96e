#include "updates/promotion.h"

#include <QLoggingCategory>
#include <algorithm>

#include "shared/clock_kit.h"
#include "updates/public_setup.h"
#include "updates/seal_box.h"

namespace promotion {

namespace {

Q_LOGGING_CATEGORY(log_promotion, "zelvar.promotion", QtWarningMsg)

constexpr std::size_t MAX_URL_LENGTH = 2048;

// Decodes UTF-8 into code points (the parser hands over valid UTF-8 only).
std::u32string code_points(std::string_view s)
{
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = s[i];
        char32_t cp;
        int len;
        if (c < 0x80) { cp = c; len = 1; }
        else if ((c >> 5) == 6) { cp = c & 0x1f; len = 2; }
        else if ((c >> 4) == 14) { cp = c & 0x0f; len = 3; }
        else { cp = c & 0x07; len = 4; }
        for (int k = 1; k < len && i + k < s.size(); ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        out += cp;
        i += len;
    }
    return out;
}

std::string utf8(std::u32string_view s)
{
    std::string out;
    for (const char32_t cp : s) {
        if (cp < 0x80) out += static_cast<char>(cp);
        else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }
    return out;
}

// Unicode White_Space plus the information separators 28..31.
bool white(char32_t c)
{
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::u32string trim(std::u32string s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && white(s[b])) ++b;
    while (e > b && white(s[e - 1])) --e;
    return s.substr(b, e - b);
}

UtcInstant earliest() { return UtcInstant(std::chrono::sys_days(std::chrono::year(1) / 1 / 1)); }

}  // namespace

const std::vector<std::string>& TRUSTED_EXTERNAL_HOSTS()
{
    static const std::vector<std::string> hosts = {public_setup::OFFICIAL_WEB_HOST(), public_setup::OFFICIAL_WWW_HOST()};
    return hosts;
}

std::optional<std::string> validate_external_url(std::string_view value)
{
    const std::u32string candidate = trim(code_points(value));
    if (candidate.empty() || candidate.size() > MAX_URL_LENGTH) return std::nullopt;
    if (std::any_of(candidate.begin(), candidate.end(), [](char32_t c) { return c < 32; })) return std::nullopt;
    const std::string text = utf8(candidate);
    web_link::UrlParts parts;
    try {
        parts = web_link::split_url(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (parts.scheme != "https") return std::nullopt;
    const std::string host = web_link::fold_host(parts.host);
    const auto& hosts = TRUSTED_EXTERNAL_HOSTS();
    if (!parts.has_authority || host.empty() || std::find(hosts.begin(), hosts.end(), host) == hosts.end())
        return std::nullopt;
    if (parts.username || parts.password) return std::nullopt;
    if (parts.port) return std::nullopt;
    return text;
}

std::optional<std::string> validate_external_url(const Json& value)
{
    if (!value.is_string()) return std::nullopt;
    return validate_external_url(std::string_view(value.get_ref<const std::string&>()));
}

std::string _bounded_text(const Json& value, std::size_t maximum)
{
    if (!value.is_string()) return {};
    const std::u32string in = code_points(value.get_ref<const std::string&>());
    std::u32string out;
    bool pending_blank = false;
    for (const char32_t c : in) {
        if (white(c)) {
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) out += U' ';
        pending_blank = false;
        out += c;
    }
    if (out.size() > maximum) out.resize(maximum);
    return utf8(out);
}

std::optional<UtcInstant> _parse_expiry(const Json& value)
{
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) return earliest();
    const std::string& raw = value.get_ref<const std::string&>();
    if (raw.empty()) return std::nullopt;
    std::string text = utf8(trim(code_points(raw)));
    // The basic calendar form YYYYMMDD reads as YYYY-MM-DD.
    if (text.size() >= 8 && std::all_of(text.begin(), text.begin() + 8, ::isdigit) &&
        (text.size() == 8 || !std::isdigit(static_cast<unsigned char>(text[8]))))
        text = text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6);
    try {
        return clock_kit::parse_utc(std::string_view(text));
    } catch (const std::exception&) {
        return earliest();
    }
}

std::optional<Promotion> parse_promotion(const Json& payload, std::optional<UtcInstant> now)
{
    if (!payload.is_object()) return std::nullopt;
    const auto get = [&](const char* key) -> Json {
        const auto it = payload.find(key);
        return it == payload.end() ? Json() : *it;
    };
    const Json active = get("active");
    if (!active.is_boolean() || !active.get<bool>()) return std::nullopt;
    Promotion p;
    p.title = _bounded_text(get("title"), 100);
    p.message = _bounded_text(get("message"), 240);
    p.button_text = _bounded_text(get("button_text"), 32);
    if (p.title.empty() || p.message.empty() || p.button_text.empty()) return std::nullopt;
    const Json expires = get("expires_at");
    const auto expiry = _parse_expiry(expires);
    const UtcInstant current =
        now ? *now : std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    if (expiry && *expiry <= current) return std::nullopt;
    const Json url = get("url");
    const auto link = seal_box::truthy(url) ? validate_external_url(url)
                                            : validate_external_url(std::string_view(public_setup::WEBSITE_URL()));
    if (!link) return std::nullopt;
    p.url = *link;
    if (expires.is_string()) {
        const std::string trimmed = utf8(trim(code_points(expires.get_ref<const std::string&>())));
        if (!trimmed.empty()) p.expires_at = trimmed;
    }
    return p;
}

PromotionService::PromotionService(std::optional<web_link::WebLink> given)
    : client(given ? std::move(*given)
                   : web_link::WebLink(public_setup::API_BASE_URL(), public_setup::PROMOTION_TIMEOUT_SECONDS))
{
}

std::optional<Promotion> PromotionService::fetch() const
{
    Json reply;
    try {
        reply = client.get(public_setup::PROMOTION_PATH);
    } catch (const web_link::ApiError& first) {
        try {
            reply = client.get(public_setup::LEGACY_PROMOTION_PATH);
        } catch (const web_link::ApiError& second) {
            qCDebug(log_promotion, "ZELVAR promotion unavailable: %s / %s", first.what(), second.what());
            return std::nullopt;
        } catch (const std::system_error& second) {
            qCDebug(log_promotion, "ZELVAR promotion unavailable: %s / %s", first.what(), second.what());
            return std::nullopt;
        }
    } catch (const std::system_error& e) {
        qCDebug(log_promotion, "ZELVAR promotion unavailable: %s", e.what());
        return std::nullopt;
    }
    try {
        return parse_promotion(reply);
    } catch (const std::exception& e) {
        qCDebug(log_promotion) << "ZELVAR promotion payload invalid" << e.what();
        return std::nullopt;
    }
}

worker::PromotionFetch default_promotion_fetch()
{
    return worker::promotion_fetch(std::make_shared<PromotionService>());
}

}  // namespace promotion
