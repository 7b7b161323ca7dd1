// The native dialog facility: options as the page sends them, and the
// platform's dialogs behind them (dialogs_gtk.cpp).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main/bridge/bridge.hpp"

namespace corvessa {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
};

struct FileDialogOptions {
    std::optional<std::string> title;
    std::optional<std::string> default_path;
    std::vector<FileFilter> filters;
    bool multiple = false;
};

enum class MessageKind { info, warning, error };

struct MessageOptions {
    std::string message;
    std::optional<std::string> title;
    MessageKind kind = MessageKind::info;
};

std::expected<FileDialogOptions, std::string> parse_file_dialog_options(const RequestJson& args);
std::expected<MessageOptions, std::string> parse_message_options(const RequestJson& args);

// The platform's dialogs; answers are delivered on the main thread.
class NativeDialogs {
public:
    virtual ~NativeDialogs() = default;
    // A path, an array of paths (multiple), or null when cancelled.
    virtual void open_file(FileDialogOptions options, AnswerFn done) = 0;
    virtual void save_file(FileDialogOptions options, AnswerFn done) = 0;
    virtual void message(MessageOptions options, AnswerFn done) = 0;
};

class DialogFacility final : public Facility {
public:
    // `file_chosen`, when given, is told on the main thread each time the
    // open or the save dialog answers with a file (a document to convert or
    // where to write it: a conversion is near), before the page hears of it.
    explicit DialogFacility(std::unique_ptr<NativeDialogs> dialogs, std::function<void()> file_chosen = {});
    std::string_view prefix() const override { return "dialog"; }
    void call(std::string_view op, const RequestJson& args, AnswerFn done) override;

private:
    std::unique_ptr<NativeDialogs> dialogs_;
    std::function<void()> file_chosen_;
};

}  // namespace corvessa
