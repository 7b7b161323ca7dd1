#include "main/toolkit/webkit_page_gtk.hpp"

#include <memory>
#include <utility>

#include "main/toolkit/gobject_ptr.hpp"

namespace corvessa::gtk {

void add_top_frame_script(WebKitUserContentManager* content, const char* script) {
    WebKitUserScript* user_script = webkit_user_script_new(script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                           nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
}

// WebKit makes and reads answers in one shared JavaScript context, which it
// drops after about 10 s unused. A context kept from the message across a long
// wait (a conversion, a dialog) could by then be held by us alone, and dropping
// it destroyed its JavaScript machine under us: the program crashed there after
// long conversions. So none is kept: the result of a trivial script comes in
// the context WebKit uses now, and the answer is made in that one.
void return_text_later(WebKitWebView* view, WebKitScriptMessageReply* reply, std::string text,
                       std::function<void()> then) {
    struct Pending {
        WebKitScriptMessageReply* reply;
        std::string text;
        std::function<void()> then;
        ~Pending() {
            webkit_script_message_reply_unref(reply);
            if (then) {
                then();
            }
        }
    };
    webkit_web_view_evaluate_javascript(
        view, "0", -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            const std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            GError* error = nullptr;
            const GObjectPtr<JSCValue> fresh(
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error));
            const GErrorPtr owned_error(error);
            if (!fresh) {
                return;  // the page is gone, and its call with it
            }
            const GObjectPtr<JSCValue> answer(
                jsc_value_new_string(jsc_value_get_context(fresh.get()), pending->text.c_str()));
            webkit_script_message_reply_return_value(pending->reply, answer.get());
        },
        new Pending{webkit_script_message_reply_ref(reply), std::move(text), std::move(then)});
}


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

}  // namespace corvessa::gtk
