// The address rules of the web_link module: how a URL is split, how a host name is
// compared, and where a redirect may lead.
#include <algorithm>
#include <cctype>

#include "base/errors.h"
#include "shared/text_case.h"
#include "updates/public_setup.h"
#include "updates/web_link_url.h"

namespace web_link {

// Cuts a URL into its parts from left to right, folds host names for comparison, and combines both
// to decide whether an address is an official https one. The splitter only cuts text: it decodes
// no percent escapes and checks neither host nor port number. Its one error, for unbalanced
// brackets, becomes a plain refusal in the final check.
UrlParts split_url(std::string_view url)
{
    UrlParts parts;
    std::string_view rest = url;
    const auto colon = rest.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        const std::string_view scheme = rest.substr(0, colon);
        // The casts matter: passing a negative char to the cctype functions is undefined. Text
        // that fails here, such as "1a:b", keeps its colon and stays in the path.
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
        // substr(npos) would throw std::out_of_range, so an authority that runs to the end needs
        // its own case.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        // The last "@" separates user information from the host: "a@b@c" gives username "a@b" and
        // host "c".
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
            // For "[::1]:8080" close is 4, so three characters from index 1 give "::1", and the
            // port text becomes "8080".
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
    // The fragment goes first, since it may hold a "?": "/a#b?c" gives path "/a", fragment "b?c"
    // and no query.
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
        // The port is compared as text, so "0443" is refused, while a bare trailing ":" counts as
        // no port.
        return parts.scheme == "https" && (host == public_setup::OFFICIAL_WEB_HOST() || host == public_setup::OFFICIAL_WWW_HOST()) &&
               !parts.username && !parts.password && (!parts.port || *parts.port == "443");
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace web_link
