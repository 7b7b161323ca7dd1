// The content type a web view is told for a file we serve it, by the file's
// extension: the page's assets, the engine page's files, a printed
// document's pictures and style sheets.
#pragma once

#include <string_view>

namespace corvessa {

// "application/octet-stream" for an extension not listed; case ignored.
std::string_view content_type_for(std::string_view file_name);

}  // namespace corvessa
