/*
 * Rewrites terminal output line by line so that each line keeps only what its carriage returns
 * left visible.
 */
#include "conversion/text/terminal_text.hpp"

namespace corvessa {

std::string settle_carriage_returns(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        const bool ended = newline != std::string_view::npos;
        std::string_view line = ended ? text.substr(0, newline) : text;
        text.remove_prefix(ended ? newline + 1 : text.size());

        // Only one CR before LF counts as a line end; any further CRs fall to the loop below.
        const bool crlf = ended && line.ends_with('\r');
        if (crlf) {
            line.remove_suffix(1);
        }
        // A CR at the very end moves the cursor without hiding anything.
        while (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        // Example: "50%\r100%  \r\n" loses its CRLF and trailing CR, keeps "100%  " after the last
        // CR, trims it to "100%", and comes out as "100%\r\n".
        if (const std::size_t last = line.rfind('\r'); last != std::string_view::npos) {
            line.remove_prefix(last + 1);
            while (line.ends_with(' ')) {
                line.remove_suffix(1);
            }
        }
        out.append(line);
        if (crlf) {
            out.push_back('\r');
        }
        if (ended) {
            out.push_back('\n');
        }
    }
    return out;
}

}  // namespace corvessa
