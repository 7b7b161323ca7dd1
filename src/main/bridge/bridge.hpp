// The command bridge between the page and the native side: message decoding,
// the grant check, routing to facilities and the application command, and the
// refusal texts. Plain C++; the window backend only carries messages in and
// replies out.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conversion/convert_json.hpp"
#include "main/bridge/conversion_control.hpp"
#include "main/bridge/output_opener.hpp"

namespace corvessa {

// Who sent a call: the label of the calling window and the origin of the page
// it shows ("scheme://host[:port]").
struct CallContext {
    std::string_view window_label;
    std::string_view origin;
};

// The value of a call, or the error text the page's promise rejects with.
using Answer = std::expected<Json, std::string>;
// Settles one call; called exactly once, on the main thread.
using AnswerFn = std::move_only_function<void(Answer)>;

// Which facility operations a page may call, from which window and origin.
struct PageGrant {
    std::vector<std::string> windows;
    std::vector<std::string> origins;
    std::vector<std::string> operations;  // "dialog:open", "fs:read_file", ...

    bool trusts(const CallContext& caller) const;
    bool allows(const CallContext& caller, std::string_view operation) const;
};

// The grant list of the main window's page.
PageGrant main_page_grant(std::string_view origin);

// A shell facility: the operations named "<prefix>:<op>".
class Facility {
public:
    virtual ~Facility() = default;
    virtual std::string_view prefix() const = 0;
    // op is the part after "<prefix>:".
    virtual void call(std::string_view op, const RequestJson& args, AnswerFn done) = 0;
};

// The application's own commands (no grant check).
class CommandHandler {
public:
    virtual ~CommandHandler() = default;
    // False when the handler does not know the command; done is then untouched.
    virtual bool call(std::string_view name, const RequestJson& args, AnswerFn& done) = 0;
};

// Runs work off the main thread and hands its value back on the main thread.
class Executor {
public:
    virtual ~Executor() = default;
    virtual void run(std::move_only_function<Answer()> work,
                     std::move_only_function<void(Answer)> on_main) = 0;
};

// What choosing a file in a dialog does where the program has a built-in
// engine: on the executor, asks `installed` whether a Pandoc is found and,
// where none is, has the engine start loading (or count its idle time anew),
// so that the conversion likely to follow need not wait for the whole load.
// Empty when there is no engine.
std::function<void()> engine_warm_up(Executor& executor, BuiltinEngine* engine, std::function<bool()> installed);

// The application commands: convert_file, run on the executor;
// cancel_conversion, which stops it; engine_preparing, true while the running
// conversion waits for the built-in engine to load; open_output_file and open_output_folder,
// which open the output of the last successful conversion (never a path the
// page names: they take no arguments); running_conversion and
// await_conversion, which let a page loaded afresh find the conversion still
// running and get its answer.
class ConvertCommand final : public CommandHandler {
public:
    using Convert = std::function<ConvertResult(ConvertRequest, const ConvertContext&)>;
    // Each conversion's context lends `helpers` (conversion_context).
    ConvertCommand(Executor& executor, ConversionControl& control, OutputOpener& opener,
                   ConversionHelpers helpers, Convert convert = &convert_file);
    ConvertCommand(Executor& executor, ConversionControl& control, OutputOpener& opener,
                   Convert convert = &convert_file);
    bool call(std::string_view name, const RequestJson& args, AnswerFn& done) override;

private:
    // The conversion started last, while it runs, and the calls waiting for its answer.
    struct Running {
        ConvertRequest request;
        std::chrono::steady_clock::time_point started;
        std::vector<AnswerFn> waiting;
    };

    void open_output(bool folder, AnswerFn& done);
    void describe_running(AnswerFn& done) const;

    Executor& executor_;
    ConversionControl& control_;
    OutputOpener& opener_;
    Convert convert_;
    ConversionHelpers helpers_;
    std::shared_ptr<Running> running_;
    // The value of the conversion that ended last, for a page that asked just after it ended.
    std::optional<Answer> last_answer_;
};

// The refusal of an open action when no conversion has succeeded since the
// start or the last conversion began.
inline constexpr std::string_view kNothingToOpen = "没有可打开的转换结果";

// Largest message accepted from a page. Generous so that even a path of a few
// MiB still reaches convert_file and gets the converter's own answer.
inline constexpr std::size_t kMaxMessageBytes = 8 * 1024 * 1024;

// Deepest nesting of arrays and objects accepted in a message; the JSON
// library recurses per level, so a hostile depth would exhaust the stack.
inline constexpr std::size_t kMaxMessageDepth = 256;

std::string not_allowed_text(std::string_view command);
std::string not_found_text(std::string_view command);

// Reply texts as the page script parses them.
std::string encode_reply(const Answer& answer);

class Bridge {
public:
    Bridge() = default;
    explicit Bridge(PageGrant grant);
    void set_grant(PageGrant grant) { grant_ = std::move(grant); }

    // Registration order is kept; the prefix picks the facility.
    void add_facility(std::unique_ptr<Facility> facility);
    void set_command_handler(std::unique_ptr<CommandHandler> handler);

    // Handles one message ({"cmd": ..., "args": ...} as JSON text). reply gets
    // the encoded answer exactly once, now or later, on the main thread.
    void handle(const CallContext& caller, std::string_view message,
                std::move_only_function<void(std::string)> reply);

    // Same routing for an already decoded call.
    void dispatch(const CallContext& caller, std::string_view command, const RequestJson& args,
                  AnswerFn done);

private:
    PageGrant grant_;
    std::vector<std::unique_ptr<Facility>> facilities_;
    std::unique_ptr<CommandHandler> handler_;
};

}  // namespace corvessa
