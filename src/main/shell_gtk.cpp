// The window backend on Linux: a GTK 3 window (main_window_gtk) holding a
// WebKitGTK 4.1 web view (webview_host_gtk).
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <utility>

#include "dialogs_gtk.hpp"
#include "main_window_gtk.hpp"
#include "serial_executor.hpp"
#include "shell.hpp"
#include "test_probe_gtk.hpp"
#include "webview_host_gtk.hpp"

namespace corvessa {

namespace {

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
    GtkShell() : executor_(&post_to_main_loop) {
        executor_.on_idle([this] { close_if_requested(); });
    }

    ~GtkShell() override {
        probe_.reset();
        window_.reset();
        web_view_.reset();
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
        return make_gtk_dialogs([this] { return window_ ? window_->window() : nullptr; },
                                std::string(kAppIdentity.product_name));
    }

    Executor& executor() override { return executor_; }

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
    void close_if_requested();
    void show_page_failure(PageFailure failure);

    std::unique_ptr<gtk::WebViewHost> web_view_;
    std::unique_ptr<gtk::MainWindow> window_;
    std::unique_ptr<gtk::TestProbe> probe_;
    std::unique_ptr<NativeDialogs> failure_dialogs_;
    bool close_requested_ = false;
    // Last member: destroyed first, so its worker has stopped before the rest goes.
    SerialExecutor executor_;
};

std::expected<void, std::string> GtkShell::build(const AppConfig& config, Bridge& bridge) {
    auto host = gtk::WebViewHost::create(
        config, bridge,
        {.page_failed = [this](PageFailure failure) { show_page_failure(failure); },
         .window = [this] { return window_ ? window_->window() : nullptr; }});
    if (!host) {
        return std::unexpected(host.error());
    }
    web_view_ = std::move(*host);
    probe_ = gtk::attach_test_probe(*web_view_);

    window_ = std::make_unique<gtk::MainWindow>(
        config, gtk::MainWindow::Handlers{.close_requested = [this] { return close_requested(); },
                                          .destroyed = [] { gtk_main_quit(); }});
    if (!window_->alive()) {
        return std::unexpected(std::string("cannot create the window"));
    }
    window_->show_with(GTK_WIDGET(web_view_->view()));
    web_view_->load();
    return {};
}

bool GtkShell::close_requested() {
    if (!executor_.idle()) {
        // Closed once the running conversion has answered the page.
        close_requested_ = true;
        return false;
    }
    return true;
}

void GtkShell::close_if_requested() {
    if (!close_requested_ || !window_ || !window_->alive()) {
        return;
    }
    // Closed once the page has the answer, whether or not it could take it.
    web_view_->after_page_caught_up([this] { window_->close_now(); });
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
