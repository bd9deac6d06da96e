#pragma once
// The address rules of the web_link module: URL components, host comparison and the
// places a redirect may lead to.

#include <optional>
#include <string>
#include <string_view>

namespace web_link {

// URL components in the generic form scheme "://" authority path, as the address checks
// read them. Throws errors::ValueError when the text cannot be split (unbalanced "[").
struct UrlParts {
    std::string scheme;
    bool has_authority = false;
    std::optional<std::string> username;  // present when the authority holds "@"
    std::optional<std::string> password;
    std::string host;                     // as written (brackets removed)
    std::optional<std::string> port;      // text after the host's ":", when not empty
    std::string path;
    std::string query;
    std::string fragment;
};
UrlParts split_url(std::string_view url);

// Lower case, every trailing "." removed.
std::string fold_host(std::string_view host);

// True for an https address on the official hosts on the default port, without user
// information: the only places a redirect may lead to.
bool official_https_url(std::string_view url);

}  // namespace web_link
