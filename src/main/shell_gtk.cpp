// The window backend on Linux: a GTK 3 window holding a WebKitGTK 4.1 web view.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dialogs_gtk.hpp"
#include "gobject_ptr.hpp"
#include "reload_limit.hpp"
#include "serial_executor.hpp"
#include "shell.hpp"

namespace corvessa {

namespace {

// The page side of the bridge, injected before any page script runs. Replies
// arrive as JSON text and are parsed here, so no native text ever runs as script.
constexpr const char* kBridgeScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.corvessa;
  const post = handler.postMessage.bind(handler);
  const invoke = (cmd, args) => {
    let message;
    try {
      message = JSON.stringify({ cmd, args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(message).then(
      (reply) => {
        const answer = JSON.parse(reply);
        if (answer.ok) return answer.value;
        throw answer.error;
      },
      (e) => { throw String(e && e.message ? e.message : e); });
  };
  Object.defineProperty(window, "corvessa", {
    value: Object.freeze({ invoke }), writable: false, configurable: false, enumerable: true });
  window.alert = (message) => {
    invoke("dialog:message", { message: message === undefined ? "" : String(message) }).catch(() => {});
  };
})();)JS";

// Test-only (CORVESSA_TEST_PROBE=1): reports when the view is built, where its
// click targets are and every change of the status line, for the end-to-end
// test and the start-up benchmark. Never installed otherwise.
constexpr const char* kProbeScript = R"JS((() => {
  const post = (o) => window.webkit.messageHandlers.corvessaProbe.postMessage(JSON.stringify(o));
  const rect = (selector) => {
    const e = document.querySelector(selector);
    if (!e) return null;
    const r = e.getBoundingClientRect();
    return [r.x, r.y, r.width, r.height];
  };
  let rendered = false;
  let status = null;
  let file = null;
  const check = () => {
    if (!rendered && document.querySelector(".drop-zone")) {
      rendered = true;
      requestAnimationFrame(() => post({ event: "rendered", dropZone: rect(".drop-zone"),
        convertButton: rect(".convert-btn"), target: rect("select") }));
    }
    const s = document.querySelector(".status");
    const text = s ? s.textContent : "";
    if (text !== status) {
      status = text;
      post({ event: "status", text, targetList: rect("select") });
    }
    const f = document.querySelector(".file-name");
    const name = f ? f.textContent : "";
    if (name !== file) {
      file = name;
      const select = document.querySelector("select");
      post({ event: "file", name, target: select ? select.value : null,
        convertButton: rect(".convert-btn") });
    }
  };
  new MutationObserver(check).observe(document, { subtree: true, childList: true,
    characterData: true, attributes: true });
  check();
})();)JS";

constexpr const char* kBridgeHandler = "corvessa";

struct UserScriptUnref {
    void operator()(WebKitUserScript* script) const { webkit_user_script_unref(script); }
};
using UserScriptPtr = std::unique_ptr<WebKitUserScript, UserScriptUnref>;

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
constexpr const char* kProbeHandler = "corvessaProbe";

// "scheme://host[:port]" of a URI, lower-cased; empty when it has no host.
std::string origin_of(const char* uri) {
    if (uri == nullptr) {
        return {};
    }
    GUriPtr parsed(g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr));
    if (!parsed || g_uri_get_host(parsed.get()) == nullptr || *g_uri_get_host(parsed.get()) == 0) {
        return {};
    }
    GCharPtr scheme(g_ascii_strdown(g_uri_get_scheme(parsed.get()), -1));
    GCharPtr host(g_ascii_strdown(g_uri_get_host(parsed.get()), -1));
    std::string origin = std::string(scheme.get()) + "://" + host.get();
    if (int port = g_uri_get_port(parsed.get()); port > 0) {
        origin += ':';
        origin += std::to_string(port);
    }
    return origin;
}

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

// The image of a PNG file held in memory; null when it cannot be read.
GObjectPtr<GdkPixbuf> decode_png(std::span<const unsigned char> png) {
    if (png.empty()) {
        return nullptr;
    }
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) {
        return nullptr;
    }
    const bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr);
    // Closed in any case, or the loader complains when it goes.
    const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
    GdkPixbuf* image = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    return GObjectPtr<GdkPixbuf>(image != nullptr ? GDK_PIXBUF(g_object_ref(image)) : nullptr);
}

// Every size of the icon, so that docks and task switchers pick a sharp one.
// https://docs.gtk.org/gtk3/method.Window.set_icon_list.html
void set_window_icons(GtkWindow* window, const AppConfig& config) {
    std::vector<GObjectPtr<GdkPixbuf>> images;
    if (config.window_icon.size() == 16 * 16 * 4) {
        // Points into the executable's own bytes, which outlive the window.
        images.emplace_back(gdk_pixbuf_new_from_data(config.window_icon.data(),
                                                     GDK_COLORSPACE_RGB, TRUE, 8, 16, 16, 16 * 4,
                                                     nullptr, nullptr));
    }
    for (auto png : config.larger_window_icons) {
        if (auto image = decode_png(png)) {
            images.push_back(std::move(image));
        }
    }
    GList* list = nullptr;
    for (auto it = images.rbegin(); it != images.rend(); ++it) {
        list = g_list_prepend(list, it->get());
    }
    gtk_window_set_icon_list(window, list);  // takes its own references
    g_list_free(list);
}

long long monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Hands a function to the main loop; safe from any thread.
// https://docs.gtk.org/glib/func.idle_add_full.html
void post_to_main_loop(std::move_only_function<void()> fn) {
    using Fn = std::move_only_function<void()>;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<Fn*>(data))();
            return G_SOURCE_REMOVE;
        },
        new Fn(std::move(fn)), [](gpointer data) { delete static_cast<Fn*>(data); });
}

class GtkShell final : public ShellBackend {
public:
    GtkShell()
        : probe_(std::getenv("CORVESSA_TEST_PROBE") != nullptr), executor_(&post_to_main_loop) {
        executor_.on_idle([this] { close_if_requested(); });
        // Test-only as well: a script the end-to-end test runs in the page once it has loaded.
        if (const char* eval = std::getenv("CORVESSA_TEST_EVAL"); probe_ && eval != nullptr) {
            test_eval_ = eval;
        }
    }

    ~GtkShell() override {
        if (window_ != nullptr) {
            g_signal_handlers_disconnect_by_data(window_, this);
            gtk_widget_destroy(window_);
        }
    }

    std::expected<void, std::string> init() override {
        // No JavaScript JIT in the page's process (it inherits this
        // environment): the page's script is small and runs rarely, and the
        // JIT's code and data cost several MiB of idle memory. A value the
        // user set stays.
        g_setenv("JSC_useJIT", "false", FALSE);
        // gtk_init_check, not gtk_init: no display is a failure to report, not an abort.
        if (!gtk_init_check(nullptr, nullptr)) {
            return std::unexpected(
                std::string("cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?)"));
        }
        return {};
    }

    std::unique_ptr<NativeDialogs> make_dialogs() override {
        return make_gtk_dialogs([this] { return GTK_WINDOW(window_); },
                                std::string(kAppIdentity.product_name));
    }

    Executor& executor() override { return executor_; }

    std::string window_title() const override {
        const char* title = window_ ? gtk_window_get_title(GTK_WINDOW(window_)) : nullptr;
        return title ? title : "";
    }

    std::pair<int, int> window_inner_size() const override {
        if (web_view_ == nullptr) {
            return {0, 0};
        }
        // Allocation is in logical pixels; GDK scales them for the monitor.
        return {gtk_widget_get_allocated_width(GTK_WIDGET(web_view_)),
                gtk_widget_get_allocated_height(GTK_WIDGET(web_view_))};
    }

    std::expected<void, std::string> build(const AppConfig& config, Bridge& bridge) override;

    void run_until_closed() override { gtk_main(); }

private:
    static void scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean script_message(WebKitUserContentManager*, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer self);
    static void probe_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer self);
    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer self);
    static gboolean scroll(GtkWidget*, GdkEventScroll* event, gpointer);
    static gboolean key_press(GtkWidget*, GdkEventKey* event, gpointer);
    static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer self);
    static void destroyed(GtkWidget*, gpointer self);
    static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void web_process_terminated(WebKitWebView* view,
                                       WebKitWebProcessTerminationReason reason, gpointer self);
    static void page_caught_up(GObject* view, GAsyncResult* result, gpointer self);

    void serve(WebKitURISchemeRequest* request);
    void close_if_requested();
    void show_page_failure(PageFailure failure);
    void probe_print(const std::string& line) const;

    const AppConfig* config_ = nullptr;
    Bridge* bridge_ = nullptr;
    GtkWidget* window_ = nullptr;  // owned by GTK's toplevel list until destroyed
    WebKitWebView* web_view_ = nullptr;
    GObjectPtr<WebKitWebContext> context_;
    GObjectPtr<WebKitUserContentManager> content_;
    bool close_requested_ = false;
    ReloadLimit reload_limit_;
    std::unique_ptr<NativeDialogs> failure_dialogs_;
    bool probe_ = false;
    std::string test_eval_;
    // Last member: destroyed first, so its worker has stopped before the rest goes.
    SerialExecutor executor_;
};

std::expected<void, std::string> GtkShell::build(const AppConfig& config, Bridge& bridge) {
    config_ = &config;
    bridge_ = &bridge;

    context_.reset(webkit_web_context_new());
    if (!context_) {
        return std::unexpected(std::string("cannot create the web view's context"));
    }
    // One page from memory, no browsing: no page and resource caches to keep.
    // https://webkitgtk.org/reference/webkit2gtk/stable/enum.CacheModel.html
    webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const std::string scheme(kAppScheme);
    webkit_web_context_register_uri_scheme(context_.get(), scheme.c_str(),
                                           &GtkShell::scheme_request, this, nullptr);
    // Secure and CORS-enabled, so module scripts and their imports load from it.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    content_.reset(webkit_user_content_manager_new());
    const UserScriptPtr script(
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content_.get(), script.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(),
                                                                           kBridgeHandler, nullptr);
    g_signal_connect(content_.get(), "script-message-with-reply-received::corvessa",
                     G_CALLBACK(&GtkShell::script_message), this);
    if (probe_) {
        const UserScriptPtr probe(
            webkit_user_script_new(kProbeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
        webkit_user_content_manager_add_script(content_.get(), probe.get());
        webkit_user_content_manager_register_script_message_handler(content_.get(), kProbeHandler);
        g_signal_connect(content_.get(), "script-message-received::corvessaProbe",
                         G_CALLBACK(&GtkShell::probe_message), this);
    }

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window_ == nullptr) {
        return std::unexpected(std::string("cannot create the window"));
    }
    const std::string title(config.window.title);
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    // Logical pixels; GDK applies the monitor's scale. No position: the system places it.
    gtk_window_set_default_size(GTK_WINDOW(window_), config.window.inner_width,
                                config.window.inner_height);
    gtk_window_set_resizable(GTK_WINDOW(window_), config.window.resizable);
    set_window_icons(GTK_WINDOW(window_), config);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::delete_event), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkShell::destroyed), this);
    if (!config.window.page_zoom) {
        g_signal_connect(window_, "key-press-event", G_CALLBACK(&GtkShell::key_press), nullptr);
    }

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
    g_signal_connect(web_view_, "decide-policy", G_CALLBACK(&GtkShell::decide_policy), this);
    if (!config.window.page_zoom) {
        g_signal_connect(web_view_, "scroll-event", G_CALLBACK(&GtkShell::scroll), nullptr);
    }
    g_signal_connect(web_view_, "web-process-terminated",
                     G_CALLBACK(&GtkShell::web_process_terminated), this);
    if (probe_) {
        g_signal_connect(web_view_, "load-changed", G_CALLBACK(&GtkShell::load_changed), this);
    }
    // Files dropped on the window are not handed to the page (and would
    // otherwise navigate the view to them).
    gtk_drag_dest_unset(GTK_WIDGET(web_view_));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));

    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(GTK_WIDGET(web_view_));
    webkit_web_view_load_uri(web_view_, config.start_url.c_str());
    return {};
}

void GtkShell::scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkShell*>(self)->serve(request);
}

void GtkShell::serve(WebKitURISchemeRequest* request) {
    const std::string origin = origin_of(webkit_uri_scheme_request_get_uri(request));
    const char* path = webkit_uri_scheme_request_get_path(request);
    const PageAsset* asset =
        origin == kAppOrigin && path != nullptr ? find_page_asset(config_->assets, path) : nullptr;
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
    if (probe_) {
        probe_print("{\"event\":\"served\",\"path\":\"" + std::string(asset->path) + "\"}");
    }
}

gboolean GtkShell::script_message(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    struct ReplyUnref {
        void operator()(WebKitScriptMessageReply* r) const { webkit_script_message_reply_unref(r); }
    };
    // Held until the answer is ready, which may be after a dialog or a conversion.
    std::unique_ptr<WebKitScriptMessageReply, ReplyUnref> held(
        webkit_script_message_reply_ref(reply));
    GObjectPtr<JSCContext> js(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
    auto send = [held = std::move(held), js = std::move(js)](std::string text) {
        GObjectPtr<JSCValue> answer(jsc_value_new_string(js.get(), text.c_str()));
        webkit_script_message_reply_return_value(held.get(), answer.get());
    };
    // Only this window's page is answered, and only while it shows the app's origin.
    const std::string origin = origin_of(webkit_web_view_get_uri(self->web_view_));
    const CallContext caller{.window_label = self->config_->window.label, .origin = origin};
    if (!jsc_value_is_string(value)) {
        // Same refusal as any other malformed message.
        self->bridge_->handle(caller, "", std::move(send));
        return TRUE;
    }
    GCharPtr text(jsc_value_to_string(value));
    self->bridge_->handle(caller, text ? text.get() : "", std::move(send));
    return TRUE;  // answered (now or later) by this handler
}

void GtkShell::probe_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                             gpointer self) {
    // The 4.1 API still hands the plain handler a WebKitJavascriptResult.
    GCharPtr text(jsc_value_to_string(webkit_javascript_result_get_js_value(result)));
    static_cast<GtkShell*>(self)->probe_print(text ? text.get() : "");
}

void GtkShell::probe_print(const std::string& line) const {
    std::printf("probe %lld %s\n", monotonic_ns(), line.c_str());
    std::fflush(stdout);
}

void GtkShell::load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    if (event != WEBKIT_LOAD_FINISHED) {
        return;
    }
    self->probe_print("{\"event\":\"loaded\"}");
    if (!self->test_eval_.empty()) {
        const std::string script = std::exchange(self->test_eval_, {});
        webkit_web_view_evaluate_javascript(view, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
}

void GtkShell::web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                      gpointer self_ptr) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
        return;
    }
    auto* self = static_cast<GtkShell*>(self_ptr);
    if (self->probe_) {
        self->probe_print("{\"event\":\"page-died\"}");
    }
    // A crashed page would leave a blank window; start it afresh, unless it
    // keeps dying, which would only loop.
    if (self->reload_limit_.allow(ReloadLimit::Clock::now())) {
        webkit_web_view_reload(view);
        return;
    }
    self->show_page_failure(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                ? PageFailure::out_of_memory
                                : PageFailure::crashed);
}

void GtkShell::show_page_failure(PageFailure failure) {
    if (failure_dialogs_) {
        return;  // already on screen
    }
    failure_dialogs_ = make_dialogs();
    failure_dialogs_->message(
        MessageOptions{.message = page_failure_text(failure), .title = {}, .kind = MessageKind::error},
        [this](Answer) {
            // As if the user closed the window: a running conversion still answers first.
            if (window_ != nullptr) {
                gtk_window_close(GTK_WINDOW(window_));
            }
        });
}

gboolean GtkShell::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self_ptr) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    auto* self = static_cast<GtkShell*>(self_ptr);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        origin_of(uri) == self->config_->origin) {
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
            gtk_show_uri_on_window(GTK_WINDOW(self->window_), uri, GDK_CURRENT_TIME, nullptr);
        }
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean GtkShell::scroll(GtkWidget*, GdkEventScroll* event, gpointer) {
    // ctrl+wheel would zoom the page.
    return (event->state & GDK_CONTROL_MASK) != 0 ? TRUE : FALSE;
}

gboolean GtkShell::key_press(GtkWidget*, GdkEventKey* event, gpointer) {
    if ((event->state & GDK_CONTROL_MASK) == 0) {
        return FALSE;
    }
    switch (event->keyval) {
        case GDK_KEY_plus:
        case GDK_KEY_equal:
        case GDK_KEY_minus:
        case GDK_KEY_underscore:
        case GDK_KEY_0:
        case GDK_KEY_KP_Add:
        case GDK_KEY_KP_Subtract:
        case GDK_KEY_KP_0:
            return TRUE;  // no page zoom by keyboard
        default:
            return FALSE;
    }
}

gboolean GtkShell::delete_event(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    if (!self->executor_.idle()) {
        // Closed once the running conversion has answered the page.
        self->close_requested_ = true;
        return TRUE;
    }
    return FALSE;
}

void GtkShell::destroyed(GtkWidget*, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    self->window_ = nullptr;
    self->web_view_ = nullptr;
    gtk_main_quit();
}

void GtkShell::close_if_requested() {
    if (!close_requested_ || web_view_ == nullptr) {
        return;
    }
    // The answer is only on its way to the page. A script sent after it
    // is run after it, so its completion means the page has the answer.
    webkit_web_view_evaluate_javascript(web_view_, "0", -1, nullptr, nullptr, nullptr,
                                        &GtkShell::page_caught_up, this);
}

void GtkShell::page_caught_up(GObject* view, GAsyncResult* result, gpointer self_ptr) {
    // Closed whether or not the page could answer (it may have crashed).
    GError* error = nullptr;
    GObjectPtr<JSCValue> value(
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error));
    const GErrorPtr owned_error(error);
    auto* self = static_cast<GtkShell*>(self_ptr);
    if (self->window_ != nullptr) {
        gtk_widget_destroy(self->window_);
    }
}

}  // namespace

std::unique_ptr<ShellBackend> make_platform_backend() {
    return std::make_unique<GtkShell>();
}

}  // namespace corvessa
