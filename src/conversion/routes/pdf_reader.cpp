/*
 * Reads a PDF source through the lent engine's PDF reader. The file's bytes go into a read_pdf
 * job, and the engine's HTML and pictures are written into the scratch folder, whose document path
 * is the answer. Every failure is a whole failed ConvertResult, and a requested stop outranks
 * whatever the engine answered.
 */
#include "conversion/routes/pdf_reader.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "conversion/convert_messages.hpp"
#include "conversion/routes/builtin_engine.hpp"
#include "platform/utf8_path.hpp"

namespace corvessa {

namespace fs = std::filesystem;

namespace {

ConvertResult failed(std::string_view why) { return {false, concat({kFailed, why}), {}}; }

// The PDF's bytes; a file too large for the engine to hold counts as one it
// cannot read.
std::expected<std::string, ConvertResult> pdf_bytes(const std::string& input) {
    const fs::path native = path_from_utf8(input);
    std::error_code error;
    // A size that cannot be read counts as damage; a size above kEngineSourceLimit gets a message
    // of its own, so the engine is never handed more than it holds.
    const auto size = fs::file_size(native, error);
    if (error || size > kEngineSourceLimit) {
        return std::unexpected(failed(error ? kPdfDamaged : std::string_view("PDF 文件过大")));
    }
    std::ifstream in(native, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        return std::unexpected(failed(kPdfDamaged));
    }
    return bytes;
}

}  // namespace

// Maps the engine's refusal reason to a user text; any reason other than the two known ones, an
// empty one included, reads as damage.
std::string_view pdf_refusal_text(std::string_view reason) {
    if (reason == "no-text") {
        return kPdfNoText;
    }
    if (reason == "password") {
        return kPdfLocked;
    }
    return kPdfDamaged;
}

std::expected<std::string, ConvertResult> read_pdf_source(const std::string& input, const std::string& scratch,
                                                          const ConvertContext& context) {
    auto bytes = pdf_bytes(input);
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    EngineJob job;
    job.kind = EngineJob::Kind::read_pdf;
    job.picture_folder = std::string(kPdfPictureFolder);
    job.input = {"source.pdf", std::move(*bytes)};
    const EnginePhaseReport report =
        context.engine_phase ? EnginePhaseReport(context.engine_phase) : EnginePhaseReport([](EnginePhase) {});
    auto outcome = context.engine->run(job, context.stop, report);
    // Checked before the outcome: after a stop, whatever run answered is not looked at.
    if (context.stop.stop_requested()) {
        return std::unexpected(stopped_result());
    }
    if (!outcome) {
        return std::unexpected(failed(outcome.error()));
    }
    if (!outcome->success) {
        // A run that answered without success is reported as a damaged file, not with the engine's
        // error output.
        return std::unexpected(failed(kPdfDamaged));
    }
    const fs::path document = path_from_utf8(scratch) / path_from_utf8(std::string(kPdfDocumentName));
    // Pictures must lie inside kPdfPictureFolder; any other media path refuses the write.
    if (auto written = write_engine_outcome(*outcome, utf8_from_path(document), scratch,
                                            std::string(kPdfPictureFolder));
        !written) {
        // A failed write may leave part of the page or its pictures behind, so both are removed
        // before answering.
        std::error_code ignored;
        fs::remove(document, ignored);
        fs::remove_all(path_from_utf8(scratch) / path_from_utf8(std::string(kPdfPictureFolder)), ignored);
        return std::unexpected(failed(written.error()));
    }
    return utf8_from_path(document);
}

}  // namespace corvessa
