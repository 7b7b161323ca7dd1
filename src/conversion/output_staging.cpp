/*
 * Stages a conversion result in a hidden folder beside the output, so that the output is replaced
 * only by a finished file. The calls run in order: create() resolves a link at the output and
 * makes the folder on the target's file system, the converter writes to file(), then commit()
 * moves in the optional media folder and the file. The destructor always removes the staging
 * folder with whatever remains in it.
 */
#include "conversion/output_staging.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "conversion/scratch_folder.hpp"
#include "conversion/utf8_path.hpp"

namespace corvessa {

namespace fs = std::filesystem;

std::expected<StagedOutput, std::string> StagedOutput::create(const std::string& output) {
    fs::path target = path_from_utf8(output);
    // A path such as "/out/" names no file.
    if (!target.has_filename()) {
        return std::unexpected("the output names no file: " + output);
    }
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(target, error))) {
        // Writing through the link, as the converter itself would have done.
        if (fs::path resolved = fs::canonical(target, error); !error) {
            target = std::move(resolved);
        }
    }
    // The folder sits in the resolved target's parent, so that commit's renames stay on one file
    // system.
    auto folder = staging::make_folder(utf8_from_path(target.parent_path()));
    if (!folder) {
        return std::unexpected(std::move(folder.error()));
    }
    std::string file = utf8_from_path(path_from_utf8(*folder) / target.filename());
    return StagedOutput(std::move(*folder), std::move(file), utf8_from_path(target));
}

// Emptying the source's folder_ stops its destructor from removing the folder now owned here.
StagedOutput::StagedOutput(StagedOutput&& other) noexcept
    : folder_(std::exchange(other.folder_, {})),
      file_(std::exchange(other.file_, {})),
      target_(std::exchange(other.target_, {})) {}

StagedOutput::~StagedOutput() {
    // After a commit this also takes away an earlier media folder set aside as ".earlier-media".
    if (!folder_.empty()) {
        ScratchFolder::remove_tree(folder_);
    }
}

std::expected<void, std::string> StagedOutput::commit(std::string_view media) {
    std::error_code error;
    const fs::path staged_file = path_from_utf8(file_);
    // symlink_status is used so that a link planted in place of the file does not count as output.
    if (!fs::is_regular_file(fs::symlink_status(staged_file, error))) {
        return std::unexpected("the converter wrote no output file");
    }
    const fs::path target = path_from_utf8(target_);
    std::string media_from;
    std::string media_to;
    std::string media_aside;
    bool had_earlier = false;
    const bool with_media =
        !media.empty() && fs::is_directory(fs::symlink_status(path_from_utf8(folder_) / path_from_utf8(media), error));
    if (with_media) {
        // First the pictures, so that the document never appears without them.
        media_from = utf8_from_path(path_from_utf8(folder_) / path_from_utf8(media));
        media_to = utf8_from_path(target.parent_path() / path_from_utf8(media));
        media_aside = utf8_from_path(path_from_utf8(folder_) / ".earlier-media");
        auto replaced = staging::replace_folder(media_from, media_to, media_aside);
        if (!replaced) {
            return std::unexpected(std::move(replaced.error()));
        }
        // Records whether an earlier media folder was set aside, so that it can be put back on
        // failure.
        had_earlier = *replaced;
    }
    if (auto placed = staging::replace_file(file_, target_); !placed) {
        if (with_media) {
            // Puts the earlier media folder back, so a failed file move leaves both the document
            // and its pictures as they were.
            staging::restore_folder(media_from, media_to, media_aside, had_earlier);
        }
        return placed;
    }
    return {};
}

}  // namespace corvessa
