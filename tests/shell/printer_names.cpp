// Prints the names of the printers GTK finds, one a line, under the
// caller's locale: what the PDF printer's lookup by name chooses from.
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>

#include <cstdio>

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    gtk_enumerate_printers(
        [](GtkPrinter* printer, gpointer) -> gboolean {
            std::printf("%s\n", gtk_printer_get_name(printer));
            return FALSE;
        },
        nullptr, nullptr, TRUE);
    return 0;
}
