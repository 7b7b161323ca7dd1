// The page side of the bridge: the script each platform's web view injects
// before any page script runs, for the main page and the engine page alike.
// It defines window.corvessa.invoke(cmd, args) over the platform's transport.
#pragma once

#include <string>
#include <string_view>

namespace corvessa {

// What the native side tells the page unasked: the page hears a CustomEvent
// of this name on window, with `detail` as given.
inline constexpr std::string_view kEnginePreparingEvent = "corvessa:engine-preparing";

// The event as a script for the page (WebKitGTK); `detail_json` is JSON text.
std::string page_event_script(std::string_view name, std::string_view detail_json);

// The event as a web message, which the WebView2 bridge script turns into
// the same CustomEvent; it carries no call id.
std::string page_event_message(std::string_view name, std::string_view detail_json);

// WebKitGTK: a script message handler "corvessa" with reply.
const char* script_message_bridge_script();

// WebView2: web messages carrying the call's id first (web_message.hpp).
std::wstring_view web_message_bridge_script();

}  // namespace corvessa
