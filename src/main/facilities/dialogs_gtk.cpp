/*
 * Implements NativeDialogs with GTK 3: it builds a file chooser or a message dialog, shows it
 * without blocking, and answers from the dialog's "response" signal. Each shown dialog owns a heap
 * PendingDialog attached to that signal connection, and free_pending deletes it when the
 * connection goes away with the destroyed dialog. The response handlers answer at most once and
 * then destroy the dialog. Default titles and button labels come from GTK's own translations, so
 * they match its stock dialogs.
 */
#include "main/facilities/dialogs_gtk.hpp"

#include <filesystem>
#include <utility>

#include "main/toolkit/gobject_ptr.hpp"

namespace corvessa {

namespace {

// GTK's own translations for its stock labels.
const char* gtk_text(const char* msgid) {
    return g_dgettext("gtk30", msgid);
}

// "*.[dD][oO][cC][xX]": GTK 3 patterns are case-sensitive, file names are not
// always lower case (Report.DOCX).
std::string any_case_pattern(const std::string& extension) {
    // For example, "md" becomes "*.[mM][dD]" and "tar.gz" becomes "*.[tT][aA][rR].[gG][zZ]". A
    // character with no case, such as a digit or '.', is copied as it is.
    std::string pattern = "*.";
    for (char c : extension) {
        const char lower = g_ascii_tolower(c);
        const char upper = g_ascii_toupper(c);
        if (lower != upper) {
            pattern += '[';
            pattern += lower;
            pattern += upper;
            pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            pattern += '[';
            pattern += c;
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

// The per-dialog state the response handler needs. `multiple` decides whether the handler reads a
// list of file names or a single one.
struct PendingDialog {
    AnswerFn done;
    bool multiple = false;
};

// Runs as the closure's destroy notify, once the "response" connection ends, which happens when
// the dialog is destroyed. It is the only place that frees a PendingDialog.
void free_pending(gpointer data, GClosure*) {
    delete static_cast<PendingDialog*>(data);
}

void file_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<PendingDialog*>(data);
    Json answer = nullptr;
    // Every response other than accept answers null, including cancel and closing the window.
    if (response == GTK_RESPONSE_ACCEPT) {
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        if (pending->multiple) {
            answer = Json::array();
            // The list wrapper frees the names. An accepted dialog with nothing selected answers
            // an empty array.
            GStringListPtr names(gtk_file_chooser_get_filenames(chooser));
            for (GSList* item = names.get(); item != nullptr; item = item->next) {
                answer.push_back(static_cast<const char*>(item->data));
            }
        } else if (GCharPtr name(gtk_file_chooser_get_filename(chooser)); name) {
            answer = name.get();
        }
    }
    if (pending->done) {
        // `done` is moved out and cleared before it is called. Another response arriving before
        // the destroy then finds it empty and cannot answer a second time.
        auto done = std::move(pending->done);
        pending->done = nullptr;
        done(std::move(answer));
    }
    // Destroying the dialog ends the signal connection and so frees `pending`. For that reason
    // `pending` is not touched after this line.
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The message dialog has only an OK button, so every response, including closing it, answers null.
void message_response(GtkDialog* dialog, gint, gpointer data) {
    auto* pending = static_cast<PendingDialog*>(data);
    if (pending->done) {
        auto done = std::move(pending->done);
        pending->done = nullptr;
        done(Json(nullptr));
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

class GtkDialogs final : public NativeDialogs {
public:
    GtkDialogs(std::function<GtkWindow*()> parent, std::string message_title)
        : parent_(std::move(parent)), message_title_(std::move(message_title)) {}

    void open_file(FileDialogOptions options, AnswerFn done) override {
        show_file_dialog(GTK_FILE_CHOOSER_ACTION_OPEN, std::move(options), std::move(done));
    }

    void save_file(FileDialogOptions options, AnswerFn done) override {
        show_file_dialog(GTK_FILE_CHOOSER_ACTION_SAVE, std::move(options), std::move(done));
    }

    void message(MessageOptions options, AnswerFn done) override {
        const GtkMessageType type = options.kind == MessageKind::error     ? GTK_MESSAGE_ERROR
                                    : options.kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                                                                           : GTK_MESSAGE_INFO;
        // The message goes in as a "%s" argument, so a '%' in the page's text is shown literally
        // and is not read as a format directive.
        GtkWidget* dialog = gtk_message_dialog_new(
            parent_(),
            static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
            GTK_BUTTONS_OK, "%s", options.message.c_str());
        // The page's own title wins. Otherwise every message box uses the application title given
        // at construction.
        gtk_window_set_title(GTK_WINDOW(dialog),
                             options.title ? options.title->c_str() : message_title_.c_str());
        g_signal_connect_data(dialog, "response", G_CALLBACK(message_response),
                              new PendingDialog{.done = std::move(done), .multiple = false},
                              free_pending, GConnectFlags{});
        gtk_widget_show(dialog);
    }

private:
    // Shared by open and save. The action alone decides the default title, the accept label,
    // overwrite confirmation and whether several files may be selected.
    void show_file_dialog(GtkFileChooserAction action, FileDialogOptions options, AnswerFn done) {
        const bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
        const char* title =
            options.title ? options.title->c_str() : gtk_text(save ? "Save File" : "Open File");
        GtkWidget* dialog = gtk_file_chooser_dialog_new(
            title, parent_(), action, gtk_text("_Cancel"), GTK_RESPONSE_CANCEL,
            gtk_text(save ? "_Save" : "_Open"), GTK_RESPONSE_ACCEPT, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
        gtk_file_chooser_set_select_multiple(chooser, options.multiple && !save);
        // Local files only, so gtk_file_chooser_get_filename in the response handler yields a
        // path.
        gtk_file_chooser_set_local_only(chooser, TRUE);
        for (const auto& filter : options.filters) {
            GtkFileFilter* gtk_filter = gtk_file_filter_new();  // floating; the chooser sinks it
            gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
            for (const auto& extension : filter.extensions) {
                gtk_file_filter_add_pattern(gtk_filter, any_case_pattern(extension).c_str());
            }
            gtk_file_chooser_add_filter(chooser, gtk_filter);
        }
        if (save) {
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        }
        // Trace: for "/home/u" that exists as a folder, that folder opens. When saving
        // "/home/u/out.docx", the folder "/home/u" opens if it exists and "out.docx" fills the
        // name box. When opening a file path, set_filename selects that file. Errors from the file
        // system checks count as "not a folder".
        if (options.default_path && !options.default_path->empty()) {
            namespace fs = std::filesystem;
            const fs::path proposed(*options.default_path);
            std::error_code ec;
            if (fs::is_directory(proposed, ec)) {
                gtk_file_chooser_set_current_folder(chooser, proposed.c_str());
            } else if (save) {
                // Folder and name apart: the name need not exist yet.
                if (proposed.has_parent_path() && fs::is_directory(proposed.parent_path(), ec)) {
                    gtk_file_chooser_set_current_folder(chooser, proposed.parent_path().c_str());
                }
                gtk_file_chooser_set_current_name(chooser, proposed.filename().c_str());
            } else {
                gtk_file_chooser_set_filename(chooser, proposed.c_str());
            }
        }
        // The `multiple` stored here matches the chooser setting made above. file_response
        // therefore reads a list exactly when the chooser allowed several files.
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(file_response),
            new PendingDialog{.done = std::move(done), .multiple = options.multiple && !save},
            free_pending, GConnectFlags{});
        gtk_widget_show(dialog);
    }

    // Called each time a dialog is shown, so the parent window is looked up then and not at
    // construction.
    std::function<GtkWindow*()> parent_;
    std::string message_title_;
};

}  // namespace

// The factory keeps the GTK type private. Callers see only the NativeDialogs interface.
std::unique_ptr<NativeDialogs> make_gtk_dialogs(std::function<GtkWindow*()> parent,
                                                std::string message_title) {
    return std::make_unique<GtkDialogs>(std::move(parent), std::move(message_title));
}

}  // namespace corvessa
