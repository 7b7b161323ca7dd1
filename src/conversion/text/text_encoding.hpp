// Text sources in legacy encodings: the converter reads UTF-8 only and turns
// anything else into mojibake, so such a source is handed over as a UTF-8 copy.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace corvessa {

// True for the source format keys the converter reads as text (and therefore
// as UTF-8); containers such as docx carry their own encoding.
bool is_text_source(std::string_view from);

// Bytes that are not UTF-8, decoded: UTF-16 when they start with a byte-order
// mark, the legacy code page otherwise.
std::string legacy_text_to_utf8(std::string_view bytes);

// The legacy code page's text as UTF-8, each byte sequence it cannot decode
// replaced by U+FFFD. Windows: the system's ANSI code page. Elsewhere: GB18030.
std::string code_page_to_utf8(std::string_view bytes);

// The path to give the converter for a text source: `source` itself when its
// bytes are UTF-8 (or it is no regular file, is over 256 MiB or cannot be
// read: the converter then has its say), else
// a UTF-8 copy with the same file name inside `folder` (made when missing). The source is never
// written. Fails only when the copy cannot be written.
std::expected<std::string, std::string> readable_text_source(const std::string& source,
                                                             const std::string& folder);

}  // namespace corvessa
