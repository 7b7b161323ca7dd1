// The WebKitGTK web view of the main window: its own web context, the page
// served from the embedded table through the app's URI scheme, the bridge
// over a script message handler with reply, navigation locked to the app's
// origin, and reloads after the page's process died.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "main/window/reload_limit.hpp"
#include "main/window/shell.hpp"

namespace corvessa::gtk {

class WebViewHost {
public:
    struct Handlers {
        // The page's process keeps dying; reloading gave up.
        std::function<void(PageFailure)> page_failed;
        // The main window, to open links the user followed in the browser over.
        std::function<GtkWindow*()> window;
    };
    // What a test build may watch; each may be empty.
    struct Observers {
        std::function<void(std::string_view path)> served;
        std::function<void()> page_died;
    };

    virtual ~WebViewHost() = default;

    // Builds the context, the content manager with the bridge script and the
    // view. Nothing is loaded yet (see load()).
    static std::expected<std::unique_ptr<WebViewHost>, std::string> create(const AppConfig& config,
                                                                           Bridge& bridge,
                                                                           Handlers handlers);

    // The view, owned by whichever container it is added to (floating until
    // then); null once that container destroyed it.
    virtual WebKitWebView* view() const = 0;
    virtual WebKitUserContentManager* content() const = 0;
    virtual void set_observers(Observers observers) = 0;
    // Opens the configured start page.
    virtual void load() = 0;
    // Calls then once the page has run every reply sent before (or cannot any more).
    virtual void after_page_caught_up(std::function<void()> then) = 0;
    // Tells the app's page an event (bridge_scripts.hpp); any other page hears nothing.
    virtual void push_event(std::string_view name, std::string_view detail_json) = 0;
};

}  // namespace corvessa::gtk
