// Which glyphs of each embedded font file a PDF draws, read from everything
// that can show text: pages, annotation appearances, forms, tiling patterns,
// soft masks and Type 3 glyphs.
#pragma once

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <expected>
#include <map>
#include <stop_token>
#include <vector>

#include "main/printer/pdf_font_subset.hpp"

namespace corvessa {

struct EmbeddedFontUse {
    QPDFObjectHandle file;     // the font file's stream
    std::vector<bool> glyphs;  // by glyph id
    // Set when a use cannot be told exactly (an encoding other than
    // Identity, a simple font's codes, a form's fonts): the file stays whole.
    bool whole = false;
};

// Keyed by the font file's object. Content that does not parse cleanly
// answers unreadable; a stop request, stopped.
std::expected<std::map<QPDFObjGen, EmbeddedFontUse>, FontSubsetProblem> embedded_font_use(QPDF& pdf,
                                                                                        std::stop_token stop);

}  // namespace corvessa
