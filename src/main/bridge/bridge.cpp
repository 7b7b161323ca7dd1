/*
 * Decodes page messages, checks each call against a PageGrant, and routes it to a Facility by
 * prefix or to the CommandHandler. handle checks size, then nesting depth, then JSON shape before
 * calling dispatch, and encode_reply turns every answer into the reply text. A prefixed command
 * needs its full name in the grant together with a trusted window and origin. An unprefixed
 * command needs only the trusted window and origin. ConvertCommand runs conversions on the
 * Executor and keeps the running conversion and the last answer, so a reloaded page can wait for
 * or read the result.
 */
#include "main/bridge/bridge.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace corvessa {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::ranges::find(list, value) != list.end();
}

// True when arrays and objects nest deeper than limit (strings skipped).
bool nests_deeper_than(std::string_view text, std::size_t limit) {
    // Quotes are tracked so brackets inside strings do not count, and a backslash inside a string
    // skips the next character so an escaped quote does not end it.
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With limit 2, "[[[" reaches depth 3 on its third bracket and is rejected before any
            // parsing.
            if (++depth > limit) {
                return true;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

}  // namespace

// Both lists must contain the caller's value by exact string match.
bool PageGrant::trusts(const CallContext& caller) const {
    return contains(windows, caller.window_label) && contains(origins, caller.origin);
}

// Adds an exact match on the full name: a grant listing "fs:read_file" refuses "fs:remove".
bool PageGrant::allows(const CallContext& caller, std::string_view operation) const {
    return trusts(caller) && contains(operations, operation);
}

PageGrant main_page_grant(std::string_view origin) {
    return PageGrant{
        .windows = {"main"},
        .origins = {std::string(origin)},
        .operations =
            {
                // Message box (also ask and confirm), open and save dialogs.
                "dialog:message",
                "dialog:open",
                "dialog:save",
                // The file-system default set, confined to the app's own folders,
                // and reading from / writing to an open file.
                "fs:exists",
                "fs:mkdir",
                "fs:read_dir",
                "fs:read_file",
                "fs:read_text_file",
                "fs:read_text_file_lines",
                "fs:read",
                "fs:write",
                // Read-only queries.
                "core:app_name",
                "core:app_version",
                "core:app_identifier",
                "core:window_title",
                "core:window_inner_size",
            },
    };
}

// The returned callable holds executor by reference, so the executor must outlive it. Only a
// success answer holding false makes the engine prepare; true or an error answer leaves the engine
// alone. installed runs on the executor, and prepare runs in the on-main callback.
std::function<void()> engine_warm_up(Executor& executor, BuiltinEngine* engine, std::function<bool()> installed) {
    if (engine == nullptr) {
        return {};
    }
    return [&executor, engine, installed = std::move(installed)] {
        executor.run([installed]() -> Answer { return Json(installed()); },
                     [engine](Answer found) {
                         if (found && *found == false) {
                             engine->prepare();
                         }
                     });
    };
}

// The second constructor delegates here with default ConversionHelpers.
ConvertCommand::ConvertCommand(Executor& executor, ConversionControl& control, OutputOpener& opener,
                               ConversionHelpers helpers, Convert convert)
    : executor_(executor), control_(control), opener_(opener), convert_(std::move(convert)), helpers_(helpers) {}

ConvertCommand::ConvertCommand(Executor& executor, ConversionControl& control, OutputOpener& opener,
                               Convert convert)
    : ConvertCommand(executor, control, opener, ConversionHelpers{}, std::move(convert)) {}

// The path always comes from the control's last successful output. A success from the opener
// becomes a null value, and an opener error is passed to the page unchanged.
void ConvertCommand::open_output(bool folder, AnswerFn& done) {
    const auto& output = control_.last_output();
    if (!output) {
        done(std::unexpected(std::string(kNothingToOpen)));
        return;
    }
    // done is moved out of the caller's reference. call then returns true, so dispatch does not
    // touch it again.
    auto answer = [done = std::move(done)](std::expected<void, std::string> opened) mutable {
        if (opened) {
            done(Json(nullptr));
        } else {
            done(std::unexpected(std::move(opened.error())));
        }
    };
    if (folder) {
        opener_.show_in_folder(*output, std::move(answer));
    } else {
        opener_.open_file(*output, std::move(answer));
    }
}

// Answers null when nothing runs. Otherwise the answer holds the request's four fields and the
// time since it started, in whole milliseconds.
void ConvertCommand::describe_running(AnswerFn& done) const {
    if (!running_) {
        done(Json(nullptr));
        return;
    }
    const auto elapsed = std::chrono::steady_clock::now() - running_->started;
    Json value = Json::object();
    value["input"] = running_->request.input;
    value["output"] = running_->request.output;
    value["from"] = running_->request.from;
    value["to"] = running_->request.to;
    value["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    done(std::move(value));
}

// Returns false only for unknown names, leaving done untouched so dispatch can answer that the
// command was not found.
bool ConvertCommand::call(std::string_view name, const RequestJson& args, AnswerFn& done) {
    if (name == "cancel_conversion") {
        // The answer is false when no conversion is pending.
        done(Json(control_.stop()));
        return true;
    }
    if (name == "engine_preparing") {
        // Asked on the page's tick while it converts; no arguments.
        done(Json(control_.engine_preparing()));
        return true;
    }
    if (name == "open_output_file" || name == "open_output_folder") {
        // Whatever arguments came are ignored: the path is the native side's own.
        open_output(name == "open_output_folder", done);
        return true;
    }
    if (name == "running_conversion") {
        describe_running(done);
        return true;
    }
    if (name == "await_conversion") {
        // A page loaded while a conversion runs waits for its answer here.
        if (running_) {
            // The waiter is answered in the completion below, together with the caller that
            // started the conversion.
            running_->waiting.push_back(std::move(done));
        } else {
            // Before any conversion has ended this answers null; after one, it gives that
            // conversion's last answer, error included.
            done(last_answer_.value_or(Json(nullptr)));
        }
        return true;
    }
    if (name != "convert_file") {
        return false;
    }
    auto request = decode_convert_request(args);
    // A request that does not decode is refused here, before begin is called, so the control's
    // count and last output are unchanged.
    if (!request) {
        done(std::unexpected(std::move(request.error())));
        return true;
    }
    // begin clears the last output and hands out this conversion's stop token. The context is
    // built on the main thread and copied into the work.
    ConvertContext context = conversion_context(helpers_, control_.begin(), control_.engine_phase_report());
    auto running = std::make_shared<Running>(Running{*request, std::chrono::steady_clock::now(), {}});
    // A newer convert_file replaces running_. The shared pointer keeps this Running alive for its
    // own completion.
    running_ = running;
    executor_.run(
        [convert = convert_, request = std::move(*request), context]() mutable -> Answer {
            try {
                ConvertResult result = convert(std::move(request), context);
                return encode_convert_result(result);
            } catch (const std::exception& e) {
                // An exception from convert becomes an error answer instead of leaving the
                // executor.
                return std::unexpected(std::string("convert_file failed: ") + e.what());
            }
        },
        [this, done = std::move(done), running = std::move(running)](Answer answer) mutable {
            // The last output is read back from the answer the page gets.
            ConvertResult outcome;
            // outcome starts as a failure, so an error answer or a value that is not an object
            // leaves nothing to open.
            if (answer && answer->is_object()) {
                outcome.success = answer->value("success", false);
                outcome.output_path = answer->value("output_path", std::string());
            }
            control_.end(outcome);
            // running_ is cleared only while it still points at this conversion, so a conversion
            // started later stays visible.
            if (running_ == running) {
                running_.reset();
            }
            // last_answer_ is set before the waiters run, so an await_conversion arriving
            // afterwards gets the same answer.
            last_answer_ = answer;
            // The list is emptied first. The waiters are answered in arrival order, then the
            // original caller.
            for (AnswerFn& waiting : std::exchange(running->waiting, {})) {
                waiting(answer);
            }
            done(std::move(answer));
        });
    return true;
}

std::string not_allowed_text(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

// Gives {"ok":true,"value":...} or {"ok":false,"error":...} as compact JSON, which the page
// scripts parse to settle the call.
std::string encode_reply(const Answer& answer) {
    Json reply = Json::object();
    if (answer) {
        reply["ok"] = true;
        reply["value"] = *answer;
    } else {
        reply["ok"] = false;
        reply["error"] = answer.error();
    }
    // Texts from the file system need not be UTF-8; replace what is not.
    return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Bridge::Bridge(PageGrant grant) : grant_(std::move(grant)) {}

void Bridge::add_facility(std::unique_ptr<Facility> facility) {
    facilities_.push_back(std::move(facility));
}

void Bridge::set_command_handler(std::unique_ptr<CommandHandler> handler) {
    handler_ = std::move(handler);
}

void Bridge::handle(const CallContext& caller, std::string_view message,
                    std::move_only_function<void(std::string)> reply) {
    // fail captures reply by reference and runs only on paths that return before reply is moved
    // into the dispatch callback.
    auto fail = [&reply](std::string text) {
        reply(encode_reply(std::unexpected(std::move(text))));
    };
    // The checks run from cheapest to costliest. With the limit at 8388608 bytes, a message of
    // 8388609 bytes is refused without scanning it.
    if (message.size() > kMaxMessageBytes) {
        fail("bridge message too large: " + std::to_string(message.size()) + " bytes, limit " +
             std::to_string(kMaxMessageBytes));
        return;
    }
    if (nests_deeper_than(message, kMaxMessageDepth)) {
        fail("malformed bridge message: nested deeper than " + std::to_string(kMaxMessageDepth) +
             " levels");
        return;
    }
    // Parsing without exceptions yields a discarded value on bad input instead of throwing.
    RequestJson call = RequestJson::parse(message, nullptr, false);
    if (call.is_discarded()) {
        fail("malformed bridge message: not JSON");
        return;
    }
    if (!call.is_object()) {
        fail("malformed bridge message: not an object");
        return;
    }
    auto cmd = call.find("cmd");
    if (cmd == call.end() || !cmd->is_string()) {
        fail("malformed bridge message: cmd is not a string");
        return;
    }
    auto args_it = call.find("args");
    // A missing or null args becomes an empty object. Any other value, such as an array, is passed
    // on as it stands.
    const RequestJson args = (args_it == call.end() || args_it->is_null()) ? RequestJson::object()
                                                                            : std::move(*args_it);
    dispatch(caller, cmd->get_ref<const std::string&>(), args,
             [reply = std::move(reply)](Answer answer) mutable { reply(encode_reply(answer)); });
}

void Bridge::dispatch(const CallContext& caller, std::string_view command, const RequestJson& args,
                      AnswerFn done) {
    // A name like "fs:read_file" is checked as a whole against the grant. "fs" then picks the
    // first facility registered with that prefix, which receives "read_file".
    if (auto colon = command.find(':'); colon != std::string_view::npos) {
        if (!grant_.allows(caller, command)) {
            done(std::unexpected(not_allowed_text(command)));
            return;
        }
        auto prefix = command.substr(0, colon);
        for (auto& facility : facilities_) {
            if (facility->prefix() == prefix) {
                facility->call(command.substr(colon + 1), args, std::move(done));
                return;
            }
        }
        // A granted name whose prefix no facility has is answered as not found.
        done(std::unexpected(not_found_text(command)));
        return;
    }
    // Application commands are not on the grant list, but only the trusted
    // window and origin reach them at all.
    if (!grant_.trusts(caller)) {
        done(std::unexpected(not_allowed_text(command)));
        return;
    }
    // With no handler, or with a handler that returns false, done is still intact and gets the
    // not-found answer.
    if (handler_ == nullptr || !handler_->call(command, args, done)) {
        done(std::unexpected(not_found_text(command)));
    }
}

}  // namespace corvessa
