// The document information of a finished PDF.
#pragma once

#include <string>
#include <string_view>

namespace corvessa {

// Sets the PDF's title (UTF-8) by an incremental update appended to the file,
// keeping the other entries of its document information. A PDF engine may
// ignore the title it is given (wkhtmltopdf with an unpatched Qt does). Only
// a file with a classic cross-reference table and trailer is touched; answers
// whether the title was written.
bool set_pdf_title(const std::string& path, std::string_view title);

}  // namespace corvessa
