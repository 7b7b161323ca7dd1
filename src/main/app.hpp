// The application's fixed identity and the settings of its one window.
#pragma once

#include <string_view>

namespace corvessa {

struct AppIdentity {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;  // reverse-domain; names the app's own folders and desktop entry
    std::string_view package_name;
};

inline constexpr AppIdentity kAppIdentity{
    .product_name = "Corvessa 万能文档转换",
    .version = "1.0.0",
    .identifier = "app.corvessa.converter",
    .package_name = "corvessa-converter",
};

struct WindowSettings {
    std::string_view label;
    std::string_view title;
    std::string_view entry;  // page entry inside the embedded assets
    int inner_width;         // logical pixels
    int inner_height;
    bool resizable;
    bool page_zoom;  // ctrl +/-/0 and ctrl+wheel
};

inline constexpr WindowSettings kMainWindow{
    .label = "main",
    .title = kAppIdentity.product_name,
    .entry = "index.html",
    .inner_width = 600,
    .inner_height = 834,
    .resizable = true,
    .page_zoom = false,
};

// The custom scheme that serves the embedded page, and the origin it gives.
inline constexpr std::string_view kAppScheme = "corvessa";
inline constexpr std::string_view kAppHost = "app";
inline constexpr std::string_view kAppOrigin = "corvessa://app";

// Development builds load the page from the local dev server instead.
inline constexpr std::string_view kDevServerOrigin = "http://localhost:5173";

#ifdef CORVESSA_DEV_SERVER
inline constexpr bool kUseDevServer = true;
#else
inline constexpr bool kUseDevServer = false;
#endif

// The origin the window's page is trusted from in this build.
inline constexpr std::string_view page_origin() {
    return kUseDevServer ? kDevServerOrigin : kAppOrigin;
}

}  // namespace corvessa
