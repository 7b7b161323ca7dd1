// The main window's GTK side that needs no web view: the toplevel with its
// title, size and icons, page zoom by key and wheel blocked, and the close
// request handed to its owner, with the question asked when a conversion runs.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <utility>

#include "main/window/shell.hpp"

namespace corvessa::gtk {

class MainWindow {
public:
    struct Handlers {
        // The user asked to close; true lets the window go now.
        std::function<bool()> close_requested;
        // The window is gone (destroyed by GTK or by close_now()).
        std::function<void()> destroyed;
    };

    // Creates the window, not yet shown; alive() is false when GTK could not make one.
    MainWindow(const AppConfig& config, Handlers handlers);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    GtkWindow* window() const { return window_ != nullptr ? GTK_WINDOW(window_) : nullptr; }
    bool alive() const { return window_ != nullptr; }

    // Puts the view into the window, shows both and gives the view the focus.
    void show_with(GtkWidget* view);
    // As if the user closed it: asks close_requested first.
    void request_close();
    // Destroys the window without asking.
    void close_now();

    // Asks, in a modal dialog owned by the window, whether to stop the running
    // conversion and close. answer(true): stop and close. Asked once at a time;
    // a second request while it shows is ignored.
    void ask_close_during_conversion(std::function<void(bool stop_and_close)> answer);
    // Takes the question away unanswered (the program is ending anyway).
    void dismiss_question();
    // The question is on screen.
    bool asking() const { return question_ != nullptr; }

    std::string title() const;
    // The inner size of the window's child in logical pixels.
    std::pair<int, int> inner_size() const;

private:
    static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer self);
    static void destroyed(GtkWidget*, gpointer self);
    static gboolean key_press(GtkWidget*, GdkEventKey* event, gpointer);
    static gboolean scroll(GtkWidget*, GdkEventScroll* event, gpointer);
    static void question_answered(GtkDialog* dialog, gint response, gpointer self);

    Handlers handlers_;
    bool page_zoom_;
    GtkWidget* window_ = nullptr;  // owned by GTK's toplevel list until destroyed
    GtkWidget* child_ = nullptr;
    GtkWidget* question_ = nullptr;  // destroyed with the window
    std::function<void(bool)> question_answer_;
};

}  // namespace corvessa::gtk
