// The files a document names that the reading filter may open. A run of its
// own lists them first, opening none; the program keeps those that are
// regular files, so that no pipe, device or folder is ever opened (opening a
// pipe waits for a writer, and Lua cannot tell one without opening it).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "conversion/pandoc/pandoc_runner.hpp"

namespace corvessa {

// The paths of `listed` (each ended by a NUL) that are regular files, once each.
std::vector<std::string> regular_files(std::string_view listed);

// Runs the listing with `program` as the first run that reads the source
// would read it (`input`, `source`, `from`, `to` and `scratch` as for
// read_step), and keeps what it found in `scratch` for every reading filter
// written there afterwards. Does nothing where nothing is opened. `options`
// carries the stop and the limits; its folder is set here.
PandocRun list_named_files(const std::string& program, const std::string& input, const std::string& source,
                           std::string_view from, std::string_view to, const std::string& scratch,
                           RunOptions options);

// What the listing kept in `scratch`; nothing when no listing ran.
std::vector<std::string> named_files(const std::string& scratch);

}  // namespace corvessa
