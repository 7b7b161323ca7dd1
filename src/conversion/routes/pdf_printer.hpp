// Printing a standalone HTML page to PDF with a web engine, for machines
// without wkhtmltopdf. The caller of convert_file hands one in; the
// conversion service itself knows nothing of windows.
#pragma once

#include <expected>
#include <stop_token>
#include <string>

namespace corvessa {

struct PdfPrintJob {
    std::string html_path;   // the page, inside the scratch folder
    std::string pdf_path;    // where the PDF goes: a temporary name the caller renames into place
    std::string read_scope;  // the only folder the page may read from (the scratch folder)
    std::string title;       // the PDF's metadata title; may be empty
};

class PdfPrinter {
public:
    virtual ~PdfPrinter() = default;
    // Called on the conversion's worker thread; blocks until the PDF is
    // written, the print has failed (a text for the user), or stop was
    // requested (then it returns promptly, having written nothing).
    virtual std::expected<void, std::string> print(const PdfPrintJob& job, std::stop_token stop) = 0;
};

}  // namespace corvessa
