#pragma once
// The optional promotion banner of the main window: one small unsigned JSON object from
// the web service, validated into a Promotion or nothing. Every failure ends in no
// promotion; nothing here is shown to the user as an error.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <QMetaType>

#include "jobs/worker.h"
#include "updates/web_link.h"

namespace promotion {

using Json = nlohmann::ordered_json;
using UtcInstant = std::chrono::sys_time<std::chrono::microseconds>;

// Banner texts are plain text: the window shows them as such, never as rich text.
struct Promotion {
    std::string title;        // 1..100 code points, white space collapsed
    std::string message;      // 1..240
    std::string button_text;  // 1..32
    std::string url;          // passed validate_external_url
    std::optional<std::string> expires_at;
    bool operator==(const Promotion&) const = default;
};

// The official web hosts a promotion link may point to (lower case, no trailing dot).
const std::vector<std::string>& TRUSTED_EXTERNAL_HOSTS();

// The link trimmed, when it is an https address on a trusted host without user
// information or port and without control characters (at most 2048 code points).
std::optional<std::string> validate_external_url(const Json& value);
std::optional<std::string> validate_external_url(std::string_view value);

// White-space runs collapsed to one blank, trimmed, cut to `maximum` code points; a
// non-text value gives the empty text.
std::string _bounded_text(const Json& value, std::size_t maximum);
// None for no expiry; the earliest time for unreadable or non-text values.
std::optional<UtcInstant> _parse_expiry(const Json& value);
// A Promotion or none. now: the current UTC time (default: the system clock).
std::optional<Promotion> parse_promotion(const Json& payload, std::optional<UtcInstant> now = std::nullopt);

class PromotionService {
public:
    // Without a client, makes a WebLink on API_BASE_URL with PROMOTION_TIMEOUT_SECONDS;
    // its construction errors pass out.
    explicit PromotionService(std::optional<web_link::WebLink> client = std::nullopt);
    // One or two requests (the former path after an ApiError); none for every failure.
    std::optional<Promotion> fetch() const;

    const web_link::WebLink client;
};

// The promotion job's fetch over a service made here, on the calling thread (errors of
// making it pass to the caller).
worker::PromotionFetch default_promotion_fetch();

}  // namespace promotion

Q_DECLARE_METATYPE(promotion::Promotion)
