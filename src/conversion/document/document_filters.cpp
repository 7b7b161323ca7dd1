/*
 * Builds the Lua source of the reading filter by placing a generated header of `local` settings
 * before the fixed script text, so the script reads its settings as ordinary locals. Every text
 * value goes through lua_literal, and the REMOTE mode is picked from the settings and the target.
 */
#include "conversion/document/document_filters.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include "conversion/document/lua_scripts.hpp"

namespace corvessa {

namespace {

// True only where the platform's preferred separator is a backslash; the script receives it as
// WINDOWS.
constexpr bool kWindows = std::filesystem::path::preferred_separator == '\\';

}  // namespace

std::string lua_literal(std::string_view bytes) {
    std::string literal = "'";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // Letters, digits and a few punctuation marks are copied as they are; every other byte,
        // quotes and backslashes included, becomes a decimal escape, e.g. a single quote (byte 39)
        // becomes \039.
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            byte == '/' || byte == '.' || byte == '-' || byte == '_' || byte == ' ' || byte == ':') {
            literal.push_back(c);
        } else {
            // Three digits, so that a digit after it is never read as part of it.
            const char digits[] = {'\\', static_cast<char>('0' + byte / 100), static_cast<char>('0' + byte / 10 % 10),
                                   static_cast<char>('0' + byte % 10)};
            literal.append(digits, sizeof digits);
        }
    }
    literal.push_back('\'');
    return literal;
}

bool keeps_addresses(std::string_view to) {
    constexpr std::array<std::string_view, 12> kTextTargets = {
        "html", "md", "markdown", "txt", "tex", "latex", "rst", "org", "mediawiki", "json", "csv", "plain",
    };
    return std::ranges::find(kTextTargets, to) != kTextTargets.end();
}

std::string reading_filter(const ReadingFilterSettings& settings) {
    const std::string_view pictures = settings.pictures == PictureHandling::keep ? "keep" : "inline";
    std::string text;
    text.append("local WINDOWS = ").append(kWindows ? "true" : "false").append("\n");
    text.append("local DOCUMENT_FOLDER = ").append(lua_literal(settings.document_folder)).append("\n");
    text.append("local WRITE_TITLE = ").append(settings.write_title ? "true" : "false").append("\n");
    text.append("local TARGET = ").append(lua_literal(settings.target)).append("\n");
    text.append("local PICTURES = ").append(lua_literal(pictures)).append("\n");
    // Links win when asked for; otherwise a text target such as md keeps the address, and any
    // other target, e.g. docx, refuses it.
    const std::string_view remote = settings.remote_as_links           ? "'link'"
                                    : keeps_addresses(settings.target) ? "'keep'"
                                                                       : "'refuse'";
    text.append("local REMOTE = ").append(remote).append("\n");
    text.append("local LISTING = ").append(settings.listing ? "true" : "false").append("\n");
    text.append("local NAMED_FILES = {\n");
    for (const std::string& path : settings.named_files) {
        // Each allowed path becomes a table key, so the script looks a path up in one step.
        text.append("  [").append(lua_literal(path)).append("] = true,\n");
    }
    text.append("}\n");
    text.append(lua_scripts::reading_filter);
    return text;
}

std::string_view plain_text_reader() { return lua_scripts::plain_text_reader; }

}  // namespace corvessa
