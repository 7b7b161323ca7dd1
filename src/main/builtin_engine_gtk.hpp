// The built-in converter on Linux: the engine page in a hidden web view of
// its own (its own web context and web process), started at the first job
// and ended after two minutes without one.
#pragma once

#include <memory>
#include <string>

#include "conversion/builtin_engine.hpp"

namespace corvessa::gtk {

// The engine serving the page built into `page_folder` (engine.html and its
// assets). Made and destroyed on the main thread; run() is called from a
// worker thread and blocks while the main loop does the work. Null when the
// folder holds no engine page.
std::unique_ptr<BuiltinEngine> make_builtin_engine(const std::string& page_folder);

// Where the engine page is (corvessa::engine_page_folder()); empty when none.
std::string engine_page_folder();

}  // namespace corvessa::gtk
