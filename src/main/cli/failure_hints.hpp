// The hint line the window shows under a failure, for the command line.
#pragma once

#include <string>
#include <string_view>

namespace corvessa {

// The hint for a conversion's failure message, from the page's own table
// (page/src/hint-rules.json, first match wins); empty when no rule knows it.
std::string failure_hint(std::string_view message);

// The table as built in: {"rules": [{"pattern", "flags", "hint"}, ...]}.
std::string_view failure_hint_rules_json();

}  // namespace corvessa
