// The page side of the bridge: the script each platform's web view injects
// before any page script runs, for the main page and the engine page alike.
// It defines window.corvessa.invoke(cmd, args) over the platform's transport.
#pragma once

#include <string_view>

namespace corvessa {

// WebKitGTK: a script message handler "corvessa" with reply.
const char* script_message_bridge_script();

// WebView2: web messages carrying the call's id first (web_message.hpp).
std::wstring_view web_message_bridge_script();

}  // namespace corvessa
