// Windows details of the file-system facility's scope, shared with the window
// backend, which puts the web view's data under the app's local folder.
#pragma once

#include <string_view>

namespace corvessa {

// The folder WebView2 creates inside its user data folder; confine_path keeps
// it out of reach below every app folder.
inline constexpr std::string_view kWebViewDataFolderName = "EBWebView";

// Names compared as the file system does (ordinal, ignoring case).
bool same_name_win32(std::string_view a, std::string_view b);

}  // namespace corvessa
