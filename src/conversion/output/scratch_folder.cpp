/*
 * A ScratchFolder holding a non-empty path removes that tree when replaced or destroyed; a
 * moved-from one holds an empty path and removes nothing.
 */
#include "conversion/output/scratch_folder.hpp"

#include <utility>

namespace corvessa {

ScratchFolder::ScratchFolder(ScratchFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

ScratchFolder& ScratchFolder::operator=(ScratchFolder&& other) noexcept {
    // Without this check, self-assignment would delete the very folder being kept.
    if (this != &other) {
        if (!path_.empty()) {
            remove_tree(path_);
        }
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

ScratchFolder::~ScratchFolder() {
    if (!path_.empty()) {
        remove_tree(path_);
    }
}

}  // namespace corvessa
