/*
 * Reports on POSIX whether name resolves to an executable through PATH.
 */
#include "conversion/pdf_two_step.hpp"
#include "conversion/search_path_posix.hpp"

namespace corvessa {

bool program_on_search_path(std::string_view name) {
    return posix::find_in_search_path(name).has_value();
}

}  // namespace corvessa
