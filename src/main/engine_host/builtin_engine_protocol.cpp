/*
 * Serializes jobs for the engine page, frames the shell's replies, and reads and checks what the
 * page sends back. request_text turns a job into JSON text, and job_value wraps that text with its
 * id to settle an open engine:take. ok_reply or refusal_reply frame each reply to a page call.
 * parse_message sorts each incoming message by command and checks its fields strictly; the
 * arguments of an engine:done go on to outcome_of, which yields an outcome or an error text. The
 * text that job_value and ok_reply splice is not checked, so callers must pass valid JSON.
 */
#include "main/engine_host/builtin_engine_protocol.hpp"

#include <cstdlib>
#include <utility>

#include "conversion/routes/pdf_reader.hpp"
#include "main/bridge/bridge.hpp"
#include "platform/base64.hpp"

namespace corvessa::engine_protocol {

namespace {
using Json = nlohmann::json;

constexpr std::string_view kNotBase64 = "内置转换引擎的结果不是有效的 base64";

std::string dump(const Json& value) {
    // Compact output, non-ASCII kept as is, and invalid UTF-8 replaced rather than thrown, so a
    // bad path or message never raises an exception here.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
}  // namespace

std::string request_text(const EngineJob& job) {
    // A PDF reading sends only the input bytes and the picture folder; the options, resources and
    // filters below are for conversions only.
    if (job.kind == EngineJob::Kind::read_pdf) {
        return dump(Json{{"kind", "read-pdf"},
                         {"input", {{"base64", encode_base64(job.input.bytes)}}},
                         {"pictureFolder", job.picture_folder}});
    }
    Json options{{"from", job.from}, {"to", job.to}};
    // The flags are written only when set, and extract-media only when non-empty, so the page sees
    // absent keys rather than false or empty values.
    if (job.standalone) {
        options["standalone"] = true;
    }
    if (job.embed_resources) {
        options["embed-resources"] = true;
    }
    if (!job.extract_media.empty()) {
        options["extract-media"] = job.extract_media;
    }
    // Each file travels as its path plus base64 bytes; an empty list still gives [], so resources
    // and filters are always arrays.
    auto files = [](const std::vector<EngineFile>& list) {
        Json out = Json::array();
        for (const EngineFile& file : list) {
            out.push_back({{"path", file.path}, {"base64", encode_base64(file.bytes)}});
        }
        return out;
    };
    Json request{{"options", std::move(options)},
                 {"input", {{"name", job.input.path}, {"base64", encode_base64(job.input.bytes)}}},
                 {"resources", files(job.resources)},
                 {"filters", files(job.filters)}};
    return dump(request);
}

unsigned idle_seconds(const char* test_value) {
    if (test_value != nullptr) {
        const long seconds = std::strtol(test_value, nullptr, 10);
        // strtol gives 0 for non-numeric text, so the range rejects it along with negatives and an
        // hour or more; e.g. "30" gives 30, while "3600" or "abc" gives 120.
        if (seconds > 0 && seconds < 3600) {
            return static_cast<unsigned>(seconds);
        }
    }
    return 120;
}

// For example, id 7 with the request {"a":1} gives {"job":{"id":7,"request":{"a":1}}}.
std::string job_value(long long id, std::string_view request_json) {
    // The request is already JSON text: spliced in, not parsed again.
    std::string value = R"({"job":{"id":)" + std::to_string(id) + R"(,"request":)";
    value += request_json;
    value += "}}";
    return value;
}

std::string ok_reply(std::string_view value_json) {
    std::string reply = R"({"ok":true,"value":)";
    reply += value_json;
    reply += '}';
    return reply;
}

std::string refusal_reply(std::string_view error) {
    // Unlike ok_reply, the error goes through dump, so its quotes and control characters are
    // escaped.
    return dump(Json{{"ok", false}, {"error", std::string(error)}});
}

std::expected<EngineOutcome, std::string> outcome_of(const Json& done) {
    if (!done.is_object()) {
        return std::unexpected(std::string("内置转换引擎的回答无法读取"));
    }
    const Json* error = done.contains("error") ? &done["error"] : nullptr;
    // "unreadable" is checked first; its reason is turned into the shell's own refusal text, or an
    // empty reason is used when it is missing or not a string.
    if (error != nullptr && *error == "unreadable") {
        const auto reason = done.find("reason");
        return std::unexpected(std::string(
            pdf_refusal_text(reason != done.end() && reason->is_string() ? reason->get<std::string>() : "")));
    }
    // Any other non-null error overrides the rest of the answer; the page's message is preferred,
    // otherwise the error value itself as JSON, e.g. error 3 with no message gives the prefix
    // followed by "3".
    if (error != nullptr && !error->is_null()) {
        const auto message = done.find("message");
        const std::string text =
            message != done.end() && message->is_string() ? message->get<std::string>() : std::string();
        return std::unexpected("内置转换引擎: " + (text.empty() ? dump(*error) : text));
    }
    // A field counts only when it is present with exactly that JSON type, so "success":1 counts as
    // missing.
    const auto field = [&done](const char* name, Json::value_t type) -> const Json* {
        const auto it = done.find(name);
        return it != done.end() && it->type() == type ? &*it : nullptr;
    };
    const Json* success = field("success", Json::value_t::boolean);
    const Json* output = field("output", Json::value_t::string);
    // Without its verdict and its output the answer says nothing sure.
    if (success == nullptr || output == nullptr) {
        return std::unexpected(std::string("内置转换引擎的回答无法读取"));
    }
    EngineOutcome outcome;
    outcome.success = success->get<bool>();
    // stderr is optional; when it is missing or not a string, errors stays empty.
    if (const Json* errors = field("stderr", Json::value_t::string); errors != nullptr) {
        outcome.errors = errors->get<std::string>();
    }
    auto bytes = decode_base64(output->get_ref<const std::string&>());
    if (!bytes) {
        return std::unexpected(std::string(kNotBase64));
    }
    outcome.output = std::move(*bytes);
    // Media is optional. Entries that are not objects are skipped, but a single entry with bad
    // base64 fails the whole answer.
    if (const auto media = done.find("media"); media != done.end() && media->is_array()) {
        for (const Json& file : *media) {
            if (!file.is_object()) {
                continue;
            }
            auto data = decode_base64(file.value("base64", std::string()));
            if (!data) {
                return std::unexpected(std::string(kNotBase64));
            }
            outcome.media.push_back({file.value("path", std::string()), std::move(*data)});
        }
    }
    return outcome;
}

EngineMessage parse_message(std::string_view text) {
    EngineMessage message;
    // Parsing does not throw: malformed text gives a discarded value, which is not an object, so
    // the message stays refused with an empty command.
    const Json parsed = Json::parse(text, nullptr, false);
    if (!parsed.is_object()) {
        return message;
    }
    if (const auto cmd = parsed.find("cmd"); cmd != parsed.end() && cmd->is_string()) {
        message.command = cmd->get<std::string>();
    }
    const auto args = parsed.find("args");
    // An unknown command stays refused, and the command is kept for the refusal text.
    if (message.command == "engine:take") {
        message.kind = EngineMessage::Kind::take;
    } else if (message.command == "engine:state") {
        message.kind = EngineMessage::Kind::state;
        if (args != parsed.end() && args->is_object()) {
            const auto state = args->find("state");
            if (state != args->end() && state->is_string()) {
                const std::string& word = state->get_ref<const std::string&>();
                // Only these two words set loaded; any other word leaves it empty, though the kind
                // is still state.
                if (word == "ready" || word == "loading") {
                    message.loaded = word == "ready";
                }
            }
        }
    } else if (message.command == "engine:progress" && args != parsed.end() && args->is_object()) {
        const auto page = args->find("page");
        const auto pages = args->find("pages");
        if (page != args->end() && page->is_number_integer() && pages != args->end() && pages->is_number_integer()) {
            const long long at = page->get<long long>();
            const long long of = pages->get<long long>();
            // The page must lie within 1..pages, and pages may be at most a million, so both fit
            // an int; e.g. page 3 of 2 stays refused.
            if (at >= 1 && at <= of && of <= 1'000'000) {
                message.kind = EngineMessage::Kind::progress;
                message.page = static_cast<int>(at);
                message.pages = static_cast<int>(of);
            }
        }
    } else if (message.command == "engine:done" && args != parsed.end() && args->is_object()) {
        const auto id = args->find("id");
        // done needs an integer id; the whole args are kept for outcome_of.
        if (id != args->end() && id->is_number_integer()) {
            message.kind = EngineMessage::Kind::done;
            message.id = id->get<long long>();
            message.args = *args;
        }
    }
    return message;
}

}  // namespace corvessa::engine_protocol
