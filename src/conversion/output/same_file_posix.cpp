/*
 * Compares two paths by the device and inode stat reports for them, following links, so hard links
 * to one file also match.
 */
#include <sys/stat.h>

#include "conversion/output/same_file.hpp"

namespace corvessa::same_file {

bool same_file_on_disk(const std::string& first, const std::string& second) {
    struct stat a {};
    struct stat b {};
    return ::stat(first.c_str(), &a) == 0 && ::stat(second.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

}  // namespace corvessa::same_file
