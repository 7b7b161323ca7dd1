/*
 * Reads a variable from the process's live environment through the wide Windows call, converting
 * the name to UTF-16 and the value back to UTF-8. A name that cannot be converted counts as unset.
 */
#include "platform/environment.hpp"

#include "platform/system_win32.hpp"
#include "platform/text_win32.hpp"

namespace corvessa {

std::optional<std::string> environment_text(const char* name) {
    const auto wide_name = win32::widen(name);
    if (!wide_name) {
        return std::nullopt;
    }
    const auto value = win32::environment_variable(wide_name->c_str());
    if (!value) {
        return std::nullopt;
    }
    return win32::narrow(*value);
}

}  // namespace corvessa
