// The web engine's PDF printer as the window program and the command line
// make it. The conversion service receives it through PdfPrinter only.
#pragma once

#include <memory>
#include <string_view>

#include "conversion/routes/pdf_printer.hpp"

namespace corvessa {

// What a PDF conversion answers when neither wkhtmltopdf nor a display for
// the web engine is there: both ways out.
inline constexpr std::string_view kPdfNeedsDisplay =
    "未找到 wkhtmltopdf，且没有可用的显示器，无法用内置网页引擎生成 PDF。"
    "请安装 wkhtmltopdf，或在有显示器的图形桌面中运行";

// The page margins already frame the text: the space a document's style
// leaves after its last line would only spill onto a page of its own, blank.
// Both printers add this to the page they print. Null-terminated.
inline constexpr std::string_view kNoTrailingSpaceCss =
    "@media print {"
    " html, body { height: auto !important; min-height: 0 !important; }"
    " body { padding-bottom: 0 !important; margin-bottom: 0 !important; }"
    " body > :last-child, body > :last-child > :last-child { margin-bottom: 0 !important;"
    " padding-bottom: 0 !important; break-after: auto !important; }"
    " }";

// For the window program: prints on the thread that runs the window's main
// loop, which must be running while a conversion waits for a print.
std::unique_ptr<PdfPrinter> make_window_pdf_printer();

// For the command line, which has no main loop: the toolkit is started on a
// thread of its own at the first print. Without a display every print fails
// with kPdfNeedsDisplay. One per process.
std::unique_ptr<PdfPrinter> make_command_line_pdf_printer();

}  // namespace corvessa
