// Test helper for the end-to-end test: a window at the right of the screen
// whose upper half drags a file URI and whose lower half accepts drops.
// Prints "drop-received <uri>", "drag-failed <result>" and "drag-end" lines.
//   shell_drag_source <uri> <x>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The single target type, shared by the drag source and the drop area, so only URI lists are
// offered and accepted; the cast is needed because GtkTargetEntry's target field is a non-const
// gchar pointer.
GtkTargetEntry kUriList{const_cast<gchar*>("text/uri-list"), 0, 0};

// Each event is one line of two words, flushed at once so that a test reading the pipe sees it as
// it happens rather than when the buffer fills.
void say(const char* what, const char* detail) {
    std::printf("%s %s\n", what, detail);
    std::fflush(stdout);
}

// The URI comes from argv[1] as user data; gtk_selection_data_set_uris takes a null-terminated
// array, hence the one-element list ending in nullptr.
void data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uri) {
    const gchar* uris[] = {static_cast<const gchar*>(uri), nullptr};
    gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
}

// The result is printed as its integer value; returning TRUE marks the failure as handled.
gboolean drag_failed(GtkWidget*, GdkDragContext*, GtkDragResult result, gpointer) {
    char number[16];
    std::snprintf(number, sizeof number, "%d", static_cast<int>(result));
    say("drag-failed", number);
    return TRUE;  // no snap-back animation
}

void drag_end(GtkWidget*, GdkDragContext*, gpointer) {
    say("drag-end", "-");
}

// Prints the first URI only, or "(none)" when the data holds none; the drop is then finished as a
// success without deleting the source data.
void data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                   guint time, gpointer) {
    gchar** uris = gtk_selection_data_get_uris(data);
    say("drop-received", uris != nullptr && uris[0] != nullptr ? uris[0] : "(none)");
    g_strfreev(uris);
    gtk_drag_finish(context, TRUE, FALSE, time);
}

// The event box gives the label a window of its own to receive the pointer events that drag and
// drop need; 300 by 150 makes the two areas halves of one column.
GtkWidget* area(const char* text) {
    GtkWidget* box = gtk_event_box_new();
    gtk_widget_set_size_request(box, 300, 150);
    gtk_container_add(GTK_CONTAINER(box), gtk_label_new(text));
    return box;
}

}  // namespace

int main(int argc, char** argv) {
    // The count is checked before GTK starts, and both a wrong count and a missing display exit
    // with status 2.
    if (argc != 3 || !gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "usage: shell_drag_source <uri> <x> (with a display)\n");
        return 2;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag-source");
    // The window goes to the given x at the top of the screen; atoi turns a non-number into 0.
    gtk_window_move(GTK_WINDOW(window), std::atoi(argv[2]), 0);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* source = area("drag me");
    GtkWidget* target = area("drop here");
    gtk_drag_source_set(source, GDK_BUTTON1_MASK, &kUriList, 1, GDK_ACTION_COPY);
    g_signal_connect(source, "drag-data-get", G_CALLBACK(data_get), argv[1]);
    g_signal_connect(source, "drag-failed", G_CALLBACK(drag_failed), nullptr);
    g_signal_connect(source, "drag-end", G_CALLBACK(drag_end), nullptr);
    // GTK_DEST_DEFAULT_ALL requests the data on drop by itself, which is what makes data_received
    // run.
    gtk_drag_dest_set(target, GTK_DEST_DEFAULT_ALL, &kUriList, 1, GDK_ACTION_COPY);
    g_signal_connect(target, "drag-data-received", G_CALLBACK(data_received), nullptr);
    gtk_box_pack_start(GTK_BOX(column), source, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), target, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), column);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    // Printed after the window is shown, so the test can wait for it before starting a drag.
    say("ready", "-");
    gtk_main();
    return 0;
}
