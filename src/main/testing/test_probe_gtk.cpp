/*
 * Reports what the page does as lines on standard output, each "probe <nanoseconds> <JSON>", when
 * CORVESSA_TEST_PROBE is set and the host has a view. An injected top-frame script watches the DOM
 * and posts JSON through the corvessaProbe handler, and message() prints it unchanged. Signal
 * handlers add finished loads (after which CORVESSA_TEST_EVAL runs), context-menu labels and the
 * host's served and page-died observers. The destructor disconnects the handlers registered with
 * this and clears the observers, so the probe must go before its host.
 */
#include "main/testing/test_probe_gtk.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "main/toolkit/gobject_ptr.hpp"
#include "main/toolkit/webkit_page_gtk.hpp"

namespace corvessa::gtk {

namespace {

// Each DOM change reruns check. "rendered" is posted once, when .drop-zone first exists, one
// animation frame later so the rectangles reflect layout. "status" and "file" are posted when
// their text differs from the last posted value, and their initial null makes the first check post
// even empty text. rect gives [x, y, width, height] or null for a missing element.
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

// Must match the signal detail "script-message-received::corvessaProbe" and
// window.webkit.messageHandlers.corvessaProbe in the script.
constexpr const char* kProbeHandler = "corvessaProbe";

// steady_clock never goes back, so two lines of one run can be subtracted for elapsed time; the
// absolute value means nothing across runs.
long long monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Flushed per line so a reader on a pipe sees each event at once instead of when the buffer fills.
void probe_print(const std::string& line) {
    std::printf("probe %lld %s\n", monotonic_ns(), line.c_str());
    std::fflush(stdout);
}

class PageProbe final : public TestProbe {
public:
    explicit PageProbe(WebViewHost& host) : host_(host) {
        // Read once here; when unset, test_eval_ stays empty and load_changed evaluates nothing.
        if (const char* eval = std::getenv("CORVESSA_TEST_EVAL"); eval != nullptr) {
            test_eval_ = eval;
        }
        WebKitUserContentManager* content = host.content();
        add_top_frame_script(content, kProbeScript);
        webkit_user_content_manager_register_script_message_handler(content, kProbeHandler);
        // this as user data is what the destructor's disconnect_by_data matches.
        g_signal_connect(content, "script-message-received::corvessaProbe",
                         G_CALLBACK(&PageProbe::message), this);
        g_signal_connect(host.view(), "load-changed", G_CALLBACK(&PageProbe::load_changed), this);
        // After the host's own handler: reached only when a menu is about to show.
        g_signal_connect(host.view(), "context-menu", G_CALLBACK(&PageProbe::context_menu), nullptr);
        host.set_observers({
            .served = [](std::string_view path) {
                probe_print("{\"event\":\"served\",\"path\":\"" + std::string(path) + "\"}");
            },
            .page_died = [] { probe_print("{\"event\":\"page-died\"}"); },
        });
    }

    // Without these disconnects a later signal would call back into a freed probe.
    ~PageProbe() override {
        g_signal_handlers_disconnect_by_data(host_.content(), this);
        if (host_.view() != nullptr) {
            g_signal_handlers_disconnect_by_data(host_.view(), this);
        }
        host_.set_observers({});
    }

private:
    // The script already sends JSON text, so it is printed as is; a null conversion prints an
    // empty payload.
    static void message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
        // The 4.1 API still hands the plain handler a WebKitJavascriptResult.
        GCharPtr text(jsc_value_to_string(webkit_javascript_result_get_js_value(result)));
        probe_print(text ? text.get() : "");
    }

    static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
        auto* self = static_cast<PageProbe*>(self_ptr);
        if (event != WEBKIT_LOAD_FINISHED) {
            return;
        }
        probe_print("{\"event\":\"loaded\"}");
        // Each load: a page loaded afresh is watched as the first one was.
        if (!self->test_eval_.empty()) {
            // No result callback: the script's outcome and any exception go unreported.
            webkit_web_view_evaluate_javascript(view, self->test_eval_.c_str(),
                                                static_cast<gssize>(self->test_eval_.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        }
    }

    // Returning FALSE lets the menu open as usual. With labels "Copy" and "Paste" the loop builds
    // "Copy","Paste" and prints ["Copy","Paste"]; an item without an action adds "".
    static gboolean context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                 gpointer) {
        std::string items;
        for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next) {
            // Only the old GtkAction form tells an item's label.
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            GtkAction* action = webkit_context_menu_item_get_action(WEBKIT_CONTEXT_MENU_ITEM(item->data));
            const char* label = action != nullptr ? gtk_action_get_label(action) : nullptr;
            G_GNUC_END_IGNORE_DEPRECATIONS
            items += (items.empty() ? "\"" : ",\"") + std::string(label != nullptr ? label : "") + "\"";
        }
        probe_print("{\"event\":\"context-menu\",\"items\":[" + items + "]}");
        return FALSE;
    }

    WebViewHost& host_;
    std::string test_eval_;
};

}  // namespace

// Null here leaves the shell without a probe and the page without the script.
std::unique_ptr<TestProbe> attach_test_probe(WebViewHost& host) {
    if (std::getenv("CORVESSA_TEST_PROBE") == nullptr || host.view() == nullptr) {
        return nullptr;
    }
    return std::make_unique<PageProbe>(host);
}

}  // namespace corvessa::gtk
