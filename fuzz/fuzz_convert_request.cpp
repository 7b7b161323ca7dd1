// Any JSON value as convert_file's arguments: a request is decoded exactly
// when input, output, from and to are all strings, input and output absolute
// paths, and carries them as sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "conversion/convert_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvessa;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const RequestJson args = RequestJson::parse(text, nullptr, false);
    if (args.is_discarded()) {
        return -1;  // not JSON: not kept in the corpus
    }
    const auto request = decode_convert_request(args);
    bool all_strings = args.is_object();
    for (const char* member : {"input", "output", "from", "to"}) {
        all_strings = all_strings && args.contains(member) && args[member].is_string();
    }
    bool decodable = all_strings;
    for (const char* member : {"input", "output"}) {
        decodable = decodable &&
                    std::filesystem::path(args[member].get<std::string>()).is_absolute();
    }
    if (request.has_value() != decodable) {
        std::abort();
    }
    if (!request) {
        if (!request.error().starts_with("invalid args")) {
            std::abort();
        }
        return 0;
    }
    if (request->input != args["input"].get<std::string>() ||
        request->output != args["output"].get<std::string>() ||
        request->from != args["from"].get<std::string>() ||
        request->to != args["to"].get<std::string>()) {
        std::abort();
    }
    // The reply of any outcome serialises, whatever bytes it carries.
    const ConvertResult result{.success = false, .message = request->input,
                               .output_path = request->output};
    const std::string reply = encode_convert_result(result).dump();
    if (RequestJson::parse(reply, nullptr, false).is_discarded()) {
        std::abort();
    }
    return 0;
}
