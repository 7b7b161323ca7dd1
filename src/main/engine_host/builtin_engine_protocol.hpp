// What the shell and the engine page say to each other, apart from any web
// view: the job handed on engine:take, the answer read from engine:done and
// the checks on every message the engine page sends.
#pragma once

#include <condition_variable>
#include <expected>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>

#include "conversion/routes/builtin_engine.hpp"

namespace corvessa::engine_protocol {

// The request the engine page reads: options, the input and the files beside it.
std::string request_text(const EngineJob& job);

// The value an open engine:take settles with: a job, or the word to stop.
std::string job_value(long long id, std::string_view request_json);
inline constexpr std::string_view kStopValue = R"({"stop":true})";

// How long an engine stays without a job before it ends (it holds a few
// hundred MiB): two minutes, or `test_value` of CORVESSA_TEST_ENGINE_IDLE_SECONDS
// when it names 1 to 3599 seconds. Null when the variable is not set.
unsigned idle_seconds(const char* test_value);

// A reply as the bridge script expects it: {"ok":true,"value":...} with
// `value_json` spliced in as is, or a refusal text.
std::string ok_reply(std::string_view value_json);
std::string refusal_reply(std::string_view error);

// The outcome of one engine:done message's arguments; an error text when the
// engine reported one or the answer is malformed. A PDF the reader cannot
// read is answered by its reason, and the text for it is the shell's own.
std::expected<EngineOutcome, std::string> outcome_of(const nlohmann::json& done);

// One message from the engine page, parsed strictly.
struct EngineMessage {
    enum class Kind { take, state, done, progress, refused };
    Kind kind = Kind::refused;
    std::string command;   // as sent, for the refusal text
    long long id = 0;      // done: the job it answers
    nlohmann::json args;   // done: the whole arguments
    // state: true once the page's engine is ready, false while it loads
    // again; empty for any other state.
    std::optional<bool> loaded;
    // progress: the page of a PDF being read, from 1, and how many it has.
    int page = 0;
    int pages = 0;
};
EngineMessage parse_message(std::string_view text);

// What a job is answered with: the outcome, or a text for the user.
using EngineAnswer = std::expected<EngineOutcome, std::string>;

// A worker's wait for the answer to job id, under lock (on the mutex that
// guards answers and loaded), woken through answered. Meanwhile report hears
// preparing each time the page starts loading its engine (the first job, or
// the next after its view ended) and ready once it has. The answer, taken
// out of answers; nullopt when stop was requested first (any answer to id is
// dropped then). A condition_variable is woken by whoever requests the stop.
template <typename ConditionVariable>
std::optional<EngineAnswer> await_answer(std::unique_lock<std::mutex>& lock, ConditionVariable& answered,
                                         std::map<long long, EngineAnswer>& answers, const bool& loaded,
                                         long long id, const std::stop_token& stop,
                                         const EnginePhaseReport& report) {
    bool preparing = false;
    while (!stop.stop_requested() && !answers.contains(id)) {
        if (loaded == preparing) {
            preparing = !preparing;
            lock.unlock();
            report(preparing ? EnginePhase::preparing : EnginePhase::ready);
            lock.lock();
            continue;
        }
        const auto changed = [&, seen = loaded] { return answers.contains(id) || loaded != seen; };
        if constexpr (std::is_same_v<ConditionVariable, std::condition_variable_any>) {
            answered.wait(lock, stop, changed);
        } else {
            answered.wait(lock, [&] { return stop.stop_requested() || changed(); });
        }
    }
    if (stop.stop_requested()) {
        answers.erase(id);
        return std::nullopt;
    }
    auto answer = std::move(answers.at(id));
    answers.erase(id);
    return answer;
}

}  // namespace corvessa::engine_protocol
