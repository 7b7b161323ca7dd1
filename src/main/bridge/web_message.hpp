// The bridge carried by web messages (WebView2): a call is the bridge message
// with its call id first, {"id":N,"cmd":...,"args":...}; the answer is the
// bridge's reply with the same id first, {"id":N,"ok":...}. The page script
// matches answers to its pending calls by id. Plain C++, no Win32.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvessa {

// The call id of a message as the injected script writes it (JSON.stringify of
// {id, cmd, args}: the text starts with {"id":N, where N is a decimal integer
// below 2^53). Anything else carries no id and cannot be answered.
std::optional<std::uint64_t> web_call_id(std::string_view message);

// The answer to call id: reply (an encoded bridge reply, a JSON object) with
// "id" as its first member.
std::string web_answer(std::uint64_t id, std::string_view reply);

// "scheme://host[:port]" of an absolute URI, scheme and host lower-cased and a
// scheme's default port dropped; empty when the URI has no host.
std::string origin_of_uri(std::string_view uri);

// True when a web message from a document at source_uri may be answered: the
// document is on the app's own origin. (Only the top frame's messages reach
// the handler at all: frames post through their own interface.)
bool answers_web_message(std::string_view source_uri, std::string_view app_origin);

// True when the web view may navigate to uri: the view never leaves the app's origin.
bool allows_navigation(std::string_view uri, std::string_view app_origin);

// True when uri is a link the user may be sent to in the default browser.
bool opens_in_browser(std::string_view uri);

}  // namespace corvessa
