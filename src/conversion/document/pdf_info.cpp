/*
 * Sets a PDF's title by appending an incremental update rather than rewriting the file. The update
 * holds a new document-information object with the title and any earlier information entries, a
 * one-entry cross-reference section, and a trailer that points back with /Prev. set_pdf_title
 * reads the trailer from the file's last 4096 bytes. When there is earlier information, it also
 * reads the classic cross-reference table and that object. Anything it cannot parse returns false
 * before a byte is written.
 */
#include "conversion/document/pdf_info.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/utf8.hpp"
#include "platform/utf8_path.hpp"

namespace corvessa {

namespace {

namespace fs = std::filesystem;

// /Size is capped at one million objects, which bounds the cross-reference read at about 20 MB;
// the old information object is read up to 64 KiB.
constexpr std::size_t kTailBytes = 4096;
constexpr std::size_t kMostObjectBytes = 64 * 1024;
constexpr std::uint64_t kMostObjects = 1'000'000;

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }

std::string read_at(std::ifstream& in, std::uint64_t offset, std::size_t count) {
    // clear() drops the end-of-file state an earlier read left, which would make seekg fail; the
    // result is cut to the bytes actually read, never padded.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(count, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

// The unsigned number at `at`, after white space; `at` moves past it.
std::optional<std::uint64_t> number(std::string_view text, std::size_t& at) {
    while (at < text.size() && is_space(text[at])) {
        ++at;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    if (error != std::errc() || end == text.data() + at) {
        return std::nullopt;
    }
    at = static_cast<std::size_t>(end - text.data());
    return value;
}

// "N G R" after `key` in a dictionary's text.
std::optional<std::pair<std::uint64_t, std::uint64_t>> reference(std::string_view dict, std::string_view key) {
    std::size_t at = dict.find(key);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    at += key.size();
    // With /Root 1 0 R the pair is (1, 0).
    const auto object = number(dict, at);
    const auto generation = number(dict, at);
    if (!object || !generation) {
        return std::nullopt;
    }
    return std::pair{*object, *generation};
}

// The end of the string value starting at `at`: a literal (balanced
// parentheses, backslash escapes) or a hex string.
std::size_t string_end(std::string_view text, std::size_t at) {
    // A hex string ends at the first >. A literal ends where its parentheses balance, a backslash
    // skipping the next byte, so (a\)b) ends at its last ).
    if (at < text.size() && text[at] == '<') {
        const std::size_t close = text.find('>', at);
        return close == std::string_view::npos ? text.size() : close + 1;
    }
    int depth = 0;
    for (; at < text.size(); ++at) {
        if (text[at] == '\\') {
            ++at;
        } else if (text[at] == '(') {
            ++depth;
        } else if (text[at] == ')' && --depth == 0) {
            return at + 1;
        }
    }
    return text.size();
}

// The dictionary's entries without its /Title.
std::string without_title(std::string_view entries) {
    std::size_t at = entries.find("/Title");
    // An occurrence followed by a letter or digit, such as /TitleX, is another key and is passed
    // over.
    while (at != std::string_view::npos && at + 6 < entries.size() &&
           (std::isalnum(static_cast<unsigned char>(entries[at + 6])) != 0)) {
        at = entries.find("/Title", at + 6);
    }
    if (at == std::string_view::npos) {
        return std::string(entries);
    }
    std::size_t value = at + 6;
    while (value < entries.size() && is_space(entries[value])) {
        ++value;
    }
    const std::size_t end = string_end(entries, value);
    return std::string(entries.substr(0, at)).append(entries.substr(end));
}

// A PDF text string: UTF-16BE with its byte-order mark, in hex.
std::string pdf_text(std::string_view utf8) {
    // é (C3 A9) becomes 00E9, so the title é is written <FEFF00E9>; U+1F600 is split into the
    // surrogates D83D and DE00.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string hex = "<FEFF";
    auto unit = [&](std::uint32_t value) {
        for (int shift = 12; shift >= 0; shift -= 4) {
            hex.push_back(kHex[(value >> shift) & 0xF]);
        }
    };
    const std::string text = decode_utf8_lossy(utf8);
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        std::uint32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (std::size_t i = 1; i < length && at + i < text.size(); ++i) {
            code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
        }
        at += length;
        if (code >= 0x10000) {
            code -= 0x10000;
            unit(0xD800 + (code >> 10));
            unit(0xDC00 + (code & 0x3FF));
        } else {
            unit(code);
        }
    }
    return hex + ">";
}

}  // namespace

bool set_pdf_title(const std::string& path, std::string_view title) {
    const fs::path file = path_from_utf8(path);
    std::error_code error;
    const std::uintmax_t size = fs::file_size(file, error);
    if (error || size < 32) {
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    if (read_at(in, 0, 5) != "%PDF-") {
        return false;
    }
    // The trailer taken is the last one before the last startxref, and both must lie within the
    // tail.
    const std::uint64_t tail_start = size > kTailBytes ? size - kTailBytes : 0;
    const std::string tail = read_at(in, tail_start, kTailBytes);
    const std::size_t startxref = tail.rfind("startxref");
    const std::size_t trailer = tail.rfind("trailer", startxref);
    if (startxref == std::string::npos || trailer == std::string::npos) {
        return false;
    }
    std::size_t at = startxref + 9;
    const auto xref_offset = number(tail, at);
    const std::string_view trailer_dict = std::string_view(tail).substr(trailer, startxref - trailer);
    std::size_t size_at = trailer_dict.find("/Size");
    std::optional<std::uint64_t> objects;
    if (size_at != std::string_view::npos) {
        size_at += 5;
        objects = number(trailer_dict, size_at);
    }
    const auto root = reference(trailer_dict, "/Root");
    if (!xref_offset || !objects || !root || *objects == 0 || *objects > kMostObjects || *xref_offset >= size) {
        return false;
    }

    // The entries of the present document information, when there is one.
    std::string entries;
    if (const auto info = reference(trailer_dict, "/Info")) {
        // Classic entries are 20 bytes each, so /Size 12 reads 12*20+64 = 304 bytes, the 64
        // leaving room for the keyword and the subsection headers.
        const std::string xref = read_at(in, *xref_offset, static_cast<std::size_t>(*objects * 20 + 64));
        if (!xref.starts_with("xref")) {
            return false;
        }
        // Each subsection starts with its first object number and count, and object n's entry lies
        // (n - first) * 20 bytes into it. With 0 8 and /Info 5 0 R, the offset is read 100 bytes
        // in. Running past the bytes read makes number fail, returning false.
        std::size_t line = 4;
        std::optional<std::uint64_t> info_offset;
        while (!info_offset) {
            const auto first = number(xref, line);
            const auto count = number(xref, line);
            if (!first || !count) {
                return false;
            }
            while (line < xref.size() && is_space(xref[line])) {
                ++line;
            }
            if (info->first >= *first && info->first < *first + *count) {
                std::size_t entry = line + static_cast<std::size_t>(info->first - *first) * 20;
                info_offset = number(xref, entry);
                if (!info_offset) {
                    return false;
                }
            }
            line += static_cast<std::size_t>(*count) * 20;
        }
        // The dictionary runs from the first << to the last >> before endobj, so nested
        // dictionaries stay within the kept entries.
        const std::string object = read_at(in, *info_offset, kMostObjectBytes);
        const std::size_t open = object.find("<<");
        const std::size_t end = object.find("endobj");
        const std::size_t close = object.rfind(">>", end);
        if (open == std::string::npos || end == std::string::npos || close == std::string::npos || close < open) {
            return false;
        }
        entries = without_title(std::string_view(object).substr(open + 2, close - open - 2));
    }
    in.close();

    // The new object takes number /Size, one past every number the table covers, and the new
    // trailer raises /Size by one: /Size 12 gives object 12 and /Size 13.
    const std::uint64_t info_object = *objects;
    std::string update = "\n";
    update.append(std::to_string(info_object)).append(" 0 obj\n<<\n/Title ").append(pdf_text(title));
    update.append(entries).append(">>\nendobj\n");
    // The update opens with a newline, so the object starts one byte past the old end; new_xref is
    // taken before xref is appended, so it points at that keyword.
    const std::uint64_t object_offset = size + 1;
    const std::uint64_t new_xref = size + update.size();
    char entry[21];
    // Exactly 20 characters plus the NUL: offset 5000 gives 0000005000 00000 n followed by a space
    // and a newline.
    std::snprintf(entry, sizeof entry, "%010llu 00000 n \n", static_cast<unsigned long long>(object_offset));
    update.append("xref\n").append(std::to_string(info_object)).append(" 1\n").append(entry);
    update.append("trailer\n<<\n/Size ").append(std::to_string(info_object + 1));
    update.append("\n/Root ").append(std::to_string(root->first)).append(" ").append(std::to_string(root->second));
    update.append(" R\n/Info ").append(std::to_string(info_object)).append(" 0 R\n/Prev ");
    update.append(std::to_string(*xref_offset)).append("\n>>\nstartxref\n").append(std::to_string(new_xref));
    update.append("\n%%EOF\n");
    // Appending leaves every earlier offset valid, which /Prev and the old table depend on.
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out.write(update.data(), static_cast<std::streamsize>(update.size()));
    out.close();
    return static_cast<bool>(out);
}

}  // namespace corvessa
