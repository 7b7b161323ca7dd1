// The built-in converter: Pandoc's WebAssembly build, run by the shell's own
// web engine when no Pandoc is installed. The service hands it bytes, never a
// path: the engine reads nothing but what a job holds.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "conversion/convert_records.hpp"
#include "conversion/document/document_options.hpp"

namespace corvessa {

struct EngineFile {
    std::string path;   // relative, '/'-separated
    std::string bytes;
};

// A filter that turns every picture of a text source that is not among
// `handed` (and is no web or data address) into its description, as a
// missing picture is with the installed converter.
EngineFile handed_pictures_filter(const std::vector<EngineFile>& handed, std::string_view to);

// One conversion in the converter's defaults-file terms, or one PDF read by
// the engine page's own reader (kind read_pdf: only input.bytes and
// picture_folder count).
struct EngineJob {
    enum class Kind { convert, read_pdf };
    Kind kind = Kind::convert;
    std::string picture_folder;  // read_pdf: a plain folder name for the pictures
    std::string from;  // the converter's reader name
    std::string to;    // the converter's writer name
    bool standalone = false;
    bool embed_resources = false;
    std::string extract_media;           // a plain folder name, or empty
    EngineFile input;                    // path: the source's file name alone
    std::vector<EngineFile> resources;   // relative to the source's folder
    std::vector<EngineFile> filters;     // Lua filters, path a bare *.lua name
};

struct EngineOutcome {
    bool success = false;
    std::string output;               // the converted document
    std::vector<EngineFile> media;    // relative to the output's folder, inside extract_media
    std::string errors;               // the converter's error output, bounded by the engine
};

// Where the engine stands for a job that waits on it.
enum class EnginePhase {
    preparing,  // the engine is loading; the job waits for it
    ready,      // it has loaded: the job runs
};

// Told by an engine, on any thread, while run() has not returned: preparing
// when the job has to wait for the engine to load, then ready once it has.
// A job that finds the engine loaded reports nothing; one whose load fails
// or is stopped only answers (the conversion's end clears the phase). Never
// empty.
using EnginePhaseReport = std::function<void(EnginePhase)>;

class BuiltinEngine {
public:
    virtual ~BuiltinEngine() = default;
    // Called on the conversion's worker thread; blocks until the engine has
    // answered. An error is a text for the user (the engine could not load,
    // refused the job or broke down). A stop ends the job promptly; what it
    // answers then is not looked at.
    virtual std::expected<EngineOutcome, std::string> run(const EngineJob& job, std::stop_token stop,
                                                          const EnginePhaseReport& report) = 0;
    // Starts loading the engine ahead of a job that is likely to come, so
    // that the job need not wait for the whole load: the engine's load takes
    // longer than a user's choice of format and destination. Any thread;
    // returns at once. An engine so loaded that gets no job ends after the
    // usual idle time, counted from this call.
    virtual void prepare() {}
};

// Largest source handed over: the engine holds it, its copy in the bridge
// message and the converter's own in memory at once.
inline constexpr std::size_t kEngineSourceLimit = 64 * 1024 * 1024;

// The job for a conversion the installed converter would have run with
// `document`: every option is translated into the defaults form or the job
// is refused, so the engine never runs with less than was meant. Lua filters
// and headers are read only from `scratch`, where the service wrote them.
std::expected<EngineJob, std::string> engine_job(const std::string& source, std::string_view from,
                                                 std::string_view to, const DocumentOptions& document,
                                                 const std::string& scratch);

// A first pass that only lists the pictures the source names: the same
// reader, a filter that turns the document into their sources, JSON out.
EngineJob picture_listing_job(const EngineJob& job);

// False where the job's source cannot name a picture whatever it holds
// (Markdown without "!["): its listing pass would find none.
bool may_name_pictures(const EngineJob& job);

// The pictures a listing pass named that may go along: each a relative path
// from `document_folder` to a regular file (links followed) whose bytes are a
// picture, within the size limits; anything else is left out, and the
// converter reports it missing as it would any picture it cannot find.
std::vector<EngineFile> pictures_to_hand_over(const std::string& listing_json,
                                              const std::string& document_folder);

// The conversion the installed converter would have run from `source` (the
// file to read: the user's source `input` or its UTF-8 copy) with
// `document`, run by the engine: the pictures a text source names are
// listed by a first pass, vetted beside `input` and handed over. `to` is the
// target format key of the written document (html for a page to print).
// An error is the whole failed answer: "转换失败: " and why, or the stopped one.
std::expected<EngineOutcome, ConvertResult> convert_by_engine(BuiltinEngine& engine, const std::string& input,
                                                            const std::string& source, std::string_view from,
                                                            std::string_view to, const DocumentOptions& document,
                                                            const std::string& extract_media,
                                                            const std::string& scratch,
                                                            const ConvertContext& context);

// Writes the engine's output into the staged file `file` and its media
// under `folder` (the staging folder; empty when there is none). Each media
// path must lie inside `media_name`; anything else is refused and nothing
// more is written.
std::expected<void, std::string> write_engine_outcome(const EngineOutcome& outcome,
                                                      const std::string& file,
                                                      const std::string& folder,
                                                      const std::string& media_name);

}  // namespace corvessa
