/*
 * Reads a variable through getenv and copies its value into a string.
 */
#include "platform/environment.hpp"

#include <cstdlib>

namespace corvessa {

std::optional<std::string> environment_text(const char* name) {
    if (const char* value = std::getenv(name); value != nullptr) {
        return std::string(value);
    }
    return std::nullopt;
}

}  // namespace corvessa
