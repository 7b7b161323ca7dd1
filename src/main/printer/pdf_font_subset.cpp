#include "printer/pdf_font_subset.hpp"

#include <hb-subset.h>
#include <hb.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFAnnotationObjectHelper.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <array>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "conversion/output_staging.hpp"
#include "conversion/utf8_path.hpp"

namespace corvessa {

namespace {

namespace fs = std::filesystem;
using Handle = QPDFObjectHandle;

// Glyph ids are 16 bits in TrueType and in Identity-H codes alike.
constexpr std::size_t kGlyphIds = 1 << 16;
// Forms within forms (or patterns, Type 3 glyphs) deeper than this are taken
// as a loop.
constexpr int kMaxDepth = 32;
// A file whose forms multiply past this many content streams is left alone.
constexpr std::size_t kMaxStreams = 100'000;

// Shaping is done by the time a PDF is written: these tables are dead weight.
constexpr std::array kLayoutTables = {"GSUB", "GPOS", "GDEF", "BASE", "JSTF", "MATH", "kern", "kerx", "morx", "mort"};

// Ends the step early; the file stays as it was.
struct GiveUp : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct StopRequested {};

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
    const HbPtr<hb_blob_t> blob(hb_blob_create(program.data(), static_cast<unsigned>(program.size()),
                                               HB_MEMORY_MODE_READONLY, nullptr, nullptr));
    // A collection's first face is the one PDF viewers read.
    const HbPtr<hb_face_t> face(hb_face_create(blob.get(), 0));
    const HbPtr<hb_subset_input_t> input(hb_subset_input_create_or_fail());
    if (!input || hb_face_get_glyph_count(face.get()) == 0) {
        return std::nullopt;
    }
    hb_set_t* kept = hb_subset_input_glyph_set(input.get());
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
    const HbPtr<hb_face_t> subset(hb_subset_or_fail(face.get(), input.get()));
    if (!subset) {
        return std::nullopt;
    }
    const HbPtr<hb_blob_t> result(hb_face_reference_blob(subset.get()));
    unsigned length = 0;
    const char* data = hb_blob_get_data(result.get(), &length);
    if (data == nullptr || length == 0) {
        return std::nullopt;
    }
    return std::string(data, length);
}

// qpdf warns, and answers null, when a key is asked of what is no dictionary.
Handle entry(Handle object, const std::string& key) {
    if (object.isStream()) {
        object = object.getDict();
    }
    return object.isDictionary() ? object.getKey(key) : Handle::newNull();
}

Handle first_item(Handle array) {
    return array.isArray() && array.getArrayNItems() > 0 ? array.getArrayItem(0) : Handle::newNull();
}

// One embedded font file and the glyphs drawn with it.
struct Program {
    Handle stream;
    std::vector<bool> glyphs = std::vector<bool>(kGlyphIds);
    bool whole = false;
};

// How a font's string codes become glyph ids.
struct FontReading {
    enum class Kind { unused, cid, type3 };
    Kind kind = Kind::unused;
    Program* program = nullptr;
    std::vector<std::uint16_t> cid_to_gid;  // empty: the identity
};

struct Font {
    Handle dict = Handle::newNull();
    std::shared_ptr<const FontReading> reading;
};

class ContentWalker;

// Walks everything that can draw text (pages, their annotations' appearances,
// forms, tiling patterns, soft masks, Type 3 glyphs) and notes, per embedded
// font file, the glyphs shown with it.
class GlyphUse {
public:
    explicit GlyphUse(std::stop_token stop) : stop_(std::move(stop)) {}

    void walk_document(QPDF& pdf);

    std::map<QPDFObjGen, Program>& programs() { return programs_; }

    Font font(Handle dict) {
        if (!dict.isIndirect()) {
            return {dict, std::make_shared<const FontReading>(read(dict))};
        }
        auto [at, added] = readings_.try_emplace(dict.getObjGen());
        if (added) {
            at->second = std::make_shared<const FontReading>(read(dict));
        }
        return {dict, at->second};
    }

    void show(const FontReading& reading, const std::string& codes) {
        if (reading.kind != FontReading::Kind::cid) {
            return;
        }
        Program& program = *reading.program;
        if (codes.size() % 2 != 0) {
            program.whole = true;
            return;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(codes.data());
        for (std::size_t i = 0; i < codes.size(); i += 2) {
            const std::size_t cid = (std::size_t{bytes[i]} << 8) | bytes[i + 1];
            if (reading.cid_to_gid.empty()) {
                program.glyphs[cid] = true;
            } else if (cid < reading.cid_to_gid.size()) {
                program.glyphs[reading.cid_to_gid[cid]] = true;
            }
        }
    }

    void walk_form(Handle stream, Handle resources, const Font& font, int depth);
    void walk_type3(Handle font, Handle resources, int depth);

private:
    friend class ContentWalker;

    template <typename Parse>
    void walk(Handle resources, const Font& font, int depth, Parse parse);

    // True the first time `object` is walked with these resources and this
    // inherited font; a direct dictionary has no identity to tell a repeat by.
    bool first_walk(Handle object, bool own_resources, Handle resources, Font font);
    FontReading read(Handle font);
    // Leaves every font file under `font` as it is.
    void keep_whole(Handle font);
    Program& program(Handle stream) { return programs_.try_emplace(stream.getObjGen(), Program{stream}).first->second; }

    std::stop_token stop_;
    std::map<QPDFObjGen, Program> programs_;
    std::map<QPDFObjGen, std::shared_ptr<const FontReading>> readings_;
    std::set<std::tuple<QPDFObjGen, QPDFObjGen, QPDFObjGen>> walked_;
    std::size_t streams_ = 0;
};

class ContentWalker final : public QPDFObjectHandle::ParserCallbacks {
public:
    ContentWalker(GlyphUse& use, Handle resources, Font font, int depth)
        : use_(use), resources_(std::move(resources)), font_(std::move(font)), depth_(depth) {}

    void handleObject(QPDFObjectHandle object) override {
        if (!object.isOperator()) {
            operands_.push_back(object);
            return;
        }
        run(object.getOperatorValue());
        operands_.clear();
    }
    void handleEOF() override {}

private:
    Handle resource(const std::string& category, Handle name) {
        return name.isName() ? entry(entry(resources_, category), name.getName()) : Handle::newNull();
    }
    Handle last() { return operands_.empty() ? Handle::newNull() : operands_.back(); }

    void select(Handle dict) {
        if (!dict.isDictionary()) {
            return;
        }
        font_ = use_.font(dict);
        if (font_.reading->kind == FontReading::Kind::type3) {
            use_.walk_type3(dict, resources_, depth_ + 1);
        }
    }

    void show(Handle text) {
        if (text.isString() && font_.reading) {
            use_.show(*font_.reading, text.getStringValue());
        }
    }

    void run(const std::string& op) {
        if (op == "q") {
            saved_.push_back(font_);
        } else if (op == "Q") {
            if (!saved_.empty()) {
                font_ = std::move(saved_.back());
                saved_.pop_back();
            }
        } else if (op == "Tf") {
            if (operands_.size() >= 2) {
                select(resource("/Font", operands_[operands_.size() - 2]));
            }
        } else if (op == "Tj" || op == "'" || op == "\"") {
            show(last());
        } else if (op == "TJ") {
            if (Handle items = last(); items.isArray()) {
                for (Handle item : items.aitems()) {
                    show(item);
                }
            }
        } else if (op == "gs") {
            Handle state = resource("/ExtGState", last());
            select(first_item(entry(state, "/Font")));
            if (Handle group = entry(entry(state, "/SMask"), "/G"); group.isStream()) {
                use_.walk_form(group, resources_, {}, depth_ + 1);
            }
        } else if (op == "Do") {
            Handle object = resource("/XObject", last());
            if (object.isStream() && entry(object, "/Subtype").isNameAndEquals("/Form")) {
                use_.walk_form(object, resources_, font_, depth_ + 1);
            }
        } else if (op == "scn" || op == "SCN") {
            Handle pattern = resource("/Pattern", last());
            if (pattern.isStream()) {  // a tiling pattern; shadings draw no text
                use_.walk_form(pattern, resources_, {}, depth_ + 1);
            }
        }
    }

    GlyphUse& use_;
    Handle resources_;
    Font font_;
    int depth_;
    std::vector<Handle> operands_;
    std::vector<Font> saved_;
};

template <typename Parse>
void GlyphUse::walk(Handle resources, const Font& font, int depth, Parse parse) {
    if (stop_.stop_requested()) {
        throw StopRequested{};
    }
    if (depth > kMaxDepth || ++streams_ > kMaxStreams) {
        throw GiveUp("content nested too deep or too often");
    }
    ContentWalker walker(*this, std::move(resources), font, depth);
    parse(walker);
}

bool GlyphUse::first_walk(Handle object, bool own_resources, Handle resources, Font font) {
    const bool resources_known = own_resources || resources.isIndirect() || !resources.isDictionary();
    const bool font_known = font.dict.isIndirect() || !font.dict.isDictionary();
    if (!object.isIndirect() || !resources_known || !font_known) {
        return true;
    }
    const QPDFObjGen by = own_resources || !resources.isIndirect() ? QPDFObjGen() : resources.getObjGen();
    const QPDFObjGen with = font.dict.isIndirect() ? font.dict.getObjGen() : QPDFObjGen();
    return walked_.emplace(object.getObjGen(), by, with).second;
}

void GlyphUse::walk_form(Handle stream, Handle resources, const Font& font, int depth) {
    Handle own = entry(stream, "/Resources");
    if (own.isDictionary()) {
        resources = own;
    }
    if (first_walk(stream, own.isDictionary(), resources, font)) {
        walk(resources, font, depth, [&](ContentWalker& walker) { stream.parseAsContents(&walker); });
    }
}

void GlyphUse::walk_type3(Handle font, Handle resources, int depth) {
    Handle own = entry(font, "/Resources");
    if (own.isDictionary()) {
        resources = own;
    }
    Handle procs = entry(font, "/CharProcs");
    if (!procs.isDictionary() || !first_walk(font, own.isDictionary(), resources, {})) {
        return;
    }
    for (auto [name, glyph] : procs.ditems()) {
        if (glyph.isStream()) {
            walk(resources, {}, depth, [&](ContentWalker& walker) { glyph.parseAsContents(&walker); });
        }
    }
}

FontReading GlyphUse::read(Handle font) {
    FontReading reading;
    Handle subtype = entry(font, "/Subtype");
    if (subtype.isNameAndEquals("/Type3")) {
        reading.kind = FontReading::Kind::type3;
        return reading;
    }
    if (subtype.isNameAndEquals("/Type0")) {
        Handle encoding = entry(font, "/Encoding");
        Handle descendant = first_item(entry(font, "/DescendantFonts"));
        Handle file = entry(entry(descendant, "/FontDescriptor"), "/FontFile2");
        Handle map = entry(descendant, "/CIDToGIDMap");
        // Two-byte codes that are CIDs; anything else needs a CMap read.
        const bool identity = encoding.isNameAndEquals("/Identity-H") || encoding.isNameAndEquals("/Identity-V");
        if (identity && entry(descendant, "/Subtype").isNameAndEquals("/CIDFontType2") && file.isStream()) {
            if (map.isNull() || map.isNameAndEquals("/Identity")) {
                reading.kind = FontReading::Kind::cid;
            } else if (map.isStream()) {
                const auto bytes = map.getStreamData(qpdf_dl_generalized);
                if (bytes->getSize() % 2 == 0) {
                    const unsigned char* at = bytes->getBuffer();
                    reading.cid_to_gid.reserve(bytes->getSize() / 2);
                    for (std::size_t i = 0; i < bytes->getSize(); i += 2) {
                        reading.cid_to_gid.push_back(static_cast<std::uint16_t>((at[i] << 8) | at[i + 1]));
                    }
                    reading.kind = FontReading::Kind::cid;
                }
            }
        }
        if (reading.kind == FontReading::Kind::cid) {
            reading.program = &program(file);
            return reading;
        }
    }
    // Simple fonts map codes through encodings and the font's cmap, a guess
    // that would lose text when wrong.
    keep_whole(font);
    return reading;
}

void GlyphUse::keep_whole(Handle font) {
    std::vector<Handle> descriptors{entry(font, "/FontDescriptor")};
    if (Handle descendants = entry(font, "/DescendantFonts"); descendants.isArray()) {
        for (Handle descendant : descendants.aitems()) {
            descriptors.push_back(entry(descendant, "/FontDescriptor"));
        }
    }
    for (Handle descriptor : descriptors) {
        for (const char* key : {"/FontFile", "/FontFile2", "/FontFile3"}) {
            if (Handle file = entry(descriptor, key); file.isStream()) {
                program(file).whole = true;
            }
        }
    }
}

void GlyphUse::walk_document(QPDF& pdf) {
    for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
        Handle resources = page.getAttribute("/Resources", false);
        walk(resources, {}, 0, [&](ContentWalker& walker) { page.parseContents(&walker); });
        for (QPDFAnnotationObjectHelper& annotation : page.getAnnotations()) {
            Handle appearances = entry(annotation.getObjectHandle(), "/AP");
            for (const char* state : {"/N", "/R", "/D"}) {
                Handle appearance = entry(appearances, state);
                if (appearance.isStream()) {
                    walk_form(appearance, resources, {}, 1);
                } else if (appearance.isDictionary()) {
                    for (auto [name, form] : appearance.ditems()) {
                        if (form.isStream()) {
                            walk_form(form, resources, {}, 1);
                        }
                    }
                }
            }
        }
    }
    // A form's fields are filled in later with these fonts, whatever the pages show now.
    Handle form_fonts = entry(entry(entry(pdf.getRoot(), "/AcroForm"), "/DR"), "/Font");
    if (form_fonts.isDictionary()) {
        for (auto [name, font] : form_fonts.ditems()) {
            keep_whole(font);
        }
    }
}

// A hidden file beside the PDF, gone unless moved into place.
class Beside {
public:
    explicit Beside(std::string path) : path_(std::move(path)) {}
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;
    ~Beside() {
        if (!path_.empty()) {
            staging::remove_file(path_);
        }
    }
    const std::string& path() const { return path_; }
    std::expected<void, std::string> move_onto(const std::string& target) {
        auto moved = staging::replace_file(path_, target);
        if (moved) {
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
    figures.bytes_before = fs::file_size(path_from_utf8(pdf_path), error);
    if (error) {
        return problem(FontSubsetSkip::unreadable, error.message());
    }
    figures.bytes_after = figures.bytes_before;

    QPDF pdf;
    pdf.setSuppressWarnings(true);
    // A file that needs repairing is not rewritten from a guess.
    pdf.setAttemptRecovery(false);
    GlyphUse use(stop);
    try {
        pdf.processFile(pdf_path.c_str());
        use.walk_document(pdf);
    } catch (const StopRequested&) {
        return problem(FontSubsetSkip::stopped, "stopped");
    } catch (const std::exception& e) {
        return problem(FontSubsetSkip::unreadable, e.what());
    }
    if (pdf.anyWarnings()) {
        return problem(FontSubsetSkip::unreadable, "the PDF is damaged");
    }

    for (auto& [id, program] : use.programs()) {
        if (stop.stop_requested()) {
            return problem(FontSubsetSkip::stopped, "stopped");
        }
        std::optional<std::string> smaller;
        std::size_t size = 0;
        if (!program.whole) {
            try {
                const auto data = program.stream.getStreamData(qpdf_dl_generalized);
                size = data->getSize();
                smaller = subset_program({reinterpret_cast<const char*>(data->getBuffer()), size}, program.glyphs);
            } catch (const std::exception&) {
                smaller.reset();  // a font file that cannot be decoded stays as it is
            }
        }
        if (!smaller || smaller->size() >= size) {
            ++figures.fonts_kept_whole;
            continue;
        }
        const auto length = static_cast<long long>(smaller->size());
        program.stream.replaceStreamData(std::move(*smaller), Handle::newNull(), Handle::newNull());
        program.stream.getDict().replaceKey("/Length1", Handle::newInteger(length));
        ++figures.fonts_subset;
    }
    if (figures.fonts_subset == 0) {
        return figures;
    }

    const fs::path path = path_from_utf8(pdf_path);
    auto made = staging::make_file(utf8_from_path(path.parent_path()), ".pdf", pdf_path);
    if (!made) {
        return problem(FontSubsetSkip::not_written, made.error());
    }
    Beside written(std::move(*made));
    try {
        QPDFWriter writer(pdf, written.path().c_str());
        writer.write();
    } catch (const std::exception& e) {
        return problem(FontSubsetSkip::not_written, e.what());
    }
    if (pdf.anyWarnings()) {
        return problem(FontSubsetSkip::not_written, "the PDF could not be written faithfully");
    }
    if (stop.stop_requested()) {
        return problem(FontSubsetSkip::stopped, "stopped");
    }
    const auto bytes_after = fs::file_size(path_from_utf8(written.path()), error);
    if (error) {
        return problem(FontSubsetSkip::not_written, error.message());
    }
    if (auto moved = written.move_onto(pdf_path); !moved) {
        return problem(FontSubsetSkip::not_written, moved.error());
    }
    figures.bytes_after = bytes_after;
    return figures;
}

}  // namespace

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
