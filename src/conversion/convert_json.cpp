#include "conversion/convert_json.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "platform/utf8.hpp"
#include "platform/utf8_path.hpp"

namespace corvessa {

namespace {

constexpr std::string_view kCommand = "convert_file";

struct Member {
    std::string_view name;
    std::string ConvertRequest::*field;
    bool path;  // must be absolute
};

constexpr std::array<Member, 4> kMembers = {{
    {"input", &ConvertRequest::input, true},
    {"output", &ConvertRequest::output, true},
    {"from", &ConvertRequest::from, false},
    {"to", &ConvertRequest::to, false},
}};

// The page sends only paths that the native dialogs answered, which are
// absolute. Anything else could reach the converter as an option of its own
// ("--lua-filter=...") or name a file relative to wherever it runs. Each
// platform applies its own rule: "C:\x" and "\\server\share\x" on Windows,
// "/x" elsewhere.
bool is_absolute_path(const std::string& text) {
    return path_from_utf8(text).is_absolute();
}

std::string describe(const RequestJson& value) {
    switch (value.type()) {
        case RequestJson::value_t::null:
            return "null";
        case RequestJson::value_t::object:
            return "an object";
        case RequestJson::value_t::array:
            return "an array";
        case RequestJson::value_t::string:
            return "a string";
        case RequestJson::value_t::boolean:
            return "a boolean";
        case RequestJson::value_t::number_integer:
        case RequestJson::value_t::number_unsigned:
        case RequestJson::value_t::number_float:
            return "a number";
        case RequestJson::value_t::binary:
            return "binary data";
        case RequestJson::value_t::discarded:
            break;
    }
    return "an invalid value";
}

std::string invalid_member(std::string_view member, std::string_view reason) {
    std::string text = "invalid args `";
    text.append(member);
    text.append("` for command `");
    text.append(kCommand);
    text.append("`: ");
    text.append(reason);
    return text;
}

}  // namespace

std::expected<ConvertRequest, std::string> decode_convert_request(const RequestJson& args) {
    if (!args.is_object()) {
        return std::unexpected(std::string("invalid args for command `")
                                   .append(kCommand)
                                   .append("`: expected an object, found ")
                                   .append(describe(args)));
    }

    ConvertRequest request;
    for (const Member& member : kMembers) {
        const auto found = args.find(member.name);
        if (found == args.end()) {
            std::string reason = "command ";
            reason.append(kCommand).append(" missing required key ").append(member.name);
            return std::unexpected(invalid_member(member.name, reason));
        }
        if (!found->is_string()) {
            return std::unexpected(
                invalid_member(member.name, "expected a string, found " + describe(*found)));
        }
        const auto& text = found->get_ref<const std::string&>();
        if (member.path && !is_absolute_path(text)) {
            return std::unexpected(invalid_member(member.name, "expected an absolute path"));
        }
        request.*member.field = text;
    }
    return request;
}

Json encode_convert_result(const ConvertResult& result) {
    // Serialising invalid UTF-8 throws, and convert_file may be handed raw
    // bytes by a direct caller; valid text comes back unchanged.
    Json json = Json::object();
    json["success"] = result.success;
    json["message"] = decode_utf8_lossy(result.message);
    json["output_path"] = decode_utf8_lossy(result.output_path);
    return json;
}

}  // namespace corvessa
