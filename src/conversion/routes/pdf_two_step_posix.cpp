/*
 * Answers whether the POSIX search-path lookup finds a program of that name.
 */
#include "conversion/pandoc/search_path_posix.hpp"
#include "conversion/routes/pdf_two_step.hpp"

namespace corvessa {

bool program_on_search_path(std::string_view name) {
    return posix::find_in_search_path(name).has_value();
}

}  // namespace corvessa
