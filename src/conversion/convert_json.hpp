// JSON form of the command's records, as the bridge exchanges them.
#pragma once

#include <expected>
#include <string>
#include <nlohmann/json.hpp>

#include "conversion/convert.hpp"

namespace corvessa {

// Member order matters on the wire, so the project uses insertion-ordered objects.
using Json = nlohmann::ordered_json;

// Reads input, output, from, to in that order; the first member that is
// missing or not a string gives the bridge's "invalid args ..." text.
std::expected<ConvertRequest, std::string> decode_convert_request(const Json& args);

// {"success": ..., "message": ..., "output_path": ...} in that order.
Json encode_convert_result(const ConvertResult& result);

}  // namespace corvessa
