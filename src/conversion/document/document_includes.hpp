// The files a source's include directives may bring in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvessa {

// The names, as a reader will look them up (relative to `folder`, and that
// joined to `folder`), of the
// files that `source` (format key `from`) and the files it includes, in turn,
// name in their include directives (reStructuredText include and :file:,
// LaTeX \input and its kin, Org #+INCLUDE), kept only when the file is a
// regular file inside `folder` or below it (links followed) and of sane size.
// The list is bounded in length; other formats have none.
std::vector<std::string> allowed_includes(const std::string& source, const std::string& folder,
                                          std::string_view from);

}  // namespace corvessa
