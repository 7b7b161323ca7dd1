// JSON form of the command's records, as the bridge exchanges them.
#pragma once

#include <expected>
#include <string>
#include <nlohmann/json.hpp>

#include "conversion/convert_records.hpp"

namespace corvessa {

// Member order matters in replies, so they are insertion-ordered objects.
using Json = nlohmann::ordered_json;
// What the page sends is parsed into sorted objects: insertion-ordered lookup
// is linear, which makes a message with many members quadratic to parse.
using RequestJson = nlohmann::json;

// Reads input, output, from, to in that order; the first member that is
// missing or not a string gives the bridge's "invalid args ..." text.
std::expected<ConvertRequest, std::string> decode_convert_request(const RequestJson& args);

// {"success": ..., "message": ..., "output_path": ...} in that order.
Json encode_convert_result(const ConvertResult& result);

}  // namespace corvessa
