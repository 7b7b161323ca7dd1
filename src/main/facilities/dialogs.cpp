/*
 * Turns the page's JSON arguments into typed dialog options and passes dialog calls on to the
 * platform's NativeDialogs. Each parser checks the fields one at a time and returns the first
 * problem as error text, so nothing partly parsed reaches a dialog. DialogFacility::call chooses
 * by op, answers parse errors itself, and for open and save may wrap the answer callback so that
 * file_chosen_ runs before the page gets a chosen file. A save never allows multiple selection.
 */
#include "main/facilities/dialogs.hpp"

namespace corvessa {

namespace {

// An absent or null field succeeds with an empty optional, and any other non-string value fails
// with an error that names the field. This lets callers treat null the same as leaving the field
// out.
std::expected<std::optional<std::string>, std::string> optional_string(const RequestJson& args,
                                                                       const char* name) {
    auto it = args.find(name);
    if (it == args.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_string()) {
        return std::unexpected("invalid args: `" + std::string(name) + "` must be a string");
    }
    return it->get<std::string>();
}

}  // namespace

std::expected<FileDialogOptions, std::string> parse_file_dialog_options(const RequestJson& args) {
    if (!args.is_object()) {
        return std::unexpected(std::string("invalid args: expected an object"));
    }
    FileDialogOptions options;
    auto title = optional_string(args, "title");
    if (!title) {
        return std::unexpected(title.error());
    }
    options.title = std::move(*title);
    auto default_path = optional_string(args, "defaultPath");
    if (!default_path) {
        return std::unexpected(default_path.error());
    }
    options.default_path = std::move(*default_path);
    // A null `multiple` counts as absent and keeps the default false. Any other value that is not
    // a boolean is rejected rather than coerced.
    if (auto it = args.find("multiple"); it != args.end() && !it->is_null()) {
        if (!it->is_boolean()) {
            return std::unexpected(std::string("invalid args: `multiple` must be a boolean"));
        }
        options.multiple = it->get<bool>();
    }
    if (auto it = args.find("filters"); it != args.end() && !it->is_null()) {
        if (!it->is_array()) {
            return std::unexpected(std::string("invalid args: `filters` must be an array"));
        }
        for (const auto& item : *it) {
            // For an item that is not an object, item.end() serves as the not-found mark, so the
            // single check below rejects it without looking anything up in it.
            auto name = item.is_object() ? item.find("name") : item.end();
            auto extensions = item.is_object() ? item.find("extensions") : item.end();
            if (!item.is_object() || name == item.end() || !name->is_string() ||
                extensions == item.end() || !extensions->is_array()) {
                return std::unexpected(
                    std::string("invalid args: each filter needs a `name` and `extensions`"));
            }
            FileFilter filter{.name = name->get<std::string>(), .extensions = {}};
            // An empty `extensions` array is accepted and gives a filter with no extensions. Each
            // platform decides what such a filter matches.
            for (const auto& ext : *extensions) {
                if (!ext.is_string()) {
                    return std::unexpected(
                        std::string("invalid args: filter extensions must be strings"));
                }
                filter.extensions.push_back(ext.get<std::string>());
            }
            options.filters.push_back(std::move(filter));
        }
    }
    return options;
}

std::expected<MessageOptions, std::string> parse_message_options(const RequestJson& args) {
    if (!args.is_object()) {
        return std::unexpected(std::string("invalid args: expected an object"));
    }
    MessageOptions options;
    auto message = args.find("message");
    // Unlike title and kind, `message` is required. An absent or null message fails here.
    if (message == args.end() || !message->is_string()) {
        return std::unexpected(std::string("invalid args: `message` must be a string"));
    }
    options.message = message->get<std::string>();
    auto title = optional_string(args, "title");
    if (!title) {
        return std::unexpected(title.error());
    }
    options.title = std::move(*title);
    auto kind = optional_string(args, "kind");
    if (!kind) {
        return std::unexpected(kind.error());
    }
    // Only "warning" and "error" change the kind. An absent kind or any other text, such as
    // "question", keeps the info default without an error.
    if (*kind == "warning") {
        options.kind = MessageKind::warning;
    } else if (*kind == "error") {
        options.kind = MessageKind::error;
    }
    return options;
}

DialogFacility::DialogFacility(std::unique_ptr<NativeDialogs> dialogs, std::function<void()> file_chosen)
    : dialogs_(std::move(dialogs)), file_chosen_(std::move(file_chosen)) {}

void DialogFacility::call(std::string_view op, const RequestJson& args, AnswerFn done) {
    if (op == "open" || op == "save") {
        auto options = parse_file_dialog_options(args);
        if (!options) {
            done(std::unexpected(options.error()));
            return;
        }
        // The callback is wrapped only when one was given, so without it `done` reaches the
        // platform unchanged.
        if (file_chosen_) {
            done = [chosen = file_chosen_, done = std::move(done)](Answer answer) mutable {
                // A chosen file means a path string or a non-empty array. A null from a cancelled
                // dialog, an empty array or an error answer does not call `chosen`. When it is
                // called, it runs before the page's callback.
                if (answer && (answer->is_string() || (answer->is_array() && !answer->empty()))) {
                    chosen();
                }
                done(std::move(answer));
            };
        }
        if (op == "open") {
            dialogs_->open_file(std::move(*options), std::move(done));
        } else {
            // Save dialogs pick exactly one name, so a page that asks for `multiple` on save is
            // overridden here as well.
            options->multiple = false;
            dialogs_->save_file(std::move(*options), std::move(done));
        }
        return;
    }
    if (op == "message") {
        auto options = parse_message_options(args);
        if (!options) {
            done(std::unexpected(options.error()));
        } else {
            dialogs_->message(std::move(*options), std::move(done));
        }
        return;
    }
    // Unknown ops are answered with a not-found text for "dialog:" plus the op, for example
    // "dialog:confirm".
    done(std::unexpected(not_found_text("dialog:" + std::string(op))));
}

}  // namespace corvessa
