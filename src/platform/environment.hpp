// The process's environment as it is now, in UTF-8 (on Windows read from the
// process itself, not the C runtime's copy taken at start-up).
#pragma once

#include <optional>
#include <string>

namespace corvessa {

// The variable's value; nullopt when it is not set (an empty value is set).
std::optional<std::string> environment_text(const char* name);

}  // namespace corvessa
