// The window backend on Linux: a GTK 3 window (main_window_gtk) holding a
// WebKitGTK 4.1 web view (webview_host_gtk).
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conversion/process/process_posix.hpp"
#include "main/bridge/bridge_scripts.hpp"
#include "main/bridge/serial_executor.hpp"
#include "main/engine_host/builtin_engine_gtk.hpp"
#include "main/facilities/dialogs_gtk.hpp"
#include "main/printer/pdf_printer.hpp"
#include "main/testing/test_probe_gtk.hpp"
#include "main/toolkit/main_thread_gtk.hpp"
#include "main/window/main_window_gtk.hpp"
#include "main/window/shell.hpp"
#include "main/window/webview_host_gtk.hpp"

namespace corvessa {

namespace {

// How long a closing window waits for the page to take its last answer.
constexpr guint kPageCatchUpLimitMs = 1000;

class GtkShell final : public ShellBackend {
public:
    GtkShell() : executor_(&post_to_main_loop) {
        executor_.on_idle([this] { close_if_requested(); });
    }

    ~GtkShell() override {
        for (guint source : signal_sources_) {
            g_source_remove(source);
        }
        if (close_timer_ != 0) {
            g_source_remove(close_timer_);
        }
        probe_.reset();
        window_.reset();
        web_view_.reset();
    }

    std::expected<void, std::string> init() override {
        // The converters' keeper is forked while the program is small and has
        // no toolkit threads yet.
        posix::start_keeper();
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
        engine_ = gtk::make_builtin_engine(gtk::engine_page_folder());
        return {};
    }

    std::unique_ptr<NativeDialogs> make_dialogs() override {
        return make_gtk_dialogs([this] { return window_ ? window_->window() : nullptr; },
                                std::string(kAppIdentity.product_name));
    }

    Executor& executor() override { return executor_; }

    PdfPrinter* pdf_printer() override { return printer_.get(); }
    BuiltinEngine* builtin_engine() override { return engine_.get(); }

    std::string window_title() const override { return window_ ? window_->title() : ""; }

    std::pair<int, int> window_inner_size() const override {
        return window_ ? window_->inner_size() : std::pair{0, 0};
    }

    std::expected<void, std::string> build(const AppConfig& config, Bridge& bridge) override;

    void run_until_closed() override {
        if (window_ && window_->alive()) {
            gtk_main();
        }
    }

private:
    bool close_requested();
    void stop_and_close();
    void close_if_requested();
    void show_page_failure(PageFailure failure);
    void watch_signals();

    std::unique_ptr<gtk::WebViewHost> web_view_;
    std::unique_ptr<gtk::MainWindow> window_;
    std::unique_ptr<gtk::TestProbe> probe_;
    std::unique_ptr<NativeDialogs> failure_dialogs_;
    ConversionControl* conversions_ = nullptr;
    std::vector<guint> signal_sources_;
    guint close_timer_ = 0;
    bool close_requested_ = false;
    // Outlives the executor, whose conversions use it.
    std::unique_ptr<BuiltinEngine> engine_;
    SerialExecutor executor_;
    // Destroyed before the executor: a print still waiting for the ended main
    // loop is answered, so that the executor's worker can stop.
    std::unique_ptr<PdfPrinter> printer_ = make_window_pdf_printer();
};

std::expected<void, std::string> GtkShell::build(const AppConfig& config, Bridge& bridge) {
    conversions_ = &config.conversions;
    auto host = gtk::WebViewHost::create(
        config, bridge,
        {.page_failed = [this](PageFailure failure) { show_page_failure(failure); },
         .window = [this] { return window_ ? window_->window() : nullptr; }});
    if (!host) {
        return std::unexpected(host.error());
    }
    web_view_ = std::move(*host);
    probe_ = gtk::attach_test_probe(*web_view_);
    // The page hears when a conversion starts and stops waiting for the engine.
    config.conversions.set_engine_listener([view = web_view_.get()](bool preparing) {
        post_to_main_loop([view, preparing] { view->push_event(kEnginePreparingEvent, preparing ? "true" : "false"); });
    });

    window_ = std::make_unique<gtk::MainWindow>(
        config, gtk::MainWindow::Handlers{.close_requested = [this] { return close_requested(); },
                                          .destroyed = [] { gtk_main_quit(); }});
    if (!window_->alive()) {
        return std::unexpected(std::string("cannot create the window"));
    }
    window_->show_with(GTK_WIDGET(web_view_->view()));
    web_view_->load();
    watch_signals();
    return {};
}

bool GtkShell::close_requested() {
    if (close_requested_) {
        return false;  // already closing once the work has answered
    }
    if (conversions_->running()) {
        window_->ask_close_during_conversion([this](bool stop) {
            if (stop) {
                stop_and_close();
            }
        });
        return false;
    }
    if (!executor_.idle()) {
        // Other work (a file read) is short: closed once it has answered.
        close_requested_ = true;
        return false;
    }
    return true;
}

void GtkShell::stop_and_close() {
    conversions_->stop();
    close_requested_ = true;
    if (executor_.idle()) {
        close_if_requested();  // the conversion had ended meanwhile
    }
}

// SIGTERM, SIGINT and SIGHUP end the program as a close would, without the
// question: the conversion stops and its scratch folder goes with it.
// https://docs.gtk.org/glib/func.unix_signal_add.html
void GtkShell::watch_signals() {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        signal_sources_.push_back(g_unix_signal_add(
            signal,
            [](gpointer self_ptr) -> gboolean {
                auto* self = static_cast<GtkShell*>(self_ptr);
                if (self->window_) {
                    self->window_->dismiss_question();
                }
                self->stop_and_close();
                return G_SOURCE_CONTINUE;
            },
            this));
    }
}

void GtkShell::close_if_requested() {
    // The user asked to close and the conversion the question was about has
    // ended: there is nothing left to ask, so the window goes as asked.
    if (window_ && window_->asking() && !conversions_->running()) {
        window_->dismiss_question();
        close_requested_ = true;
    }
    if (!close_requested_ || !window_ || !window_->alive()) {
        return;
    }
    // Closed once the page has the answer, whether or not it could take it;
    // a page process that hangs does not hold the window.
    web_view_->after_page_caught_up([this] { window_->close_now(); });
    if (close_timer_ == 0) {
        close_timer_ = g_timeout_add(
            kPageCatchUpLimitMs,
            [](gpointer self_ptr) -> gboolean {
                auto* self = static_cast<GtkShell*>(self_ptr);
                self->close_timer_ = 0;
                self->window_->close_now();
                return G_SOURCE_REMOVE;
            },
            this);
    }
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
            if (window_) {
                window_->request_close();
            }
        });
}

}  // namespace

std::unique_ptr<ShellBackend> make_platform_backend() {
    return std::make_unique<GtkShell>();
}

}  // namespace corvessa
