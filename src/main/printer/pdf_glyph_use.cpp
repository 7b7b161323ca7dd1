/*
 * Finds, for each embedded font program, which glyph ids the PDF can draw, or marks the program to
 * be kept whole. GlyphUse walks each page's joined content streams and its annotations' appearance
 * streams; through ContentWalker it follows the forms, soft-mask groups, tiling patterns and Type
 * 3 glyph procedures they reach, each with the resources in force. ContentWalker tokenises
 * operators, tracks the current font across q/Q, Tf and gs, and maps shown string codes to glyph
 * ids for Identity-encoded CIDFontType2 fonts. Every other font, and the form-field fonts, make
 * their programs whole. Fonts, name lookups and walked combinations are cached so shared forms are
 * not walked again, and GiveUp or StopRequested ends the walk with a FontSubsetProblem.
 */
#include "main/printer/pdf_glyph_use.hpp"

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/QPDFAnnotationObjectHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFTokenizer.hh>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace corvessa {

namespace {

using Handle = QPDFObjectHandle;
using Token = QPDFTokenizer::token_type_e;

// Glyph ids are 16 bits in TrueType and in Identity-H codes alike.
constexpr std::size_t kGlyphIds = 1 << 16;
// Forms within forms (or patterns, Type 3 glyphs) deeper than this are taken
// as a loop.
constexpr int kMaxDepth = 32;
// A file whose forms multiply past this many content streams is left alone.
constexpr std::size_t kMaxStreams = 100'000;

// Derives from std::runtime_error, so embedded_font_use reports it as unreadable with its message.
struct GiveUp : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Not a std::exception, so only its own handler catches it and a stop is never reported as a
// damaged file.
struct StopRequested {};

// qpdf warns, and answers null, when a key is asked of what is no dictionary.
Handle entry(Handle object, const std::string& key) {
    // A stream's keys live in its dictionary, so streams and dictionaries are read alike.
    if (object.isStream()) {
        object = object.getDict();
    }
    return object.isDictionary() ? object.getKey(key) : Handle::newNull();
}

Handle first_item(Handle array) {
    return array.isArray() && array.getArrayNItems() > 0 ? array.getArrayItem(0) : Handle::newNull();
}

// A font as the content shows it: how its string codes become glyph ids.
struct Font {
    // other: glyph use is not tracked and the program was marked whole; cid: two-byte codes mapped
    // to glyph ids; type3: glyphs are content streams walked in turn.
    enum class Kind { other, cid, type3 };
    Kind kind = Kind::other;
    Handle dict;
    // Points into GlyphUse::files_; std::map entries never move, so the pointer stays valid while
    // the GlyphUse lives.
    EmbeddedFontUse* use = nullptr;
    // Indexed by CID; CIDs past its end mark no glyph.
    std::vector<std::uint16_t> cid_to_gid;  // empty: the identity
};

// A resource dictionary and what tells it apart: its own object, or, when it
// is direct, the object holding it; none when unknown.
struct Resources {
    Handle dict = Handle::newNull();
    // Default-constructed, thus not indirect, when the resources cannot be told apart, which turns
    // the caches off for them.
    QPDFObjGen id;
};

// `owner`'s own resources, or else those it inherits.
Resources resources_of(Handle owner, const Resources& inherited) {
    // Direct resources borrow their owner's id, as they cannot change without the owner: form 12 0
    // R with inline resources gets id 12 0.
    Handle own = entry(owner, "/Resources");
    if (!own.isDictionary()) {
        return inherited;
    }
    return {own, own.isIndirect() ? own.getObjGen() : owner.getObjGen()};
}

class GlyphUse {
public:
    explicit GlyphUse(std::stop_token stop) : stop_(std::move(stop)) {}

    void walk_document(QPDF& pdf);
    // Moves the map out, so call it once, after walk_document.
    std::map<QPDFObjGen, EmbeddedFontUse> take() { return std::move(files_); }

    const Font* font_named(const Resources& resources, const std::string& name);
    const Font* font(Handle dict);

    void walk_form(Handle stream, const Resources& inherited, const Font* font, int depth);
    void walk_type3(const Font& font, const Resources& inherited, int depth);

private:
    // Each answers whether what was walked drew the same whatever the
    // resources and the inherited font.
    bool walk(std::shared_ptr<InputSource> input, const Resources& resources, const Font* font, int depth);
    bool walk_stream(Handle stream, const Resources& resources, const Font* font, int depth);
    // True the first time `object` is walked with these resources and this
    // inherited font, or when a repeat cannot be told.
    bool first_walk(Handle object, const Resources& resources, const Font* font);
    Font read(Handle dict);
    // One entry per program object, created with 65536 false flags on first sight; fonts that
    // share a program gather their glyphs into the same entry.
    EmbeddedFontUse& file(Handle stream) {
        return files_.try_emplace(stream.getObjGen(), EmbeddedFontUse{stream, std::vector<bool>(kGlyphIds)})
            .first->second;
    }
    // Leaves every font file under `font` as it is.
    void keep_whole(Handle font);

    std::stop_token stop_;
    std::map<QPDFObjGen, EmbeddedFontUse> files_;
    // Indirect font dictionaries, each read once by id and kept alive for the raw pointers walkers
    // hold.
    std::map<QPDFObjGen, std::unique_ptr<Font>> fonts_;
    // Direct fonts cannot be told apart, so each lookup reads a new Font, kept here for the same
    // reason.
    std::vector<std::unique_ptr<Font>> direct_fonts_;
    // Lookups of a font name within resources with a known id, misses cached as nullptr.
    std::map<std::pair<QPDFObjGen, std::string>, const Font*> names_;
    // Object, resources and inherited-font ids already walked together.
    std::set<std::tuple<QPDFObjGen, QPDFObjGen, QPDFObjGen>> walked_;
    // Walked once for all: a page's direct resources would otherwise have a
    // Type 3 font's glyphs walked again on every page.
    std::set<QPDFObjGen> self_contained_;
    // Every stream walked, counted against kMaxStreams.
    std::size_t streams_ = 0;
};

// One content stream's operators, with the text font in force.
class ContentWalker {
public:
    // inherited_ and font_ both start at the caller's font; only font_ changes as the stream
    // selects fonts.
    ContentWalker(GlyphUse& use, const Resources& resources, const Font* font, int depth)
        : use_(use), resources_(resources), inherited_(font), font_(font), depth_(depth) {}

    // True when nothing was looked up in the resources and no text was
    // shown with the inherited font.
    bool walk(const std::shared_ptr<InputSource>& input) {
        // allowEOF makes the end of input a tt_eof token instead of an error.
        QPDFTokenizer tokenizer;
        tokenizer.allowEOF();
        for (;;) {
            // The third argument asks for bad tokens as tt_bad rather than a throw, so the walker
            // can give up with its own message.
            const QPDFTokenizer::Token token = tokenizer.readToken(input, "content", true);
            const Token type = token.getType();
            if (type == Token::tt_eof) {
                return !depends_;
            }
            if (type == Token::tt_bad) {
                throw GiveUp("content stream: " + token.getErrorMessage());
            }
            // Operands collect until an operator word; run then uses them and they are cleared for
            // the next operator.
            if (type == Token::tt_word) {
                run(token.getValue());
                operands_.clear();
                strings_in_array_.clear();
                // ID begins raw image bytes that must not be read as tokens; expectInlineImage has
                // the tokenizer take everything up to EI as one token.
                if (token.getValue() == "ID") {
                    // The one character after ID belongs to neither.
                    char skipped = 0;
                    input->read(&skipped, 1);
                    tokenizer.expectInlineImage(input);
                    if (tokenizer.readToken(input, "content", true).getType() != Token::tt_inline_image) {
                        throw GiveUp("content stream: an inline image without its end");
                    }
                }
            } else if (type == Token::tt_array_open) {
                // Array and dictionary contents never become operands; the closing token pushes
                // one placeholder, so positions count an array as a single operand. "[(a) 5 (b)]
                // TJ" leaves strings_in_array_ as ["a", "b"], and "/F1 12 Tf" leaves operands /F1
                // and 12.
                ++arrays_;
            } else if (type == Token::tt_array_close) {
                // An unbalanced close leaves the count at zero instead of going negative.
                arrays_ -= arrays_ > 0 ? 1 : 0;
                operands_.push_back({type, {}});
            } else if (type == Token::tt_dict_open) {
                ++dicts_;
            } else if (type == Token::tt_dict_close) {
                dicts_ -= dicts_ > 0 ? 1 : 0;
                operands_.push_back({type, {}});
            } else if (arrays_ > 0 && type == Token::tt_string) {
                strings_in_array_.push_back(token.getValue());
            } else if (arrays_ == 0 && dicts_ == 0) {
                operands_.push_back({type, token.getValue()});
            }
        }
    }

private:
    struct Operand {
        Token type;
        std::string value;
    };

    // The operand `back` places from the operator, when it is of `type`.
    const std::string* operand(std::size_t back, Token type) const {
        // back counts from 1, the operand just before the operator; too few operands give nullptr.
        if (operands_.size() < back) {
            return nullptr;
        }
        const Operand& found = operands_[operands_.size() - back];
        return found.type == type ? &found.value : nullptr;
    }

    Handle resource(const std::string& category, std::size_t back) {
        // Any resource lookup makes the result depend on the resources, even when the name is
        // missing.
        depends_ = true;
        const std::string* name = operand(back, Token::tt_name);
        return name != nullptr ? entry(entry(resources_.dict, category), *name) : Handle::newNull();
    }

    void select(const Font* font) {
        // An unknown name keeps the current font.
        if (font == nullptr) {
            return;
        }
        font_ = font;
        // A Type 3 font's glyph procedures are walked on selection, whatever text is then shown,
        // with the resources in force.
        if (font->kind == Font::Kind::type3) {
            use_.walk_type3(*font, resources_, depth_ + 1);
        }
    }

    void show(const std::string& codes) {
        // Text in the caller's font means a walk with another inherited font could mark other
        // glyphs.
        if (font_ != nullptr && font_ == inherited_) {
            depends_ = true;
        }
        // Fonts of other kinds were already marked whole when read, so their codes are not traced.
        if (font_ == nullptr || font_->kind != Font::Kind::cid) {
            return;
        }
        std::vector<bool>& glyphs = font_->use->glyphs;
        // An odd byte count cannot be two-byte codes, so the glyph set cannot be trusted and the
        // program stays whole.
        if (codes.size() % 2 != 0) {
            font_->use->whole = true;
            return;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(codes.data());
        for (std::size_t i = 0; i < codes.size(); i += 2) {
            // Big-endian pairs: bytes 0x01 0x2C give CID 300, marked directly with the identity
            // map or as cid_to_gid[300] otherwise.
            const std::size_t cid = (std::size_t{bytes[i]} << 8) | bytes[i + 1];
            if (font_->cid_to_gid.empty()) {
                glyphs[cid] = true;
            } else if (cid < font_->cid_to_gid.size()) {
                glyphs[font_->cid_to_gid[cid]] = true;
            }
        }
    }

    void run(std::string_view op) {
        if (op == "q") {
            // Only the font is saved and restored; a Q without its q is ignored.
            saved_.push_back(font_);
        } else if (op == "Q") {
            if (!saved_.empty()) {
                font_ = saved_.back();
                saved_.pop_back();
            }
        } else if (op == "Tf") {
            // Tf takes the font name second to last, before the size.
            if (const std::string* name = operand(2, Token::tt_name)) {
                depends_ = true;
                select(use_.font_named(resources_, *name));
            }
        } else if (op == "Tj" || op == "'" || op == "\"") {
            if (const std::string* codes = operand(1, Token::tt_string)) {
                show(*codes);
            }
        } else if (op == "TJ") {
            for (const std::string& codes : strings_in_array_) {
                show(codes);
            }
        } else if (op == "gs") {
            Handle state = resource("/ExtGState", 1);
            // An ExtGState /Font entry is an array of font and size, so its first item is the
            // font.
            if (Handle dict = first_item(entry(state, "/Font")); dict.isDictionary()) {
                select(use_.font(dict));
            }
            // A soft mask's group is drawn on its own, so it inherits no font.
            if (Handle group = entry(entry(state, "/SMask"), "/G"); group.isStream()) {
                use_.walk_form(group, resources_, nullptr, depth_ + 1);
            }
        } else if (op == "Do") {
            Handle object = resource("/XObject", 1);
            // Image XObjects are streams too but draw no text, so only forms are walked.
            if (object.isStream() && entry(object, "/Subtype").isNameAndEquals("/Form")) {
                use_.walk_form(object, resources_, font_, depth_ + 1);
            }
        } else if (op == "scn" || op == "SCN") {
            // A tiling pattern; shading patterns draw no text.
            if (Handle pattern = resource("/Pattern", 1); pattern.isStream()) {
                // No inherited font: a pattern cell starts with its own text state.
                use_.walk_form(pattern, resources_, nullptr, depth_ + 1);
            }
        }
    }

    GlyphUse& use_;
    const Resources& resources_;
    const Font* inherited_;
    const Font* font_;
    bool depends_ = false;
    int depth_;
    std::vector<Operand> operands_;
    std::vector<std::string> strings_in_array_;
    int arrays_ = 0;
    int dicts_ = 0;
    std::vector<const Font*> saved_;
};

const Font* GlyphUse::font_named(const Resources& resources, const std::string& name) {
    // Resources without a known id are looked up every time, since no cache key could tell them
    // apart.
    if (!resources.id.isIndirect()) {
        Handle dict = entry(entry(resources.dict, "/Font"), name);
        return dict.isDictionary() ? font(dict) : nullptr;
    }
    // Caches misses as well, so a missing name is looked up once per resources and name.
    auto [at, added] = names_.try_emplace({resources.id, name}, nullptr);
    if (added) {
        Handle dict = entry(entry(resources.dict, "/Font"), name);
        at->second = dict.isDictionary() ? font(dict) : nullptr;
    }
    return at->second;
}

const Font* GlyphUse::font(Handle dict) {
    // A direct dictionary has no id to cache by, so it is read anew each time.
    if (!dict.isIndirect()) {
        return direct_fonts_.emplace_back(std::make_unique<Font>(read(dict))).get();
    }
    auto [at, added] = fonts_.try_emplace(dict.getObjGen());
    if (added) {
        at->second = std::make_unique<Font>(read(dict));
    }
    return at->second.get();
}

Font GlyphUse::read(Handle dict) {
    Font font;
    font.dict = dict;
    Handle subtype = entry(dict, "/Subtype");
    if (subtype.isNameAndEquals("/Type3")) {
        font.kind = Font::Kind::type3;
        return font;
    }
    if (subtype.isNameAndEquals("/Type0")) {
        Handle encoding = entry(dict, "/Encoding");
        Handle descendant = first_item(entry(dict, "/DescendantFonts"));
        Handle program = entry(entry(descendant, "/FontDescriptor"), "/FontFile2");
        Handle map = entry(descendant, "/CIDToGIDMap");
        // Two-byte codes that are CIDs; any other CMap would need reading.
        const bool identity = encoding.isNameAndEquals("/Identity-H") || encoding.isNameAndEquals("/Identity-V");
        // Tracked only when codes are CIDs by an Identity CMap and the descendant is
        // TrueType-based with a FontFile2 program; anything else falls through to keep_whole.
        if (identity && entry(descendant, "/Subtype").isNameAndEquals("/CIDFontType2") && program.isStream()) {
            if (map.isNull() || map.isNameAndEquals("/Identity")) {
                font.kind = Font::Kind::cid;
            } else if (map.isStream()) {
                // Two bytes per CID, big-endian; an odd length leaves the kind as other, so the
                // program is kept whole.
                const auto bytes = map.getStreamData(qpdf_dl_generalized);
                if (bytes->getSize() % 2 == 0) {
                    const unsigned char* at = bytes->getBuffer();
                    font.cid_to_gid.reserve(bytes->getSize() / 2);
                    for (std::size_t i = 0; i < bytes->getSize(); i += 2) {
                        font.cid_to_gid.push_back(static_cast<std::uint16_t>((at[i] << 8) | at[i + 1]));
                    }
                    font.kind = Font::Kind::cid;
                }
            }
        }
        if (font.kind == Font::Kind::cid) {
            // Registers the program, so a font whose text is never shown still gets an entry with
            // no glyphs marked.
            font.use = &file(program);
            return font;
        }
    }
    // A simple font's codes go through an encoding and the font's own cmap:
    // a guess there would lose text.
    keep_whole(dict);
    return font;
}

void GlyphUse::keep_whole(Handle font) {
    // The font's own descriptor and each descendant's, since a Type 0 font keeps its program under
    // its descendants.
    std::vector<Handle> descriptors{entry(font, "/FontDescriptor")};
    if (Handle descendants = entry(font, "/DescendantFonts"); descendants.isArray()) {
        for (Handle descendant : descendants.aitems()) {
            descriptors.push_back(entry(descendant, "/FontDescriptor"));
        }
    }
    for (Handle descriptor : descriptors) {
        for (const char* key : {"/FontFile", "/FontFile2", "/FontFile3"}) {
            if (Handle program = entry(descriptor, key); program.isStream()) {
                // whole is only ever set, never cleared, so a program shared with a tracked CID
                // font still stays whole.
                file(program).whole = true;
            }
        }
    }
}

bool GlyphUse::walk(std::shared_ptr<InputSource> input, const Resources& resources, const Font* font, int depth) {
    // Checked at each stream, so a stop takes effect between streams rather than only at the end.
    if (stop_.stop_requested()) {
        throw StopRequested{};
    }
    // Each nested walk adds 1 to depth, so a form that draws itself stops at 33 levels, and
    // kMaxStreams bounds forms reused many times.
    if (depth > kMaxDepth || ++streams_ > kMaxStreams) {
        throw GiveUp("content nested too deep or too often");
    }
    return ContentWalker(*this, resources, font, depth).walk(input);
}

bool GlyphUse::walk_stream(Handle stream, const Resources& resources, const Font* font, int depth) {
    const auto data = stream.getStreamData(qpdf_dl_generalized);
    return walk(std::make_shared<BufferInputSource>("content", data.get()), resources, font, depth);
}

bool GlyphUse::first_walk(Handle object, const Resources& resources, const Font* font) {
    // Known means an indirect id, or no resources dictionary at all, whose empty id is then the
    // same for every such walk.
    const bool resources_known = resources.id.isIndirect() || !Handle(resources.dict).isDictionary();
    const bool font_known = font == nullptr || font->dict.isIndirect();
    // A self-contained object marks the same glyphs in any context, so a second walk would add
    // nothing.
    if (object.isIndirect() && self_contained_.contains(object.getObjGen())) {
        return false;
    }
    // A repeat cannot be told, so the object is walked again, which may mark no new glyph but is
    // needed for correctness.
    if (!object.isIndirect() || !resources_known || !font_known) {
        return true;
    }
    const QPDFObjGen with = font != nullptr ? font->dict.getObjGen() : QPDFObjGen();
    // emplace's second is true only the first time this triple is seen.
    return walked_.emplace(object.getObjGen(), resources.id, with).second;
}

void GlyphUse::walk_form(Handle stream, const Resources& inherited, const Font* font, int depth) {
    const Resources resources = resources_of(stream, inherited);
    // Marked self-contained only after a walk that looked up no resources and drew no text in the
    // inherited font.
    if (first_walk(stream, resources, font) && walk_stream(stream, resources, font, depth)) {
        self_contained_.insert(stream.getObjGen());
    }
}

void GlyphUse::walk_type3(const Font& font, const Resources& inherited, int depth) {
    const Resources resources = resources_of(font.dict, inherited);
    Handle procs = entry(font.dict, "/CharProcs");
    // Type 3 glyphs get no inherited font, so the font's id with no font is the cache key.
    if (!procs.isDictionary() || !first_walk(font.dict, resources, nullptr)) {
        return;
    }
    bool self_contained = true;
    for (auto [name, glyph] : procs.ditems()) {
        if (glyph.isStream()) {
            // walk_stream comes first in the && so every glyph procedure is walked, even after one
            // that depends on its context.
            self_contained = walk_stream(glyph, resources, nullptr, depth) && self_contained;
        }
    }
    if (self_contained && font.dict.isIndirect()) {
        self_contained_.insert(font.dict.getObjGen());
    }
}

void GlyphUse::walk_document(QPDF& pdf) {
    for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
        // getAttribute finds /Resources on the page or inherited from the page tree; resources_of
        // below then prefers the page's own.
        Handle inherited = page.getAttribute("/Resources", false);
        const Resources resources = resources_of(
            page.getObjectHandle(), {inherited, inherited.isIndirect() ? inherited.getObjGen() : QPDFObjGen()});
        // A page's streams are one content, split anywhere between tokens.
        std::string content;
        for (Handle stream : page.getPageContents()) {
            const auto data = stream.getStreamData(qpdf_dl_generalized);
            // A newline between streams keeps tokens at the joins apart, as two streams form one
            // content.
            content.append(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
            content.push_back('\n');
        }
        // Depth 0 and no font: a page starts with a fresh text state.
        walk(std::make_shared<BufferInputSource>("page", content), resources, nullptr, 0);

        for (QPDFAnnotationObjectHelper& annotation : page.getAnnotations()) {
            Handle appearances = entry(annotation.getObjectHandle(), "/AP");
            for (const char* state : {"/N", "/R", "/D"}) {
                Handle appearance = entry(appearances, state);
                if (appearance.isStream()) {
                    // Appearance streams start at depth 1 with no font, and use the page's
                    // resources when they have none of their own.
                    walk_form(appearance, resources, nullptr, 1);
                } else if (appearance.isDictionary()) {
                    for (auto [name, form] : appearance.ditems()) {
                        if (form.isStream()) {
                            walk_form(form, resources, nullptr, 1);
                        }
                    }
                }
            }
        }
    }
    // A form's fields are filled in later with these fonts, whatever the
    // pages show now.
    Handle form_fonts = entry(entry(entry(pdf.getRoot(), "/AcroForm"), "/DR"), "/Font");
    // Field fonts are marked whole whether or not any page shows them.
    if (form_fonts.isDictionary()) {
        for (auto [name, font] : form_fonts.ditems()) {
            keep_whole(font);
        }
    }
}

}  // namespace

std::expected<std::map<QPDFObjGen, EmbeddedFontUse>, FontSubsetProblem> embedded_font_use(QPDF& pdf,
                                                                                        std::stop_token stop) {
    GlyphUse use(std::move(stop));
    try {
        use.walk_document(pdf);
    } catch (const StopRequested&) {
        // Caught first, as it is not a std::exception and the next handler would not catch it.
        return std::unexpected(FontSubsetProblem{FontSubsetSkip::stopped, "stopped"});
    } catch (const std::exception& e) {
        return std::unexpected(FontSubsetProblem{FontSubsetSkip::unreadable, e.what()});
    }
    // Reached only after every page was walked, so each program has a glyph set or is marked
    // whole.
    return use.take();
}

}  // namespace corvessa
