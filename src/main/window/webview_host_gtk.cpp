#include "main/window/webview_host_gtk.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "main/bridge/bridge_scripts.hpp"
#include "main/toolkit/gobject_ptr.hpp"
#include "main/toolkit/webkit_page_gtk.hpp"
#include "main/window/reload_limit.hpp"

namespace corvessa::gtk {

namespace {

// The main page's alert() is the bridge's message box.
constexpr const char* kAlertScript = R"JS(window.alert = (message) => {
  window.corvessa.invoke("dialog:message", { message: message === undefined ? "" : String(message) })
    .catch(() => {});
};)JS";

constexpr const char* kBridgeHandler = "corvessa";

// Finishes a request of the app's scheme. The content type goes into the
// headers as well, so that fetch() sees it too.
void respond(WebKitURISchemeRequest* request, GInputStream* body, std::size_t size, guint status,
             const std::string& content_type) {
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(body, static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_status(response.get(), status,
                                          status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
    soup_message_headers_set_content_length(headers, static_cast<goffset>(size));
    // The response takes the headers over.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Runs then once the page has run every reply sent before (or cannot any more).
void after_replies_sent(WebKitWebView* view, std::function<void()> then) {
    // A reply is only on its way to the page. A script sent after it is run
    // after it, so its completion means the page has the reply.
    using Then = std::function<void()>;
    webkit_web_view_evaluate_javascript(
        view, "0", -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            const std::unique_ptr<Then> held(static_cast<Then*>(data));
            // Called whether or not the page could run it (it may have crashed).
            GError* error = nullptr;
            GObjectPtr<JSCValue> value(
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error));
            const GErrorPtr owned_error(error);
            (*held)();
        },
        new Then(std::move(then)));
}

// Answers that went out after their message's handler had returned: until
// they are on their way, a wait for the page to catch up waits for them too.
struct LateReplies {
    WebKitWebView* view = nullptr;  // null once the view is gone
    int in_flight = 0;
    std::vector<std::function<void()>> waiting;
};

class GtkWebViewHost final : public WebViewHost {
public:
    GtkWebViewHost(const AppConfig& config, Bridge& bridge, Handlers handlers)
        : config_(config), bridge_(bridge), handlers_(std::move(handlers)) {}

    ~GtkWebViewHost() override {
        late_->view = nullptr;
        if (web_view_ != nullptr) {
            g_signal_handlers_disconnect_by_data(web_view_, this);
        }
        if (content_) {
            g_signal_handlers_disconnect_by_data(content_.get(), this);
        }
    }

    std::expected<void, std::string> build();

    WebKitWebView* view() const override { return web_view_; }
    WebKitUserContentManager* content() const override { return content_.get(); }
    void set_observers(Observers observers) override { observers_ = std::move(observers); }

    void load() override {
        if (web_view_ != nullptr) {
            webkit_web_view_load_uri(web_view_, config_.start_url.c_str());
        }
    }

    void after_page_caught_up(std::function<void()> then) override;
    void push_event(std::string_view name, std::string_view detail_json) override;

private:
    static void scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean script_message(WebKitUserContentManager*, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer self);
    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer self);
    static void web_process_terminated(WebKitWebView* view,
                                       WebKitWebProcessTerminationReason reason, gpointer self);
    static void view_destroyed(GtkWidget*, gpointer self);
    static gboolean context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                 gpointer);

    void serve(WebKitURISchemeRequest* request);

    const AppConfig& config_;
    Bridge& bridge_;
    Handlers handlers_;
    Observers observers_;
    GObjectPtr<WebKitWebContext> context_;
    GObjectPtr<WebKitUserContentManager> content_;
    WebKitWebView* web_view_ = nullptr;
    ReloadLimit reload_limit_;
    std::shared_ptr<LateReplies> late_ = std::make_shared<LateReplies>();
};

std::expected<void, std::string> GtkWebViewHost::build() {
    context_.reset(webkit_web_context_new());
    if (!context_) {
        return std::unexpected(std::string("cannot create the web view's context"));
    }
    // One page from memory, no browsing: no page and resource caches to keep.
    // https://webkitgtk.org/reference/webkit2gtk/stable/enum.CacheModel.html
    webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const std::string scheme(kAppScheme);
    webkit_web_context_register_uri_scheme(context_.get(), scheme.c_str(),
                                           &GtkWebViewHost::scheme_request, this, nullptr);
    // Secure and CORS-enabled, so module scripts and their imports load from it.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    content_.reset(webkit_user_content_manager_new());
    add_top_frame_script(content_.get(), script_message_bridge_script());
    add_top_frame_script(content_.get(), kAlertScript);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(),
                                                                           kBridgeHandler, nullptr);
    g_signal_connect(content_.get(), "script-message-with-reply-received::corvessa",
                     G_CALLBACK(&GtkWebViewHost::script_message), this);

    web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                             "user-content-manager", content_.get(), nullptr));
    if (web_view_ == nullptr) {
        return std::unexpected(std::string("cannot create the web view"));
    }
    // One small static form: GPU compositing buys it nothing and costs a
    // good part of the idle memory (GL contexts, compositor buffers).
    // https://webkitgtk.org/reference/webkit2gtk/stable/method.Settings.set_hardware_acceleration_policy.html
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(web_view_),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(web_view_, "decide-policy", G_CALLBACK(&GtkWebViewHost::decide_policy), this);
    g_signal_connect(web_view_, "web-process-terminated",
                     G_CALLBACK(&GtkWebViewHost::web_process_terminated), this);
    g_signal_connect(web_view_, "destroy", G_CALLBACK(&GtkWebViewHost::view_destroyed), this);
    g_signal_connect(web_view_, "context-menu", G_CALLBACK(&GtkWebViewHost::context_menu), nullptr);
    late_->view = web_view_;
    // Files dropped on the window are not handed to the page (and would
    // otherwise navigate the view to them).
    gtk_drag_dest_unset(GTK_WIDGET(web_view_));
    return {};
}

void GtkWebViewHost::view_destroyed(GtkWidget*, gpointer self) {
    static_cast<GtkWebViewHost*>(self)->web_view_ = nullptr;
    static_cast<GtkWebViewHost*>(self)->late_->view = nullptr;
}

// The view's own menu offers back, forward and reload, and a reload would
// lose the page of a running conversion: only copying a selection is left.
gboolean GtkWebViewHost::context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                      gpointer) {
    bool can_copy = false;
    for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next) {
        if (webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(item->data)) ==
            WEBKIT_CONTEXT_MENU_ACTION_COPY) {
            can_copy = true;
        }
    }
    webkit_context_menu_remove_all(menu);
    if (!can_copy) {
        return TRUE;  // no menu at all
    }
    // The page's own language, whatever the system's.
    webkit_context_menu_append(
        menu, webkit_context_menu_item_new_from_stock_action_with_label(WEBKIT_CONTEXT_MENU_ACTION_COPY, "复制"));
    return FALSE;
}

void GtkWebViewHost::scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkWebViewHost*>(self)->serve(request);
}

void GtkWebViewHost::serve(WebKitURISchemeRequest* request) {
    const std::string origin = origin_of(webkit_uri_scheme_request_get_uri(request));
    const char* path = webkit_uri_scheme_request_get_path(request);
    const PageAsset* asset =
        origin == kAppOrigin && path != nullptr ? find_page_asset(config_.assets, path) : nullptr;
    if (asset == nullptr) {
        GObjectPtr<GInputStream> empty(g_memory_input_stream_new());
        respond(request, empty.get(), 0, 404, "text/plain; charset=utf-8");
        return;
    }
    auto bytes = decode_page_asset(*asset);
    if (!bytes) {
        const GErrorPtr error(
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, bytes.error().c_str()));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    // The bytes object takes the decoded text over and frees it with itself.
    auto owned = std::make_unique<std::string>(std::move(*bytes));
    const char* start = owned->data();
    const std::size_t length = owned->size();
    GBytesPtr data(g_bytes_new_with_free_func(
        start, length, [](gpointer p) { delete static_cast<std::string*>(p); }, owned.release()));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(data.get()));
    respond(request, stream.get(), asset->size, 200, std::string(asset->content_type));
    if (observers_.served) {
        observers_.served(asset->path);
    }
}

gboolean GtkWebViewHost::script_message(WebKitUserContentManager*, JSCValue* value,
                                        WebKitScriptMessageReply* reply, gpointer self_ptr) {
    auto* self = static_cast<GtkWebViewHost*>(self_ptr);
    struct ReplyUnref {
        void operator()(WebKitScriptMessageReply* r) const { webkit_script_message_reply_unref(r); }
    };
    // Held until the answer is ready, which may be after a dialog or a conversion.
    std::unique_ptr<WebKitScriptMessageReply, ReplyUnref> held(
        webkit_script_message_reply_ref(reply));
    // The message's context is fresh while this handler runs, and only then.
    const auto now = std::make_shared<JSCContext*>(jsc_value_get_context(value));
    auto send = [held = std::move(held), now, late = self->late_](std::string text) {
        if (*now != nullptr) {
            GObjectPtr<JSCValue> answer(jsc_value_new_string(*now, text.c_str()));
            webkit_script_message_reply_return_value(held.get(), answer.get());
            return;
        }
        if (late->view == nullptr) {
            return;  // no page to answer
        }
        ++late->in_flight;
        return_text_later(late->view, held.get(), std::move(text), [late] {
            if (--late->in_flight > 0) {
                return;
            }
            for (auto& then : std::exchange(late->waiting, {})) {
                if (late->view != nullptr) {
                    after_replies_sent(late->view, std::move(then));
                } else {
                    then();
                }
            }
        });
    };
    const auto handled = [now] { *now = nullptr; };
    // Only this window's page is answered, and only while it shows the app's origin.
    const std::string origin =
        self->web_view_ != nullptr ? origin_of(webkit_web_view_get_uri(self->web_view_)) : "";
    const CallContext caller{.window_label = self->config_.window.label, .origin = origin};
    if (!jsc_value_is_string(value)) {
        // Same refusal as any other malformed message.
        self->bridge_.handle(caller, "", std::move(send));
        handled();
        return TRUE;
    }
    GCharPtr text(jsc_value_to_string(value));
    self->bridge_.handle(caller, text ? text.get() : "", std::move(send));
    handled();
    return TRUE;  // answered (now or later) by this handler
}

void GtkWebViewHost::web_process_terminated(WebKitWebView* view,
                                            WebKitWebProcessTerminationReason reason,
                                            gpointer self_ptr) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
        return;
    }
    auto* self = static_cast<GtkWebViewHost*>(self_ptr);
    if (self->observers_.page_died) {
        self->observers_.page_died();
    }
    // A crashed page would leave a blank window; start it afresh, unless it
    // keeps dying, which would only loop.
    if (self->reload_limit_.allow(ReloadLimit::Clock::now())) {
        webkit_web_view_reload(view);
        return;
    }
    if (self->handlers_.page_failed) {
        self->handlers_.page_failed(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                        ? PageFailure::out_of_memory
                                        : PageFailure::crashed);
    }
}

gboolean GtkWebViewHost::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer self_ptr) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    auto* self = static_cast<GtkWebViewHost*>(self_ptr);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        origin_of(uri) == self->config_.origin) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // The view never leaves the app's origin; a link the user followed opens
    // in the default browser instead.
    if (uri != nullptr && webkit_navigation_action_is_user_gesture(action)) {
        GCharPtr scheme(g_uri_parse_scheme(uri));
        if (scheme && (g_ascii_strcasecmp(scheme.get(), "http") == 0 ||
                       g_ascii_strcasecmp(scheme.get(), "https") == 0 ||
                       g_ascii_strcasecmp(scheme.get(), "mailto") == 0)) {
            GtkWindow* parent = self->handlers_.window ? self->handlers_.window() : nullptr;
            gtk_show_uri_on_window(parent, uri, GDK_CURRENT_TIME, nullptr);
        }
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void GtkWebViewHost::push_event(std::string_view name, std::string_view detail_json) {
    if (web_view_ == nullptr || origin_of(webkit_web_view_get_uri(web_view_)) != config_.origin) {
        return;
    }
    const std::string script = page_event_script(name, detail_json);
    webkit_web_view_evaluate_javascript(web_view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void GtkWebViewHost::after_page_caught_up(std::function<void()> then) {
    if (web_view_ == nullptr) {
        then();
        return;
    }
    if (late_->in_flight > 0) {
        late_->waiting.push_back(std::move(then));
        return;
    }
    after_replies_sent(web_view_, std::move(then));
}

}  // namespace

std::expected<std::unique_ptr<WebViewHost>, std::string> WebViewHost::create(
    const AppConfig& config, Bridge& bridge, Handlers handlers) {
    auto host = std::make_unique<GtkWebViewHost>(config, bridge, std::move(handlers));
    if (auto built = host->build(); !built) {
        return std::unexpected(built.error());
    }
    return host;
}

}  // namespace corvessa::gtk
