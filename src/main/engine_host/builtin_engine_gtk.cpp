#include "main/engine_host/builtin_engine_gtk.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "main/bridge/bridge.hpp"
#include "main/bridge/bridge_scripts.hpp"
#include "main/engine_host/builtin_engine_protocol.hpp"
#include "main/engine_host/engine_jobs.hpp"
#include "main/engine_host/engine_page_files.hpp"
#include "main/facilities/fs_facility.hpp"
#include "main/testing/test_hooks.hpp"
#include "main/toolkit/gobject_ptr.hpp"
#include "main/toolkit/main_thread_gtk.hpp"
#include "main/toolkit/webkit_page_gtk.hpp"

namespace corvessa::gtk {

namespace {

using namespace engine_protocol;

constexpr const char* kEngineScheme = "corvessa-engine";
constexpr const char* kEngineOrigin = "corvessa-engine://engine";
constexpr const char* kEngineStart = "corvessa-engine://engine/engine.html";

struct ReplyUnref {
    void operator()(WebKitScriptMessageReply* reply) const { webkit_script_message_reply_unref(reply); }
};
using ReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ReplyUnref>;

// The engine's view and its files; the jobs are engine_jobs'. The GTK
// parts are touched on the main thread only.
class EngineCore final : public engine_jobs::EngineView, public std::enable_shared_from_this<EngineCore> {
public:
    explicit EngineCore(std::string folder) : folder_(std::move(folder)) {}
    ~EngineCore() override { jobs.tear_down(); }

    engine_jobs::EngineJobs jobs{*this};

    void post(std::move_only_function<void()> task) override {
        post_to_main_loop([core = shared_from_this(), task = std::move(task)]() mutable { task(); });
    }
    void open() override;
    void close() override;
    bool is_open() const override { return view_ != nullptr; }
    bool arm_timer() override;
    void disarm_timer() override;

private:
    class Call;
    void serve(WebKitURISchemeRequest* request);

    static void scheme_request(WebKitURISchemeRequest* request, gpointer self) {
        static_cast<EngineCore*>(self)->serve(request);
    }
    static gboolean script_message(WebKitUserContentManager*, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer self_ptr);
    static void process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                   gpointer self_ptr);

    const std::string folder_;
    GObjectPtr<WebKitWebContext> context_;
    GObjectPtr<WebKitUserContentManager> content_;
    GtkWidget* window_ = nullptr;  // an offscreen window holding the view
    WebKitWebView* view_ = nullptr;
    guint idle_timer_ = 0;
};

// One message of the page's, answered through WebKit's reply.
class EngineCore::Call final : public engine_jobs::PageCall {
public:
    Call(EngineCore& core, ReplyPtr reply, JSCContext* js) : core_(core), reply_(std::move(reply)), js_(js) {}

    // In the message's own context, which is fresh while its handler runs.
    void reply(const std::string& reply_json) override {
        GObjectPtr<JSCValue> value(jsc_value_new_string(js_, reply_json.c_str()));
        webkit_script_message_reply_return_value(reply_.get(), value.get());
    }
    // Always later than the engine:take message's handler: answered in the
    // context WebKit uses now, not in the message's, which may be long gone.
    void settle(const std::string& reply_json) override {
        if (core_.view_ != nullptr) return_text_later(core_.view_, reply_.get(), reply_json, {});
    }

private:
    EngineCore& core_;
    ReplyPtr reply_;
    JSCContext* js_;
};

void EngineCore::open() {
    // A context of its own: its own web process, apart from the main page's.
    context_.reset(webkit_web_context_new());
    webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context_.get(), kEngineScheme, &EngineCore::scheme_request,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, kEngineScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kEngineScheme);

    content_.reset(webkit_user_content_manager_new());
    // The same call shape as the main page's, on the engine's own content manager.
    add_top_frame_script(content_.get(), script_message_bridge_script());
    webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), "corvessa",
                                                                           nullptr);
    g_signal_connect(content_.get(), "script-message-with-reply-received::corvessa",
                     G_CALLBACK(&EngineCore::script_message), this);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                         "user-content-manager", content_.get(), nullptr));
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&EngineCore::process_terminated), this);
    // Never on screen, but mapped, so that the page is not treated as a hidden one.
    window_ = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    // The main page's process runs without the JavaScript JIT (set in the
    // program's environment, which web processes inherit), but this engine's
    // WebAssembly does not even compile without it. WebKit has no setting per
    // process, so the engine's process is started with the JIT named on: the
    // variable is swapped around the load that starts it and put back. Only
    // the main thread touches it, and the variable exists already, so the
    // swap replaces one environment entry in place.
    const char* jit = g_getenv("JSC_useJIT");
    const std::string earlier = jit != nullptr ? jit : "";
    g_setenv("JSC_useJIT", "true", TRUE);
    webkit_web_view_load_uri(view_, kEngineStart);
    if (jit != nullptr) {
        g_setenv("JSC_useJIT", earlier.c_str(), TRUE);
    } else {
        g_unsetenv("JSC_useJIT");
    }
}

void EngineCore::close() {
    if (content_) {
        g_signal_handlers_disconnect_by_data(content_.get(), this);
    }
    if (view_ != nullptr) {
        g_signal_handlers_disconnect_by_data(view_, this);
        view_ = nullptr;
    }
    if (window_ != nullptr) {
        gtk_widget_destroy(window_);  // the view and its web process go with it
        window_ = nullptr;
    }
    content_.reset();
    context_.reset();
}

void EngineCore::disarm_timer() {
    if (idle_timer_ != 0) {
        g_source_remove(idle_timer_);
        idle_timer_ = 0;
    }
}

bool EngineCore::arm_timer() {
    idle_timer_ = g_timeout_add_seconds(
        test_hooks::engine_idle_seconds().value_or(idle_seconds(nullptr)),
        [](gpointer self_ptr) -> gboolean {
            auto* self = static_cast<EngineCore*>(self_ptr);
            self->idle_timer_ = 0;
            self->jobs.idle_elapsed();
            return G_SOURCE_REMOVE;
        },
        this);
    return idle_timer_ != 0;
}

// The module is 58 MB, stored compressed: it is read and decoded on a pool
// thread, and the request finished back on the main loop, so the window
// stays responsive while the engine starts.
void EngineCore::serve(WebKitURISchemeRequest* request) {
    struct Job {
        std::filesystem::path folder;
        std::string relative;
        std::optional<EnginePageFile> file;
    };
    const char* path = webkit_uri_scheme_request_get_path(request);
    const std::string origin = origin_of(webkit_uri_scheme_request_get_uri(request));
    // Only the page's own files, from its origin.
    if (origin != kEngineOrigin || path == nullptr || *path != '/') {
        GError* failure = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, failure);
        g_error_free(failure);
        return;
    }
    GObjectPtr<GTask> task(g_task_new(
        request, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            auto* request = WEBKIT_URI_SCHEME_REQUEST(source);
            g_task_propagate_boolean(G_TASK(result), nullptr);
            auto* job = static_cast<Job*>(g_task_get_task_data(G_TASK(result)));
            if (!job->file) {
                GError* failure = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
                webkit_uri_scheme_request_finish_error(request, failure);
                g_error_free(failure);
                return;
            }
            // The decoded bytes move into the stream's buffer, not copied.
            auto* held = new std::string(std::move(job->file->bytes));
            GBytes* bytes = g_bytes_new_with_free_func(
                held->data(), held->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
                held);
            GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
            const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
            g_bytes_unref(bytes);
            GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
            const std::string& type = job->file->content_type;
            webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
            SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            soup_message_headers_replace(headers, "Content-Type", type.c_str());
            webkit_uri_scheme_response_set_http_headers(response.get(), headers);
            webkit_uri_scheme_request_finish_with_response(request, response.get());
        },
        nullptr));
    g_task_set_task_data(task.get(), new Job{folder_, path + 1, std::nullopt},
                         [](gpointer job) { delete static_cast<Job*>(job); });
    g_task_run_in_thread(task.get(), [](GTask* task, gpointer, gpointer data, GCancellable*) {
        auto* job = static_cast<Job*>(data);
        job->file = read_engine_page_file(job->folder, job->relative);
        g_task_return_boolean(task, TRUE);
    });
}

gboolean EngineCore::script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self_ptr) {
    auto* self = static_cast<EngineCore*>(self_ptr);
    GCharPtr text(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
    // Fresh now: answers given before this returns are made in it.
    auto call = std::make_unique<Call>(*self, ReplyPtr(webkit_script_message_reply_ref(reply)),
                                       jsc_value_get_context(value));
    // Only the engine page, and it only gets the engine's commands.
    if (self->view_ == nullptr || origin_of(webkit_web_view_get_uri(self->view_)) != kEngineOrigin) {
        call->reply(refusal_reply("not the engine page"));
        return TRUE;
    }
    self->jobs.message(text ? text.get() : "", std::move(call));
    return TRUE;
}

void EngineCore::process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                    gpointer self_ptr) {
    const bool memory = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT;
    // The view itself is torn down from the main loop, not inside its own signal.
    static_cast<EngineCore*>(self_ptr)->jobs.page_died(memory ? "内置转换引擎内存不足" : "内置转换引擎意外退出");
}

class GtkBuiltinEngine final : public BuiltinEngine {
public:
    explicit GtkBuiltinEngine(std::string folder) : core_(std::make_shared<EngineCore>(std::move(folder))) {}
    ~GtkBuiltinEngine() override { core_->jobs.shut_down(); }

    std::expected<EngineOutcome, std::string> run(const EngineJob& job, std::stop_token stop,
                                                  const EnginePhaseReport& report) override {
        return core_->jobs.run(job, stop, report);
    }

    void prepare() override {
        core_->post([core = core_.get()] { core->jobs.prepare(); });
    }

private:
    std::shared_ptr<EngineCore> core_;
};

// The engine on a toolkit thread of the command line's: GTK starts with the
// first job, and the engine's GTK objects go on that thread.
class CommandLineBuiltinEngine final : public BuiltinEngine {
public:
    CommandLineBuiltinEngine(std::shared_ptr<ToolkitThread> toolkit, std::string folder)
        : toolkit_(std::move(toolkit)), engine_(std::make_unique<GtkBuiltinEngine>(std::move(folder))) {}
    ~CommandLineBuiltinEngine() override {
        toolkit_->run_and_wait([this] { engine_.reset(); });
    }

    std::expected<EngineOutcome, std::string> run(const EngineJob& job, std::stop_token stop,
                                                  const EnginePhaseReport& report) override {
        if (!toolkit_->started()) {
            return std::unexpected(std::string(kEngineNeedsDisplay));
        }
        return engine_->run(job, stop, report);
    }

private:
    std::shared_ptr<ToolkitThread> toolkit_;
    std::unique_ptr<GtkBuiltinEngine> engine_;
};

}  // namespace

std::unique_ptr<BuiltinEngine> make_command_line_builtin_engine(std::shared_ptr<ToolkitThread> toolkit,
                                                                const std::string& page_folder) {
    std::error_code error;
    if (toolkit == nullptr || page_folder.empty() ||
        !std::filesystem::is_regular_file(std::filesystem::path(page_folder) / "engine.html", error)) {
        return nullptr;
    }
    return std::make_unique<CommandLineBuiltinEngine>(std::move(toolkit), page_folder);
}

std::unique_ptr<BuiltinEngine> make_builtin_engine(const std::string& page_folder) {
    std::error_code error;
    if (page_folder.empty() ||
        !std::filesystem::is_regular_file(std::filesystem::path(page_folder) / "engine.html", error)) {
        return nullptr;
    }
    return std::make_unique<GtkBuiltinEngine>(page_folder);
}

std::string engine_page_folder() {
    return corvessa::engine_page_folder().string();
}

}  // namespace corvessa::gtk
