/*
 * Finds the hint for a failure message by parsing the built-in rule table anew on each call and
 * returning the hint of the first rule whose pattern matches; the flags i and m turn on
 * case-insensitive and multiline matching.
 */
#include "main/cli/failure_hints.hpp"

#include <nlohmann/json.hpp>

#include <regex>

namespace corvessa {

std::string failure_hint(std::string_view message) {
    // Parsed without exceptions: bad JSON becomes a discarded value, which the shape check below
    // answers with an empty hint.
    const nlohmann::json table = nlohmann::json::parse(failure_hint_rules_json(), nullptr, false);
    if (!table.is_object() || !table.contains("rules") || !table["rules"].is_array()) {
        return {};
    }
    const std::string text(message);
    for (const auto& rule : table["rules"]) {
        const std::string flags = rule.value("flags", "");
        auto options = std::regex::ECMAScript;
        if (flags.find('i') != std::string::npos) {
            options |= std::regex::icase;
        }
        if (flags.find('m') != std::string::npos) {
            options |= std::regex::multiline;
        }
        try {
            if (std::regex_search(text, std::regex(rule.value("pattern", ""), options))) {
                return rule.value("hint", "");
            }
        } catch (const std::regex_error&) {
            // A pattern this engine cannot read gives no hint; the page's test of the table catches it.
        }
    }
    return {};
}

}  // namespace corvessa
