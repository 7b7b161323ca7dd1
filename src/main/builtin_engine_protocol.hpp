// What the shell and the engine page say to each other, apart from any web
// view: the job handed on engine:take, the answer read from engine:done and
// the checks on every message the engine page sends.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "conversion/builtin_engine.hpp"

namespace corvessa::engine_protocol {

// The engine's answers carry their bytes as standard base64 (padding optional).
std::expected<std::string, std::string> decode_base64(std::string_view text);

// The request the engine page reads: options, the input and the files beside it.
std::string request_text(const EngineJob& job);

// The value an open engine:take settles with: a job, or the word to stop.
std::string job_value(long long id, std::string_view request_json);
inline constexpr std::string_view kStopValue = R"({"stop":true})";

// A reply as the bridge script expects it: {"ok":true,"value":...} with
// `value_json` spliced in as is, or a refusal text.
std::string ok_reply(std::string_view value_json);
std::string refusal_reply(std::string_view error);

// The outcome of one engine:done message's arguments; an error text when the
// engine reported one or the answer is malformed.
std::expected<EngineOutcome, std::string> outcome_of(const nlohmann::json& done);

// One message from the engine page, parsed strictly.
struct EngineMessage {
    enum class Kind { take, state, done, refused };
    Kind kind = Kind::refused;
    std::string command;   // as sent, for the refusal text
    long long id = 0;      // done: the job it answers
    nlohmann::json args;   // done: the whole arguments
    // state: true once the page's engine is ready, false while it loads
    // again; empty for any other state.
    std::optional<bool> loaded;
};
EngineMessage parse_message(std::string_view text);

}  // namespace corvessa::engine_protocol
