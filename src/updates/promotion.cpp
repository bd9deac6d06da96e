/*
 * Fetches a promotion and turns the JSON reply into a checked record, or into nothing when a check
 * fails. PromotionService::fetch asks the current path, then possibly the legacy one, and gives
 * the reply to parse_promotion, which bounds the texts, drops expired offers and accepts only an
 * https link to a listed host. Request and parse failures it catches become an empty result and a
 * debug line, so a caller needs no separate error path for them.
 */
#include "updates/promotion.h"

#include <QLoggingCategory>
#include <algorithm>

#include "shared/clock_kit.h"
#include "shared/text_case.h"
#include "updates/public_setup.h"
#include "updates/seal_box.h"

namespace promotion {

namespace {

using text_case::code_points;
using text_case::trim_white;
using text_case::utf8;

Q_LOGGING_CATEGORY(log_promotion, "zelvar.promotion", QtWarningMsg)

constexpr std::size_t MAX_URL_LENGTH = 2048;

// Stands for an expiry that could not be read. It lies before any real current time, so
// parse_promotion treats such an offer as expired.
UtcInstant earliest() { return UtcInstant(std::chrono::sys_days(std::chrono::year(1) / 1 / 1)); }

}  // namespace

const std::vector<std::string>& TRUSTED_EXTERNAL_HOSTS()
{
    static const std::vector<std::string> hosts = {public_setup::OFFICIAL_WEB_HOST(), public_setup::OFFICIAL_WWW_HOST()};
    return hosts;
}

std::optional<std::string> validate_external_url(std::string_view value)
{
    // Decoded to code points first, so the length limit counts characters and not UTF-8 bytes.
    const std::u32string candidate = trim_white(code_points(value));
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
    // The whole folded host must equal a listed one; a subdomain or a longer name with the same
    // ending does not pass.
    if (!parts.has_authority || host.empty() || std::find(hosts.begin(), hosts.end(), host) == hosts.end())
        return std::nullopt;
    if (parts.username || parts.password) return std::nullopt;
    if (parts.port) return std::nullopt;
    // Returns the trimmed input, not a link rebuilt from the parsed parts.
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
    return text_case::collapsed_white(value.get_ref<const std::string&>(), maximum);
}

// Null, a missing key and an empty string mean no expiry. A value of another type, such as a
// number, or a date that does not parse gives earliest(), so a broken date hides the offer instead
// of showing it forever.
std::optional<UtcInstant> _parse_expiry(const Json& value)
{
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) return earliest();
    const std::string& raw = value.get_ref<const std::string&>();
    if (raw.empty()) return std::nullopt;
    // For example "20250131T10" becomes "2025-01-31T10": the last substr keeps whatever follows
    // the day. A ninth digit turns the rewriting off.
    std::string text = utf8(trim_white(code_points(raw)));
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
    // Only a JSON true counts; 1 or "true" do not.
    const Json active = get("active");
    if (!active.is_boolean() || !active.get<bool>()) return std::nullopt;
    Promotion p;
    p.title = _bounded_text(get("title"), 100);
    p.message = _bounded_text(get("message"), web_link::MAX_SHOWN_TEXT);
    p.button_text = _bounded_text(get("button_text"), 32);
    // Checked after collapsing, so a text made of white space alone also drops the promotion.
    if (p.title.empty() || p.message.empty() || p.button_text.empty()) return std::nullopt;
    const Json expires = get("expires_at");
    const auto expiry = _parse_expiry(expires);
    const UtcInstant current =
        now ? *now : std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    // An offer that expires exactly now is already over.
    if (expiry && *expiry <= current) return std::nullopt;
    const Json url = get("url");
    // The website link stands in only for an absent or falsy url, and it passes the same check. A
    // url that is given but refused drops the whole promotion.
    const auto link = seal_box::truthy(url) ? validate_external_url(url)
                                            : validate_external_url(std::string_view(public_setup::WEBSITE_URL()));
    if (!link) return std::nullopt;
    p.url = *link;
    // Keeps the sender's own text, trimmed, not the rewritten or parsed date.
    if (expires.is_string()) {
        const std::string trimmed = utf8(trim_white(code_points(expires.get_ref<const std::string&>())));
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
        // Only an ApiError leads to the legacy path; a system_error ends the attempt at once.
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
