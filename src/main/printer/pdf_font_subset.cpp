/*
 * Rewrites a PDF with its embedded TrueType programs cut down to the glyph ids its content uses.
 * subset_file measures the file, loads it with qpdf without recovery, and asks embedded_font_use
 * which glyphs each font program needs. HarfBuzz then subsets each program not marked whole,
 * keeping glyph ids in place. The document is written only when at least one program shrank: to a
 * staged file beside the original, which replaces it by a rename. Beside removes that staged file
 * on every early return, and subset_embedded_fonts turns any escaping exception into a problem.
 */
#include "main/printer/pdf_font_subset.hpp"

#include <hb-subset.h>
#include <hb.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "conversion/output/output_staging.hpp"
#include "main/printer/pdf_glyph_use.hpp"
#include "platform/utf8_path.hpp"

namespace corvessa {

namespace {

namespace fs = std::filesystem;
using Handle = QPDFObjectHandle;

// Shaping is done by the time a PDF is written: these tables are dead weight.
constexpr std::array kLayoutTables = {"GSUB", "GPOS", "GDEF", "BASE", "JSTF", "MATH", "kern", "kerx", "morx", "mort"};

// Overloads of one deleter, so the single HbPtr template frees each HarfBuzz type with its own
// destroy call.
struct HbFree {
    void operator()(hb_blob_t* blob) const { hb_blob_destroy(blob); }
    void operator()(hb_face_t* face) const { hb_face_destroy(face); }
    void operator()(hb_subset_input_t* input) const { hb_subset_input_destroy(input); }
};
template <typename T>
using HbPtr = std::unique_ptr<T, HbFree>;

// The font program with only `glyphs` (and their composite parts) left in
// it, each at its own id; nothing when HarfBuzz cannot read or write it.
std::optional<std::string> subset_program(std::string_view program, const std::vector<bool>& glyphs) {
    // Read-only mode: HarfBuzz uses program's bytes without copying them, so they must outlive
    // blob, face and every face made from them, which all end within this function.
    const HbPtr<hb_blob_t> blob(hb_blob_create(program.data(), static_cast<unsigned>(program.size()),
                                               HB_MEMORY_MODE_READONLY, nullptr, nullptr));
    // A collection's first face is the one PDF viewers read.
    const HbPtr<hb_face_t> face(hb_face_create(blob.get(), 0));
    const HbPtr<hb_subset_input_t> input(hb_subset_input_create_or_fail());
    // A program HarfBuzz cannot read yields a face with no glyphs, which is refused here like a
    // failed input allocation.
    if (!input || hb_face_get_glyph_count(face.get()) == 0) {
        return std::nullopt;
    }
    hb_set_t* kept = hb_subset_input_glyph_set(input.get());
    // Index equals glyph id, so the 65536 flags from the glyph walk map straight onto the kept
    // set.
    for (std::size_t gid = 0; gid < glyphs.size(); ++gid) {
        if (glyphs[gid]) {
            hb_set_add(kept, static_cast<hb_codepoint_t>(gid));
        }
    }
    hb_set_t* dropped = hb_subset_input_set(input.get(), HB_SUBSET_SETS_DROP_TABLE_TAG);
    for (const char* tag : kLayoutTables) {
        hb_set_add(dropped, hb_tag_from_string(tag, 4));
    }
    // Hints stay: pages are to render as before.
    hb_subset_input_set_flags(input.get(), HB_SUBSET_FLAGS_RETAIN_GIDS | HB_SUBSET_FLAGS_NOTDEF_OUTLINE);
    // RETAIN_GIDS leaves each kept glyph at its old id and empty slots for dropped ones; this is
    // what lets content codes, widths and CIDToGIDMap stay untouched. NOTDEF_OUTLINE keeps glyph 0
    // drawable.
    const HbPtr<hb_face_t> subset(hb_subset_or_fail(face.get(), input.get()));
    if (!subset) {
        return std::nullopt;
    }
    // The subset face serialised into one blob, which HbPtr releases after its bytes are copied
    // below.
    const HbPtr<hb_blob_t> result(hb_face_reference_blob(subset.get()));
    unsigned length = 0;
    const char* data = hb_blob_get_data(result.get(), &length);
    if (data == nullptr || length == 0) {
        return std::nullopt;
    }
    return std::string(data, length);
}

// A hidden file beside the PDF, gone unless moved into place.
class Beside {
public:
    explicit Beside(std::string path) : path_(std::move(path)) {}
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;
    // Runs on every return that did not move the file, so a failed or stopped rewrite leaves
    // nothing beside the PDF.
    ~Beside() {
        if (!path_.empty()) {
            staging::remove_file(path_);
        }
    }
    const std::string& path() const { return path_; }
    std::expected<void, std::string> move_onto(const std::string& target) {
        auto moved = staging::replace_file(path_, target);
        if (moved) {
            // An empty path tells the destructor the file now lives at target and must not be
            // removed.
            path_.clear();
        }
        return moved;
    }

private:
    std::string path_;
};

std::unexpected<FontSubsetProblem> problem(FontSubsetSkip reason, std::string detail) {
    return std::unexpected(FontSubsetProblem{reason, std::move(detail)});
}

std::expected<FontSubsetFigures, FontSubsetProblem> subset_file(const std::string& pdf_path, const std::stop_token& stop) {
    FontSubsetFigures figures;
    std::error_code error;
    // Measured first, so the figures carry the original size even when nothing is subset.
    figures.bytes_before = fs::file_size(path_from_utf8(pdf_path), error);
    if (error) {
        return problem(FontSubsetSkip::unreadable, error.message());
    }
    // Stays equal to bytes_before on every path that does not replace the file.
    figures.bytes_after = figures.bytes_before;

    QPDF pdf;
    // Warnings are not printed but still recorded; the anyWarnings checks below turn any of them
    // into a refusal.
    pdf.setSuppressWarnings(true);
    // A file that needs repairing is not rewritten from a guess.
    pdf.setAttemptRecovery(false);
    try {
        pdf.processFile(pdf_path.c_str());
    } catch (const std::exception& e) {
        return problem(FontSubsetSkip::unreadable, e.what());
    }
    auto use = embedded_font_use(pdf, stop);
    if (!use) {
        return std::unexpected(std::move(use.error()));
    }
    // Checked after the glyph walk as well, since warnings can arise while the walk reads objects
    // and streams.
    if (pdf.anyWarnings()) {
        return problem(FontSubsetSkip::unreadable, "the PDF is damaged");
    }

    for (auto& [id, font] : *use) {
        if (stop.stop_requested()) {
            return problem(FontSubsetSkip::stopped, "stopped");
        }
        std::optional<std::string> smaller;
        std::size_t size = 0;
        // A program marked whole keeps size 0 and no smaller data, so it is counted below as kept
        // whole.
        if (!font.whole) {
            try {
                const auto data = font.file.getStreamData(qpdf_dl_generalized);
                size = data->getSize();
                smaller = subset_program({reinterpret_cast<const char*>(data->getBuffer()), size}, font.glyphs);
            } catch (const std::exception&) {
                smaller.reset();  // a font file that cannot be decoded stays as it is
            }
        }
        // The decoded program is the measure: a subset no smaller than it, as when every glyph is
        // drawn, keeps the original.
        if (!smaller || smaller->size() >= size) {
            ++figures.fonts_kept_whole;
            continue;
        }
        const auto length = static_cast<long long>(smaller->size());
        // Null filter and parameters: the new bytes are stored unencoded in the object, and
        // /Length1, the decoded length of the font program, is set to match them.
        font.file.replaceStreamData(std::move(*smaller), Handle::newNull(), Handle::newNull());
        font.file.getDict().replaceKey("/Length1", Handle::newInteger(length));
        ++figures.fonts_subset;
    }
    // Nothing changed: the file is not rewritten and bytes_after still equals bytes_before.
    if (figures.fonts_subset == 0) {
        return figures;
    }

    const fs::path path = path_from_utf8(pdf_path);
    // Staged in the PDF's own folder, so the final replace is a rename within one file system.
    auto made = staging::make_file(utf8_from_path(path.parent_path()), ".pdf", pdf_path);
    if (!made) {
        return problem(FontSubsetSkip::not_written, made.error());
    }
    Beside written(std::move(*made));
    try {
        QPDFWriter writer(pdf, written.path().c_str());
        // The web engine writes each small object on its own; in streams
        // they take a fifth of a long document's size less.
        writer.setObjectStreamMode(qpdf_o_generate);
        writer.write();
    } catch (const std::exception& e) {
        return problem(FontSubsetSkip::not_written, e.what());
    }
    // qpdf can note problems while writing without throwing; such a file is not put in place of
    // the original.
    if (pdf.anyWarnings()) {
        return problem(FontSubsetSkip::not_written, "the PDF could not be written faithfully");
    }
    // The last stop check; from here on the original is replaced.
    if (stop.stop_requested()) {
        return problem(FontSubsetSkip::stopped, "stopped");
    }
    // Measured at the staged path, before the move.
    const auto bytes_after = fs::file_size(path_from_utf8(written.path()), error);
    if (error) {
        return problem(FontSubsetSkip::not_written, error.message());
    }
    if (auto moved = written.move_onto(pdf_path); !moved) {
        return problem(FontSubsetSkip::not_written, moved.error());
    }
    // Set only after the move succeeded, so a failed replace never reports a size the file does
    // not have.
    figures.bytes_after = bytes_after;
    return figures;
}

}  // namespace

// noexcept holds because every exception, including ones not derived from std::exception, becomes
// an unreadable problem.
std::expected<FontSubsetFigures, FontSubsetProblem> subset_embedded_fonts(const std::string& pdf_path,
                                                                          std::stop_token stop) noexcept {
    try {
        return subset_file(pdf_path, stop);
    } catch (const std::exception& e) {
        return problem(FontSubsetSkip::unreadable, e.what());
    } catch (...) {
        return problem(FontSubsetSkip::unreadable, "unknown failure");
    }
}

}  // namespace corvessa
