/*
 * Handles bridge calls carried by web messages and decides which URIs the web view answers,
 * navigates to or hands to the browser. web_call_id reads the id the page script puts first, and
 * web_answer splices the same id into a reply so that answers pair with calls. origin_of_uri
 * reduces a URI to its lower-cased scheme and host plus any non-default port. Answering,
 * navigating and opening in the browser all compare against that form, and no state is kept
 * between calls.
 */
#include "main/bridge/web_message.hpp"

#include <algorithm>
#include <cctype>

namespace corvessa {

namespace {

char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), lower);
    return out;
}

bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

}  // namespace

// Reads the digits right after the prefix. A leading zero followed by another digit, or a 17th
// digit, rejects the message before the id can overflow. Example: {"id":42,"cmd":...} gives 42,
// while {"id":042,... and {"id":42} (no comma) give nothing.
std::optional<std::uint64_t> web_call_id(std::string_view message) {
    constexpr std::string_view kPrefix = R"({"id":)";
    if (!message.starts_with(kPrefix)) {
        return std::nullopt;
    }
    message.remove_prefix(kPrefix.size());
    // At most 16 digits, no leading zero: the script's ids are safe integers.
    std::size_t digits = 0;
    std::uint64_t id = 0;
    while (digits < message.size() && message[digits] >= '0' && message[digits] <= '9') {
        if (digits == 16 || (digits == 1 && message[0] == '0')) {
            return std::nullopt;
        }
        id = id * 10 + static_cast<std::uint64_t>(message[digits] - '0');
        ++digits;
    }
    // Sixteen digits can still exceed 2^53 - 1, so the value itself is checked as well.
    constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;
    if (digits == 0 || digits >= message.size() || message[digits] != ',' || id > kMaxSafeInteger) {
        return std::nullopt;
    }
    return id;
}

std::string web_answer(std::uint64_t id, std::string_view reply) {
    // reply is "{...}" with at least one member.
    std::string out = R"({"id":)" + std::to_string(id) + ",";
    // The reply's opening brace is dropped so that its members follow the id: id 7 and {"ok":true}
    // give {"id":7,"ok":true}.
    out.append(reply.substr(reply.starts_with('{') ? 1 : 0));
    return out;
}

std::string origin_of_uri(std::string_view uri) {
    auto colon = uri.find(':');
    // Only scheme ":" "//" passes, with a scheme that starts with a letter and holds only letters,
    // digits, '+', '-' or '.'. A mailto: link or a relative path yields empty.
    if (colon == std::string_view::npos || colon == 0 ||
        std::isalpha(static_cast<unsigned char>(uri[0])) == 0 ||
        !std::ranges::all_of(uri.substr(0, colon), is_scheme_char) ||
        uri.substr(colon + 1, 2) != "//") {
        return {};
    }
    const std::string scheme = lowered(uri.substr(0, colon));
    std::string_view rest = uri.substr(colon + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    // The port follows the last colon, unless that colon is inside an IPv6 literal.
    if (auto port_colon = authority.rfind(':');
        port_colon != std::string_view::npos &&
        (authority.find(']') == std::string_view::npos || port_colon > authority.find(']'))) {
        host = authority.substr(0, port_colon);
        port = authority.substr(port_colon + 1);
        if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
            return {};
        }
        // Leading zeros do not make another port.
        while (port.size() > 1 && port.front() == '0') {
            port.remove_prefix(1);
        }
    }
    if (host.empty()) {
        return {};
    }
    std::string origin = scheme + "://" + lowered(host);
    const bool default_port = (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
    if (!port.empty() && !default_port) {
        origin += ':';
        origin += port;
    }
    return origin;
}

bool answers_web_message(std::string_view source_uri, std::string_view app_origin) {
    // An empty app origin never matches. A URI without a host gives an empty origin and so never
    // equals a non-empty one either.
    return !app_origin.empty() && origin_of_uri(source_uri) == app_origin;
}

bool allows_navigation(std::string_view uri, std::string_view app_origin) {
    return answers_web_message(uri, app_origin);
}

bool opens_in_browser(std::string_view uri) {
    // Only http and https links with a host, and any mailto link, go to the browser. A URI without
    // ':' is refused, even though its whole text was lower-cased as the scheme.
    const std::string scheme = lowered(uri.substr(0, uri.find(':')));
    return uri.find(':') != std::string_view::npos &&
           (((scheme == "http" || scheme == "https") && !origin_of_uri(uri).empty()) ||
            scheme == "mailto");
}

}  // namespace corvessa
