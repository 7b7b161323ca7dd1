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

// For the window program: prints on the thread that runs the window's main
// loop, which must be running while a conversion waits for a print.
std::unique_ptr<PdfPrinter> make_window_pdf_printer();

// For the command line, which has no main loop: the toolkit is started on a
// thread of its own at the first print. Without a display every print fails
// with kPdfNeedsDisplay. One per process.
std::unique_ptr<PdfPrinter> make_command_line_pdf_printer();

}  // namespace corvessa
