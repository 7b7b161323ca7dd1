// Printing a scratch folder's HTML page to PDF with a WebKitGTK web view that
// is never shown.
#pragma once

#include <expected>
#include <memory>
#include <stop_token>
#include <string>

#include "conversion/routes/pdf_printer.hpp"
#include "main/toolkit/toolkit_thread_gtk.hpp"

namespace corvessa {

// GTK must be started, and the thread that owns GLib's default main context
// must be running it; print() is called from any other thread and blocks
// until the PDF is written, the print failed or stop was requested.
//
// The page is loaded as bytes of type text/html (a file:// load of some
// converters' output is sniffed as XHTML, whose error page would then print
// as a "successful" PDF), in a web context of its own: no script, no
// dialogs, no navigation, no network; the page's pictures are served by a
// private scheme from the job's read scope only. Printed to GTK's "Print to
// File" printer: A4 portrait, 20 mm margins, backgrounds, no header or footer.
//
// The PDF's metadata title is the page's <title>, which the web engine
// writes itself; job.title is not needed here.
//
// The finished PDF's fonts are cut down to the glyphs it uses
// (subset_embedded_fonts) unless `fonts` says to leave them whole.
class GtkPdfPrinter final : public PdfPrinter {
public:
    enum class Fonts { subset, whole };
    explicit GtkPdfPrinter(Fonts fonts = Fonts::subset);
    // A print still waiting (its main loop may have ended) answers as stopped.
    ~GtkPdfPrinter() override;
    std::expected<void, std::string> print(const PdfPrintJob& job, std::stop_token stop) override;

private:
    struct Waiting;
    std::shared_ptr<Waiting> waiting_;
    Fonts fonts_;
};

// A command-line printer's toolkit thread, shared with the built-in engine.
class CommandLineToolkitUser : public PdfPrinter {
public:
    virtual std::shared_ptr<gtk::ToolkitThread> toolkit() const = 0;
};

// The toolkit thread of a printer that make_command_line_pdf_printer made;
// null for any other.
std::shared_ptr<gtk::ToolkitThread> command_line_toolkit(const PdfPrinter& printer);

}  // namespace corvessa
