/*
 * Stages a conversion's output under a hidden name beside it and moves it into place only when
 * commit is called. create stages a lone file and create_with_folder a folder holding a file of
 * the output's name; both first resolve a link at the output path, and both hand the staging path
 * to StagingRecord::make. commit checks that the converter really wrote, moves an optional media
 * folder before the file, and moves the media back when the file cannot be placed. The destructor
 * removes whatever commit did not place, except a direct staging, where the file is the output
 * itself.
 */
#include "conversion/output/output_staging.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "conversion/output/scratch_folder.hpp"
#include "platform/utf8_path.hpp"

namespace corvessa {

namespace fs = std::filesystem;

namespace {

// The output itself, a link at its path resolved.
std::expected<fs::path, std::string> target_of(const std::string& output) {
    // The system would stop reading the path at a NUL: another file.
    if (output.find('\0') != std::string::npos) {
        return std::unexpected("输出路径含有空字符");
    }
    fs::path target = path_from_utf8(output);
    // A path such as "/out/" names a folder, not a file, and is refused.
    if (!target.has_filename()) {
        return std::unexpected("输出路径未指明文件: " + output);
    }
    std::error_code error;
    // When canonical fails, as for a dangling link, the link path itself stays the target.
    if (fs::is_symlink(fs::symlink_status(target, error))) {
        // Writing through the link, as the converter itself would have done.
        if (fs::path resolved = fs::canonical(target, error); !error) {
            target = std::move(resolved);
        }
    }
    return target;
}

std::int64_t write_time(const fs::path& file) {
    std::error_code error;
    const auto time = fs::last_write_time(file, error);
    // Ticks of the file clock, or -1 when the time cannot be read; commit only compares two such
    // values for equality.
    return error ? -1 : static_cast<std::int64_t>(time.time_since_epoch().count());
}

// Long enough for any extension a converter looks at; a longer one is left
// out rather than make the name too long for the file system.
constexpr std::size_t kLongestExtension = 32;

}  // namespace

std::expected<StagedOutput, std::string> StagedOutput::create(const std::string& output) {
    auto target = target_of(output);
    if (!target) {
        return std::unexpected(std::move(target.error()));
    }
    std::error_code error;
    // Direct staging: file and target are one path, so is_direct() holds and neither commit nor
    // the destructor touches it.
    if (!fs::exists(target->parent_path(), error) && !error) {
        std::string direct = utf8_from_path(*target);
        return StagedOutput({}, direct, direct);
    }
    std::string extension = utf8_from_path(target->extension());
    // The staged file then gets no extension at all.
    if (extension.size() > kLongestExtension) {
        extension.clear();
    }
    auto file = staging::make_file(utf8_from_path(target->parent_path()), extension, utf8_from_path(*target));
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    // Taken right after creation, so a later equal time with size 0 means the converter never
    // wrote.
    const std::int64_t made_at = write_time(path_from_utf8(*file));
    StagedOutput staged({}, std::move(*file), utf8_from_path(*target), made_at);
    staged.record_ = StagingRecord::make(staged.file_);
    return staged;
}

std::expected<StagedOutput, std::string> StagedOutput::create_with_folder(const std::string& output) {
    auto target = target_of(output);
    if (!target) {
        return std::unexpected(std::move(target.error()));
    }
    auto folder = staging::make_folder(utf8_from_path(target->parent_path()));
    if (!folder) {
        return std::unexpected(std::move(folder.error()));
    }
    // For "/docs/report.html" this gives "/docs/.corvessa-XXXXXX/report.html".
    std::string file = utf8_from_path(path_from_utf8(*folder) / target->filename());
    StagedOutput staged(std::move(*folder), std::move(file), utf8_from_path(*target));
    staged.record_ = StagingRecord::make(staged.folder_);
    return staged;
}

// The moved-from object keeps empty folder and file, so its destructor removes nothing.
StagedOutput::StagedOutput(StagedOutput&& other) noexcept
    : folder_(std::exchange(other.folder_, {})),
      file_(std::exchange(other.file_, {})),
      target_(std::exchange(other.target_, {})),
      made_at_(other.made_at_),
      record_(std::move(other.record_)) {}

// A folder staging goes whole, the file with it; a file staging loses only its file, and commit
// clears that once it is in place.
StagedOutput::~StagedOutput() {
    if (!folder_.empty()) {
        ScratchFolder::remove_tree(folder_);
    } else if (!file_.empty() && !is_direct()) {
        staging::remove_file(file_);
    }
}

std::expected<void, std::string> StagedOutput::commit(std::string_view media) {
    if (is_direct()) {
        file_.clear();
        return {};
    }
    std::error_code error;
    const fs::path staged_file = path_from_utf8(file_);
    // A file made for the converter that it left empty and untouched was
    // never written.
    const bool unwritten = folder_.empty() && fs::file_size(staged_file, error) == 0 && !error &&
                           write_time(staged_file) == made_at_;
    // The empty-and-untouched test applies only to file staging, where the file existed before the
    // converter ran; a link or non-regular file also counts as not written.
    if (unwritten || !fs::is_regular_file(fs::symlink_status(staged_file, error))) {
        return std::unexpected("转换器没有写出输出文件");
    }
    const fs::path target = path_from_utf8(target_);
    std::string media_from;
    std::string media_to;
    std::string media_aside;
    bool had_earlier = false;
    // Media moves only with folder staging, and only when the named entry is a real folder, not a
    // link.
    const bool with_media = !media.empty() && !folder_.empty() &&
                            fs::is_directory(fs::symlink_status(path_from_utf8(folder_) / path_from_utf8(media), error));
    if (with_media) {
        // First the pictures, so that the document never appears without them.
        media_from = utf8_from_path(path_from_utf8(folder_) / path_from_utf8(media));
        media_to = utf8_from_path(target.parent_path() / path_from_utf8(media));
        // The earlier media sits aside inside the staging folder, so the destructor removes it
        // with the tree after success.
        media_aside = utf8_from_path(path_from_utf8(folder_) / ".earlier-media");
        auto replaced = staging::replace_folder(media_from, media_to, media_aside);
        if (!replaced) {
            return std::unexpected(std::move(replaced.error()));
        }
        had_earlier = *replaced;
    }
    if (auto placed = staging::replace_file(file_, target_); !placed) {
        if (with_media) {
            staging::restore_folder(media_from, media_to, media_aside, had_earlier);
        }
        return placed;
    }
    // With folder staging folder_ stays set, so the destructor still removes the staging folder
    // and any earlier media set aside in it.
    if (folder_.empty()) {
        file_.clear();  // in place: nothing left to remove
    }
    return {};
}

}  // namespace corvessa
