// Cuts the TrueType fonts embedded in a finished PDF down to the glyphs its
// pages draw: the web engine embeds whole font files, 5 MB for one Chinese
// face, even for a two-line page.
#pragma once

#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>

namespace corvessa {

struct FontSubsetFigures {
    std::uintmax_t bytes_before = 0;
    std::uintmax_t bytes_after = 0;
    int fonts_subset = 0;
    // Embedded programs that were seen but left whole: an encoding or a
    // font format the glyph count cannot be trusted for, or no gain.
    int fonts_kept_whole = 0;
};

enum class FontSubsetSkip {
    unreadable,   // not a PDF this step can parse without repairing it
    stopped,      // stop was requested before the file was replaced
    not_written,  // the new file could not be written or moved into place
};

struct FontSubsetProblem {
    FontSubsetSkip reason;
    std::string detail;
};

// Glyph ids are kept, so content streams, widths and ToUnicode maps stay
// valid as they are. The file is replaced, by a rename, only when all went
// well; any problem leaves it byte for byte as it was. Never throws.
std::expected<FontSubsetFigures, FontSubsetProblem> subset_embedded_fonts(const std::string& pdf_path,
                                                                          std::stop_token stop) noexcept;

}  // namespace corvessa
