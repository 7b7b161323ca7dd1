// A built-in engine and a PDF printer that only stand for the program's own
// where a test looks at what is lent, not at what it does: each refuses
// every job.
#pragma once

#include <expected>
#include <stop_token>
#include <string>

#include "conversion/routes/builtin_engine.hpp"
#include "conversion/routes/pdf_printer.hpp"

namespace corvessa::test {

class UnusedEngine final : public BuiltinEngine {
public:
    std::expected<EngineOutcome, std::string> run(const EngineJob&, std::stop_token,
                                                  const EnginePhaseReport&) override {
        return std::unexpected(std::string("not here"));
    }
};

class UnusedPrinter final : public PdfPrinter {
public:
    std::expected<void, std::string> print(const PdfPrintJob&, std::stop_token) override {
        return std::unexpected(std::string("not here"));
    }
};

}  // namespace corvessa::test
