/*
 * Prints an HTML file to an A4 PDF with WebKitGTK, for a caller that waits on a thread other than
 * the toolkit's. GtkPdfPrinter::print reads the page, posts a PrintSession to the main loop and
 * blocks on a PrintCall until the session settles it. The session compiles content rules into the
 * read scope, loads the page as bytes into an offscreen view whose only loadable resources come
 * through serve_scope_file, prints once loading finishes, then tears the view down on a later
 * main-loop turn. Stop requests travel to the toolkit thread by the same post, and fonts may be
 * subset afterwards on the waiting thread.
 */
#include "main/printer/pdf_printer_gtk.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "conversion/convert.hpp"
#include "main/printer/pdf_font_subset.hpp"
#include "main/printer/pdf_printer.hpp"
#include "main/toolkit/gobject_ptr.hpp"
#include "main/toolkit/main_thread_gtk.hpp"
#include "platform/content_types.hpp"
#include "platform/utf8_path.hpp"

namespace corvessa {

namespace {

namespace fs = std::filesystem;
using Outcome = std::expected<void, std::string>;

// Registered on the print's own web context only, never on the window's.
constexpr const char* kPrintScheme = "corvessa-print";
constexpr std::string_view kPageBase = "corvessa-print://scratch/";

// An unrealized view is zero pixels wide, and a page then takes its
// small-screen layout; this is a desktop window's width.
constexpr int kLayoutWidth = 1024;
constexpr int kLayoutHeight = 1448;
// Applied to all four sides of the A4 page in print().
constexpr double kMarginMm = 20.0;

// Every load is blocked but the print scheme's and inline data.
// https://webkitgtk.org/reference/webkit2gtk/stable/class.UserContentFilterStore.html
constexpr std::string_view kContentRules = R"([
  {"trigger": {"url-filter": ".*"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^corvessa-print:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^data:"}, "action": {"type": "ignore-previous-rules"}}
])";

constexpr std::string_view kLoadFailed = "网页引擎无法载入待打印的页面: ";
constexpr std::string_view kPrintFailed = "网页引擎打印 PDF 失败: ";


// Deleter so a GtkPaperSize can sit in a unique_ptr and be freed on every return path of print().
struct PaperSizeFree {
    void operator()(GtkPaperSize* size) const { gtk_paper_size_free(size); }
};


// Joins a fixed label and its detail into one error message, e.g. the print label followed by a
// GError's text.
Outcome failure(std::string_view label, std::string_view detail) {
    std::string text(label);
    text.append(detail);
    return std::unexpected(std::move(text));
}

// Errors are dropped: removing a file that was never written is not a failure.
void remove_quietly(const std::string& path) {
    std::error_code ignored;
    fs::remove(path_from_utf8(path), ignored);
}

class PrintSession;

// One print() call: the waiting thread reads the outcome; everything else
// is touched on the toolkit's thread only.
struct PrintCall {
    // First outcome wins: a later finish, stop or printer destructor cannot overwrite it, so the
    // waiting thread sees exactly one result.
    void settle(Outcome outcome) {
        {
            const std::lock_guard lock(mutex);
            if (result) {
                return;
            }
            result = std::move(outcome);
        }
        settled.notify_all();
    }
    // Blocks until settle has stored an outcome; returns a copy, leaving the stored one in place.
    Outcome wait() {
        std::unique_lock lock(mutex);
        settled.wait(lock, [this] { return result.has_value(); });
        return *result;
    }

    std::mutex mutex;
    std::condition_variable settled;
    std::optional<Outcome> result;

    // Set by the stop task on the toolkit thread; if it runs before the session is created, the
    // creation task settles as stopped instead of starting one.
    bool stop_requested = false;
    // Keeps the session alive while it runs; the session holds this call back, and the cycle ends
    // when finish's posted task or stop() resets this pointer.
    std::shared_ptr<PrintSession> session;
};

// Serves the page's pictures: files inside the read scope, nothing else.
void serve_scope_file(WebKitURISchemeRequest* request, gpointer scope_ptr) {
    // The canonical read scope that load() handed to WebKit with the scheme registration; it lives
    // until the context is freed.
    const auto& scope = *static_cast<const fs::path*>(scope_ptr);
    auto refuse = [request] {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    };
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    // An escaped separator would name something other than what it shows.
    GCharPtr path(raw_path != nullptr ? g_uri_unescape_string(raw_path, "/") : nullptr);
    // The leading slash is required and then skipped below, because an absolute path on the right
    // of operator/ would replace the scope entirely.
    if (!path || path.get()[0] != '/') {
        return refuse();
    }
    std::error_code error;
    const fs::path file = fs::canonical(scope / fs::path(path.get() + 1), error);
    // canonical fails for a missing file; directories and other non-regular files are refused too,
    // including the scope itself.
    if (error || !fs::is_regular_file(file, error)) {
        return refuse();
    }
    // Links and ".." are resolved above: the file must still be below the scope.
    const auto [scope_end, file_at] = std::mismatch(scope.begin(), scope.end(), file.begin(), file.end());
    // If the scope's components are not a prefix of the file's, the file lies outside it, e.g.
    // scope /tmp/job with file /tmp/other/x.png stops matching at "other".
    if (scope_end != scope.end()) {
        return refuse();
    }
    const auto size = fs::file_size(file, error);
    if (error) {
        return refuse();
    }
    GObjectPtr<GFile> handle(g_file_new_for_path(file.c_str()));
    GObjectPtr<GFileInputStream> stream(g_file_read(handle.get(), nullptr, nullptr));
    if (!stream) {
        return refuse();
    }
    // The MIME type comes from the file name alone; content is not inspected.
    const std::string type(content_type_for(file.filename().string()));
    // WebKit reads the stream itself, off this call.
    webkit_uri_scheme_request_finish(request, G_INPUT_STREAM(stream.get()), static_cast<gint64>(size),
                                     type.c_str());
}

// The web view, its context and the print of one job. Lives on the toolkit's
// thread, owned by its PrintCall; callbacks that may outlive it hold a reference.
class PrintSession : public std::enable_shared_from_this<PrintSession> {
public:
    // base_uri_ is built from job_ through page_name(), which works because job_ is declared
    // before base_uri_ and so is already initialized.
    PrintSession(std::shared_ptr<PrintCall> call, PdfPrintJob job, std::string page)
        : call_(std::move(call)), job_(std::move(job)), page_(std::move(page)),
          base_uri_(std::string(kPageBase) + page_name()) {}

    // Must run on the toolkit thread after the session is owned by a shared_ptr, since
    // shared_from_this is called here.
    void start() {
        // Without a display no view can be made, so the call fails at once with the display
        // message.
        if (gdk_display_get_default() == nullptr) {
            finish(std::unexpected(std::string(kPdfNeedsDisplay)));
            return;
        }
        // The compiled rules go into the scratch folder with everything else.
        const std::string store_path = utf8_from_path(path_from_utf8(job_.read_scope) / "print-rules");
        store_.reset(webkit_user_content_filter_store_new(store_path.c_str()));
        GBytesPtr rules(g_bytes_new_static(kContentRules.data(), kContentRules.size()));
        // The heap copy of the shared_ptr keeps the session alive until rules_compiled runs, even
        // if the print is stopped or torn down meanwhile.
        webkit_user_content_filter_store_save(store_.get(), "scratch-only", rules.get(), nullptr,
                                              &PrintSession::rules_compiled,
                                              new std::shared_ptr<PrintSession>(shared_from_this()));
    }

    // On a stop request: the web process is ended at once, so that nothing
    // more is written, and what was written goes.
    void stop() {
        // A stop after finish or a second stop does nothing; finish's posted teardown then still
        // runs.
        if (done_) {
            return;
        }
        done_ = true;
        tear_down();  // ends the web process first
        remove_quietly(job_.pdf_path);
        // Settled with the stopped message directly, since the view is already gone and no posted
        // teardown is needed.
        call_->settle(std::unexpected(std::string(kStoppedMessage)));
        call_->session.reset();
    }

private:
    // Escapes every character outside the URI unreserved set, so "my page.html" becomes
    // "my%20page.html"; decide_policy compares against this exact form.
    std::string page_name() const {
        GCharPtr escaped(g_uri_escape_string(
            utf8_from_path(path_from_utf8(job_.html_path).filename()).c_str(), nullptr, FALSE));
        return escaped.get();
    }

    static void rules_compiled(GObject* store, GAsyncResult* result, gpointer data) {
        // Takes back ownership of the heap shared_ptr that start() allocated, so it is freed on
        // every return.
        const std::unique_ptr<std::shared_ptr<PrintSession>> self(
            static_cast<std::shared_ptr<PrintSession>*>(data));
        GError* error = nullptr;
        WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
            WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
        const GErrorPtr owned_error(error);
        // A stop or failure already settled the call: the compiled filter is released and nothing
        // is loaded.
        if ((*self)->done_) {
            if (filter != nullptr) {
                webkit_user_content_filter_unref(filter);
            }
            return;
        }
        if (filter == nullptr) {
            // Without the rules the page could reach the network: not loaded.
            (*self)->finish(failure(kLoadFailed, error != nullptr ? error->message : "content rules"));
            return;
        }
        (*self)->load(filter);
        // The user content manager holds its own reference from load(), so this one can be
        // dropped.
        webkit_user_content_filter_unref(filter);
    }

    void load(WebKitUserContentFilter* filter) {
        // Ephemeral: nothing the page does is written to a shared cache or cookie store.
        context_.reset(webkit_web_context_new_ephemeral());
        webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        std::error_code error;
        // Canonical so that serve_scope_file's prefix test compares against resolved paths;
        // ownership passes to WebKit, which deletes it through the destroy callback.
        auto scope = std::make_unique<fs::path>(fs::canonical(path_from_utf8(job_.read_scope), error));
        if (error) {
            finish(failure(kLoadFailed, error.message()));
            return;
        }
        webkit_web_context_register_uri_scheme(
            context_.get(), kPrintScheme, &serve_scope_file, scope.release(),
            [](gpointer data) { delete static_cast<fs::path*>(data); });

        GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
        webkit_user_content_manager_add_filter(content.get(), filter);
        // The page margins already frame the text: the space a document's
        // style leaves after its last line would only spill onto a page of
        // its own, blank.
        WebKitUserStyleSheet* fit = webkit_user_style_sheet_new(
            kNoTrailingSpaceCss.data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
        // The manager keeps the style sheet, so the local reference is dropped right after.
        webkit_user_content_manager_add_style_sheet(content.get(), fit);
        webkit_user_style_sheet_unref(fit);
        GObjectPtr<WebKitSettings> settings(webkit_settings_new());
        WebKitSettings* s = settings.get();
        // Scripts, media, WebGL and the page cache are all off; backgrounds are kept so colored
        // blocks print.
        webkit_settings_set_enable_javascript(s, FALSE);
        webkit_settings_set_enable_javascript_markup(s, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
        webkit_settings_set_enable_media(s, FALSE);
        webkit_settings_set_enable_webaudio(s, FALSE);
        webkit_settings_set_enable_webgl(s, FALSE);
        webkit_settings_set_enable_page_cache(s, FALSE);
        webkit_settings_set_print_backgrounds(s, TRUE);
        webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                             "user-content-manager", content.get(), "settings", s,
                                             nullptr));
        // The offscreen window realizes the view at kLayoutWidth so the page gets its desktop
        // layout rather than a zero-width one.
        window_ = gtk_offscreen_window_new();
        gtk_widget_set_size_request(GTK_WIDGET(view_), kLayoutWidth, kLayoutHeight);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show_all(window_);

        // These four handlers get a raw this; tear_down disconnects them by that pointer before
        // the session can go.
        g_signal_connect(view_, "decide-policy", G_CALLBACK(&PrintSession::decide_policy), this);
        g_signal_connect(view_, "load-failed", G_CALLBACK(&PrintSession::load_failed), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(&PrintSession::load_changed), this);
        g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&PrintSession::web_process_ended),
                         this);
        // Nothing may ask the user anything.
        g_signal_connect(view_, "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog*) {
                             return TRUE;
                         }), nullptr);
        g_signal_connect(view_, "permission-request",
                         G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request) {
                             webkit_permission_request_deny(request);
                             return TRUE;
                         }), nullptr);
        g_signal_connect(view_, "run-file-chooser",
                         G_CALLBACK(+[](WebKitWebView*, WebKitFileChooserRequest* request) {
                             webkit_file_chooser_request_cancel(request);
                             return TRUE;
                         }), nullptr);
        // Returning TRUE swallows a page's own print request; only print() starts one.
        g_signal_connect(view_, "print", G_CALLBACK(+[](WebKitWebView*, WebKitPrintOperation*) {
                             return TRUE;
                         }), nullptr);

        // As bytes of type text/html: never sniffed.
        GBytesPtr bytes(g_bytes_new(page_.data(), page_.size()));
        // The bytes have been copied into GBytes; swapping with an empty string frees the page's
        // memory now rather than at teardown.
        std::string().swap(page_);
        webkit_web_view_load_bytes(view_, bytes.get(), "text/html", "UTF-8", base_uri_.c_str());
    }

    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, PrintSession* self) {
        // FALSE leaves responses to WebKit's default handling.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            return FALSE;
        }
        // The page itself only; no other document, frame or window.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            // Only a navigation to the page's own base URI proceeds; any other navigation and
            // every new-window request is ignored.
            if (uri != nullptr && self->base_uri_ == uri) {
                webkit_policy_decision_use(decision);
                return TRUE;
            }
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static gboolean load_failed(WebKitWebView*, WebKitLoadEvent, char*, GError* error,
                                PrintSession* self) {
        if (!self->load_error_) {
            // Only the first error is kept; load_changed reports it when the load ends.
            self->load_error_ = error != nullptr ? error->message : "?";
        }
        return TRUE;  // no error page either
    }

    // A failed load still reports its end: nothing is printed then.
    static void load_changed(WebKitWebView*, WebKitLoadEvent event, PrintSession* self) {
        // operation_ is set once printing starts, so a further finished event never prints twice.
        if (event != WEBKIT_LOAD_FINISHED || self->done_ || self->operation_) {
            return;
        }
        if (self->load_error_) {
            self->finish(failure(kLoadFailed, *self->load_error_));
            return;
        }
        self->print();
    }

    static void web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason, PrintSession* self) {
        // Ending the web process during stop or teardown does not reach here, because tear_down
        // disconnects this handler first.
        self->finish(failure(kPrintFailed, "网页进程意外结束"));
    }

    void print() {
        GError* error = nullptr;
        // g_filename_to_uri needs an absolute path; a relative pdf_path fails here with GLib's
        // message.
        GCharPtr output_uri(g_filename_to_uri(job_.pdf_path.c_str(), nullptr, &error));
        const GErrorPtr owned_error(error);
        if (!output_uri) {
            finish(failure(kPrintFailed, error != nullptr ? error->message : job_.pdf_path));
            return;
        }
        const std::unique_ptr<GtkPaperSize, PaperSizeFree> a4(gtk_paper_size_new(GTK_PAPER_NAME_A4));

        GObjectPtr<GtkPrintSettings> settings(gtk_print_settings_new());
        // The printer's name is translated: under another language the English
        // one is not found.
        gtk_print_settings_set_printer(settings.get(), g_dgettext("gtk30", "Print to File"));
        gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
        gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_URI, output_uri.get());
        gtk_print_settings_set_paper_size(settings.get(), a4.get());
        gtk_print_settings_set_orientation(settings.get(), GTK_PAGE_ORIENTATION_PORTRAIT);
        gtk_print_settings_set_n_copies(settings.get(), 1);

        GObjectPtr<GtkPageSetup> page(gtk_page_setup_new());
        gtk_page_setup_set_paper_size(page.get(), a4.get());
        gtk_page_setup_set_orientation(page.get(), GTK_PAGE_ORIENTATION_PORTRAIT);
        gtk_page_setup_set_top_margin(page.get(), kMarginMm, GTK_UNIT_MM);
        gtk_page_setup_set_bottom_margin(page.get(), kMarginMm, GTK_UNIT_MM);
        gtk_page_setup_set_left_margin(page.get(), kMarginMm, GTK_UNIT_MM);
        gtk_page_setup_set_right_margin(page.get(), kMarginMm, GTK_UNIT_MM);

        operation_.reset(webkit_print_operation_new(view_));
        webkit_print_operation_set_print_settings(operation_.get(), settings.get());
        webkit_print_operation_set_page_setup(operation_.get(), page.get());
        g_signal_connect(operation_.get(), "failed", G_CALLBACK(&PrintSession::print_failed), this);
        g_signal_connect(operation_.get(), "finished", G_CALLBACK(&PrintSession::print_finished), this);
        // Runs without a dialog using the settings above; the outcome arrives through the failed
        // and finished signals.
        webkit_print_operation_print(operation_.get());
    }

    static void print_failed(WebKitPrintOperation*, GError* error, PrintSession* self) {
        // Keeps the first failure; print_finished decides the outcome when the operation ends.
        if (!self->print_error_) {
            self->print_error_ = error != nullptr ? error->message : "?";
        }
    }

    // Success is "finished" without "failed" before it, and a file written.
    static void print_finished(WebKitPrintOperation*, PrintSession* self) {
        if (self->print_error_) {
            self->finish(failure(kPrintFailed, *self->print_error_));
            return;
        }
        std::error_code error;
        const auto size = fs::file_size(path_from_utf8(self->job_.pdf_path), error);
        // An empty file counts as nothing written, so it fails and finish removes it.
        if (error || size == 0) {
            self->finish(failure(kPrintFailed, "没有写出文件"));
            return;
        }
        self->finish({});
    }

    // Settles the call now; the view goes once the signal that got here has
    // returned.
    void finish(Outcome outcome) {
        // Only the first finish acts; later signals from the same view are dropped.
        if (done_) {
            return;
        }
        done_ = true;
        if (!outcome) {
            // On any failure the partial or empty PDF is removed so the caller never finds a stale
            // file.
            remove_quietly(job_.pdf_path);
        }
        call_->settle(std::move(outcome));
        // Teardown is deferred because finish runs inside a view or print signal, and destroying
        // the view there would free the emitter mid-emission; the captured shared_ptr keeps the
        // session alive until then.
        post_to_main_loop([self = shared_from_this()] {
            self->tear_down();
            self->call_->session.reset();
        });
    }

    void tear_down() {
        if (operation_) {
            // Disconnecting first means neither terminating the web process nor destroying the
            // window can call back into this session.
            g_signal_handlers_disconnect_by_data(operation_.get(), this);
        }
        if (view_ != nullptr) {
            g_signal_handlers_disconnect_by_data(view_, this);
            // The print is over (or given up): a web process still busy with
            // a large page would otherwise linger until WebKit's own watchdog.
            webkit_web_view_terminate_web_process(view_);
        }
        if (window_ != nullptr) {
            gtk_widget_destroy(window_);  // and the view inside
        }
        window_ = nullptr;
        view_ = nullptr;
        operation_.reset();
        context_.reset();
        // Released after the view and window, so the context outlives the view that used it.
        store_.reset();
    }

    std::shared_ptr<PrintCall> call_;
    PdfPrintJob job_;
    std::string page_;
    std::string base_uri_;

    GObjectPtr<WebKitUserContentFilterStore> store_;
    GObjectPtr<WebKitWebContext> context_;
    // Destroying the window destroys view_ with it, so view_ is never unreferenced on its own.
    GtkWidget* window_ = nullptr;  // owns view_
    WebKitWebView* view_ = nullptr;
    GObjectPtr<WebKitPrintOperation> operation_;

    // First load error, reported only when the load ends.
    std::optional<std::string> load_error_;
    std::optional<std::string> print_error_;
    bool done_ = false;
};

// Reads the whole file as raw bytes; a file that cannot be opened yields the load-failed label
// followed by the path.
std::expected<std::string, std::string> read_page(const std::string& path) {
    std::ifstream in(path_from_utf8(path), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.is_open() || in.bad()) {
        return std::unexpected(std::string(kLoadFailed) + path);
    }
    return bytes;
}

// For a program without a main loop: GTK on a thread of its own, started at
// the first print.
class CommandLinePdfPrinter final : public CommandLineToolkitUser {
public:
    // The toolkit thread is shared: command_line_toolkit hands the same one out to other users.
    explicit CommandLinePdfPrinter(std::shared_ptr<gtk::ToolkitThread> toolkit) : toolkit_(std::move(toolkit)) {}

    Outcome print(const PdfPrintJob& job, std::stop_token stop) override {
        // When the toolkit thread reports it has not started, no print is attempted and the call
        // fails with the display message.
        if (!toolkit_->started()) {
            return std::unexpected(std::string(kPdfNeedsDisplay));
        }
        return printer_.print(job, stop);
    }

    std::shared_ptr<gtk::ToolkitThread> toolkit() const override { return toolkit_; }

private:
    std::shared_ptr<gtk::ToolkitThread> toolkit_;
    GtkPdfPrinter printer_;
};

}  // namespace

// Calls still waiting, shared with every print so the destructor can reach them; weak so finished
// calls are not kept alive.
struct GtkPdfPrinter::Waiting {
    std::mutex mutex;
    std::vector<std::weak_ptr<PrintCall>> calls;
};

GtkPdfPrinter::GtkPdfPrinter(Fonts fonts) : waiting_(std::make_shared<Waiting>()), fonts_(fonts) {}

// Settles every call still waiting as stopped, so no thread stays blocked on a printer that is
// gone; sessions on the toolkit thread may still run and their later outcome is ignored.
GtkPdfPrinter::~GtkPdfPrinter() {
    const std::lock_guard lock(waiting_->mutex);
    for (const auto& weak : waiting_->calls) {
        if (auto call = weak.lock()) {
            call->settle(std::unexpected(std::string(kStoppedMessage)));
        }
    }
}

std::expected<void, std::string> GtkPdfPrinter::print(const PdfPrintJob& job, std::stop_token stop) {
    // A stop already requested returns before anything is read or posted.
    if (stop.stop_requested()) {
        return std::unexpected(std::string(kStoppedMessage));
    }
    // The toolkit's own thread would wait for itself.
    if (g_main_context_is_owner(g_main_context_default())) {
        return failure(kPrintFailed, "不能在界面线程上等待打印");
    }
    auto page = read_page(job.html_path);
    if (!page) {
        return std::unexpected(std::move(page.error()));
    }
    auto call = std::make_shared<PrintCall>();
    // Held here, not through this printer, which may go while the call waits.
    const std::shared_ptr<Waiting> waiting = waiting_;
    {
        const std::lock_guard lock(waiting->mutex);
        // Expired entries are pruned on each print, so the list only grows with calls that
        // overlap.
        std::erase_if(waiting->calls, [](const auto& weak) { return weak.expired(); });
        waiting->calls.push_back(call);
    }
    // The job is copied into the task, so the session never refers to the caller's job.
    post_to_main_loop([call, job, page = std::move(*page)]() mutable {
        if (call->stop_requested) {
            call->settle(std::unexpected(std::string(kStoppedMessage)));
            return;
        }
        call->session = std::make_shared<PrintSession>(call, std::move(job), std::move(page));
        call->session->start();
    });
    // A stop requested before this line runs the callback at once; either way the stop itself is
    // carried out on the toolkit thread.
    const std::stop_callback on_stop(stop, [call] {
        post_to_main_loop([call] {
            call->stop_requested = true;
            if (auto session = call->session) {
                session->stop();
            }
        });
    });
    auto printed = call->wait();
    // Subsetting runs only after a successful print and only when the printer was made with
    // Fonts::subset.
    if (printed && fonts_ == Fonts::subset) {
        // Whatever it answers, the file is either smaller or as it was.
        (void)subset_embedded_fonts(job.pdf_path, stop);
        // A stop during or after subsetting still removes the printed file and answers stopped.
        if (stop.stop_requested()) {
            remove_quietly(job.pdf_path);
            return std::unexpected(std::string(kStoppedMessage));
        }
    }
    return printed;
}

std::unique_ptr<PdfPrinter> make_window_pdf_printer() {
    // Default-constructed, so it uses GtkPdfPrinter's default Fonts setting.
    return std::make_unique<GtkPdfPrinter>();
}

std::unique_ptr<PdfPrinter> make_command_line_pdf_printer() {
    return std::make_unique<CommandLinePdfPrinter>(std::make_shared<gtk::ToolkitThread>());
}

std::shared_ptr<gtk::ToolkitThread> command_line_toolkit(const PdfPrinter& printer) {
    // Null for any printer that is not a command-line one, e.g. the window printer.
    const auto* user = dynamic_cast<const CommandLineToolkitUser*>(&printer);
    return user != nullptr ? user->toolkit() : nullptr;
}

}  // namespace corvessa
