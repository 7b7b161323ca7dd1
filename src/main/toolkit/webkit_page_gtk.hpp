// Talking to a WebKitGTK page: a script run in its top frame before its own,
// a script message answered after its handler returned, and the origin a
// page or request comes from.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace corvessa::gtk {

// Runs script in the top frame of every page the content manager serves,
// before any script of the page.
void add_top_frame_script(WebKitUserContentManager* content, const char* script);

// Returns text to a script message held past its handler, on the main thread.
// then (may be empty) runs once the answer is on its way to the page, or can
// no longer be. Within the handler, answer in the message value's context.
void return_text_later(WebKitWebView* view, WebKitScriptMessageReply* reply, std::string text,
                       std::function<void()> then);

// "scheme://host[:port]" of a URI, lower-cased; empty when it has no host.
std::string origin_of(const char* uri);

}  // namespace corvessa::gtk
