// Lua scripts the converter runs while it reads a source: a reader for plain
// text, and the filter that decides what a document may bring in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvessa {

// How the reading filter treats pictures.
enum class PictureHandling {
    keep,     // the target only names picture files: sources stay as written, nothing is read
    inline_,  // vetted pictures become data: addresses inside the document, others their description
};

struct ReadingFilterSettings {
    std::string document_folder;  // absolute, the source's own folder
    bool write_title = false;     // the title as the converter's standard output
    std::string target;           // target format key
    PictureHandling pictures = PictureHandling::keep;
    // Opens nothing and prints each path it would open, each ended by a NUL.
    bool listing = false;
    // A picture at an address elsewhere becomes a link to it.
    bool remote_as_links = false;
    // The only files it may open: those found to be regular files.
    std::vector<std::string> named_files;
};

// Whether a result of `to` keeps an address elsewhere as text, which no
// writer fetches; every other result would hold what the address names, so
// such an address becomes its description.
bool keeps_addresses(std::string_view to);

// A Lua text literal that gives back exactly `bytes`.
std::string lua_literal(std::string_view bytes);

// The filter run on the source as it is read: pictures only from bytes that
// are pictures, named inside the document's folder tree (or relative to it);
// the language set to zh-CN for untagged Chinese text; the title written out.
// Writes no file: Lua's file names are not UTF-8 on Windows.
std::string reading_filter(const ReadingFilterSettings& settings);

// A reader that takes every character of a text literally: lines stay lines,
// a blank line ends a paragraph, nothing is markup.
std::string_view plain_text_reader();

}  // namespace corvessa
