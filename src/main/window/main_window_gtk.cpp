/*
 * Builds the program's GTK top-level window: title, default size, resizability and icons from the
 * configuration, with ctrl+wheel and the ctrl zoom keys swallowed when page zoom is off.
 * show_with() puts the view in and shows it. A close goes through delete_event, which asks
 * close_requested. The "destroy" signal clears every pointer and then calls the destroyed handler.
 * During a conversion, ask_close_during_conversion() shows one modal question at a time.
 * question_answered() or dismiss_question() clear it and disconnect before destroying the dialog,
 * so the answer runs at most once.
 */
#include "main/window/main_window_gtk.hpp"

#include <span>
#include <vector>

#include "main/facilities/close_question.hpp"
#include "main/toolkit/gobject_ptr.hpp"

namespace corvessa::gtk {

namespace {

// The image of a PNG file held in memory; null when it cannot be read.
GObjectPtr<GdkPixbuf> decode_png(std::span<const unsigned char> png) {
    // An empty span makes no loader at all.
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
    // The loader owns its pixbuf, so it takes its own reference before the loader is released.
    GdkPixbuf* image = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    return GObjectPtr<GdkPixbuf>(image != nullptr ? GDK_PIXBUF(g_object_ref(image)) : nullptr);
}

// Every size of the icon, so that docks and task switchers pick a sharp one.
// https://docs.gtk.org/gtk3/method.Window.set_icon_list.html
void set_window_icons(GtkWindow* window, const AppConfig& config) {
    std::vector<GObjectPtr<GdkPixbuf>> images;
    // 1024 bytes is 16×16 RGBA at 8 bits, 64 bytes a row; any other size is skipped.
    if (config.window_icon.size() == 16 * 16 * 4) {
        // Points into the executable's own bytes, which outlive the window.
        images.emplace_back(gdk_pixbuf_new_from_data(config.window_icon.data(),
                                                     GDK_COLORSPACE_RGB, TRUE, 8, 16, 16, 16 * 4,
                                                     nullptr, nullptr));
    }
    // Images that fail to decode are left out, not reported.
    for (auto png : config.larger_window_icons) {
        if (auto image = decode_png(png)) {
            images.push_back(std::move(image));
        }
    }
    GList* list = nullptr;
    // Prepending from the back keeps the list in the vector's order, 16 px first. images keeps
    // each pixbuf alive past g_list_free, which frees only the nodes.
    for (auto it = images.rbegin(); it != images.rend(); ++it) {
        list = g_list_prepend(list, it->get());
    }
    gtk_window_set_icon_list(window, list);  // takes its own references
    g_list_free(list);
}

// Positive ids, apart from GTK's negative built-in responses.
constexpr gint kStopAndCloseResponse = 1;
constexpr gint kKeepConvertingResponse = 2;

}  // namespace

MainWindow::MainWindow(const AppConfig& config, Handlers handlers)
    : handlers_(std::move(handlers)), page_zoom_(config.window.page_zoom) {
    // On failure window_ stays null and every method below does nothing.
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window_ == nullptr) {
        return;
    }
    const std::string title(config.window.title);
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    // Logical pixels; GDK applies the monitor's scale. No position: the system places it.
    gtk_window_set_default_size(GTK_WINDOW(window_), config.window.inner_width,
                                config.window.inner_height);
    gtk_window_set_resizable(GTK_WINDOW(window_), config.window.resizable);
    set_window_icons(GTK_WINDOW(window_), config);
    // Data is this, so the destructor can disconnect them by data.
    g_signal_connect(window_, "delete-event", G_CALLBACK(&MainWindow::delete_event), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&MainWindow::destroyed), this);
    if (!page_zoom_) {
        // key_press reads only the event, so it gets no object.
        g_signal_connect(window_, "key-press-event", G_CALLBACK(&MainWindow::key_press), nullptr);
    }
}

MainWindow::~MainWindow() {
    if (window_ != nullptr) {
        // Disconnected first, so gtk_widget_destroy's "destroy" does not reach destroyed() and the
        // handlers from a dying object.
        g_signal_handlers_disconnect_by_data(window_, this);
        if (question_ != nullptr) {
            g_signal_handlers_disconnect_by_data(question_, this);
        }
        gtk_widget_destroy(window_);
    }
}

void MainWindow::show_with(GtkWidget* view) {
    if (window_ == nullptr) {
        return;
    }
    // Kept for inner_size().
    child_ = view;
    if (!page_zoom_) {
        g_signal_connect(view, "scroll-event", G_CALLBACK(&MainWindow::scroll), nullptr);
    }
    gtk_container_add(GTK_CONTAINER(window_), view);
    gtk_widget_show_all(window_);
    // Focus on the view so that keys reach the page at once.
    gtk_widget_grab_focus(view);
}

// Goes through delete-event, so close_requested can refuse; close_now() bypasses it.
void MainWindow::request_close() {
    if (window_ != nullptr) {
        gtk_window_close(GTK_WINDOW(window_));
    }
}

void MainWindow::close_now() {
    if (window_ != nullptr) {
        gtk_widget_destroy(window_);  // "destroy" clears window_
    }
}

void MainWindow::ask_close_during_conversion(std::function<void(bool)> answer) {
    // While a question is up, a second call is ignored and its answer never runs.
    if (window_ == nullptr || question_ != nullptr) {
        return;
    }
    question_answer_ = std::move(answer);
    const std::string text(kCloseQuestion);
    question_ = gtk_message_dialog_new(
        GTK_WINDOW(window_),
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(question_), gtk_window_get_title(GTK_WINDOW(window_)));
    const std::string keep(kKeepConverting);
    const std::string stop(kStopAndClose);
    gtk_dialog_add_button(GTK_DIALOG(question_), keep.c_str(), kKeepConvertingResponse);
    gtk_dialog_add_button(GTK_DIALOG(question_), stop.c_str(), kStopAndCloseResponse);
    // Enter and Escape keep the work going; stopping takes a deliberate choice.
    gtk_dialog_set_default_response(GTK_DIALOG(question_), kKeepConvertingResponse);
    // A question, not a window of its own: room around its text and buttons,
    // a fixed size, and only moving and closing offered by the frame.
    gtk_window_set_resizable(GTK_WINDOW(question_), FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(question_), TRUE);
    gtk_container_set_border_width(GTK_CONTAINER(question_), 12);
    gtk_box_set_spacing(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(question_))), 12);
    // The button's parent is the dialog's action box, spaced apart from the text.
    if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(question_), kKeepConvertingResponse)) {
        GtkWidget* actions = gtk_widget_get_parent(button);
        gtk_box_set_spacing(GTK_BOX(actions), 8);
        gtk_widget_set_margin_top(actions, 8);
    }
    // The frame's GdkWindow exists only once realized; the unary + turns the captureless lambda
    // into a plain function pointer.
    g_signal_connect(question_, "realize", G_CALLBACK(+[](GtkWidget* dialog, gpointer) {
                         GdkWindow* frame = gtk_widget_get_window(dialog);
                         gdk_window_set_functions(frame, static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_CLOSE));
                         gdk_window_set_decorations(frame, static_cast<GdkWMDecoration>(GDK_DECOR_BORDER |
                                                                                        GDK_DECOR_TITLE));
                     }),
                     nullptr);
    g_signal_connect(question_, "response", G_CALLBACK(&MainWindow::question_answered), this);
    gtk_widget_show(question_);
}

void MainWindow::dismiss_question() {
    if (question_ == nullptr) {
        return;
    }
    // The answer is dropped unrun, and no signal of the dialog reaches this object during its
    // destruction.
    GtkWidget* dialog = std::exchange(question_, nullptr);
    question_answer_ = nullptr;
    g_signal_handlers_disconnect_by_data(dialog, this);
    gtk_widget_destroy(dialog);
}

void MainWindow::question_answered(GtkDialog* dialog, gint response, gpointer self_ptr) {
    auto* self = static_cast<MainWindow*>(self_ptr);
    // Taken out before it runs, so it runs once and may itself ask again or close the window.
    auto answer = std::exchange(self->question_answer_, nullptr);
    self->question_ = nullptr;
    g_signal_handlers_disconnect_by_data(dialog, self);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    // Closing the dialog by its own close button or Escape keeps converting.
    if (answer) {
        // kStopAndCloseResponse gives true. kKeepConvertingResponse, or GTK's delete response from
        // Escape or the frame's button, gives false.
        answer(response == kStopAndCloseResponse);
    }
}

std::string MainWindow::title() const {
    const char* title = window_ ? gtk_window_get_title(GTK_WINDOW(window_)) : nullptr;
    return title ? title : "";
}

std::pair<int, int> MainWindow::inner_size() const {
    // {0, 0} before show_with() or after the window is destroyed.
    if (window_ == nullptr || child_ == nullptr) {
        return {0, 0};
    }
    // Allocation is in logical pixels; GDK scales them for the monitor.
    return {gtk_widget_get_allocated_width(child_), gtk_widget_get_allocated_height(child_)};
}

gboolean MainWindow::delete_event(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    auto* self = static_cast<MainWindow*>(self_ptr);
    // No handler lets the close go ahead; TRUE stops the default handler, so the window stays.
    const bool let_go = !self->handlers_.close_requested || self->handlers_.close_requested();
    return let_go ? FALSE : TRUE;
}

void MainWindow::destroyed(GtkWidget*, gpointer self_ptr) {
    auto* self = static_cast<MainWindow*>(self_ptr);
    self->window_ = nullptr;
    self->child_ = nullptr;
    // GTK_DIALOG_DESTROY_WITH_PARENT takes the dialog along.
    self->question_ = nullptr;  // destroyed with its parent
    self->question_answer_ = nullptr;
    // Runs after the members are cleared, so the handler sees the window as gone.
    if (self->handlers_.destroyed) {
        self->handlers_.destroyed();
    }
}

gboolean MainWindow::scroll(GtkWidget*, GdkEventScroll* event, gpointer) {
    // ctrl+wheel would zoom the page.
    return (event->state & GDK_CONTROL_MASK) != 0 ? TRUE : FALSE;
}

gboolean MainWindow::key_press(GtkWidget*, GdkEventKey* event, gpointer) {
    if ((event->state & GDK_CONTROL_MASK) == 0) {
        return FALSE;
    }
    // Both keys of each pair are listed, shifted or not, plus the keypad's.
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

}  // namespace corvessa::gtk
