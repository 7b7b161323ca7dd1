/*
 * Keeps a journal with one small file per staged output, whose content is the staged path and
 * whose name starts with the writing run's process tag. StagingRecord::make() writes an entry, and
 * the record's destructor deletes it when the owner is done. On a later start,
 * remove_stale_staged_outputs() reads the entries of runs that process_tag_ended() reports as
 * ended. It removes each named staged file or folder that passes the ownership and name checks,
 * then drops the entry.
 */
#include "conversion/output/staging_journal.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>
#include <utility>

#include "conversion/output/output_staging.hpp"
#include "conversion/output/scratch_folder.hpp"
#include "platform/utf8_path.hpp"

namespace corvessa {

namespace {

namespace fs = std::filesystem;

// Must match the hidden name that staging::make_folder() gives staging folders.
constexpr std::string_view kStagedPrefix = ".corvessa-";
// An entry names one path; anything longer is no entry of ours.
constexpr std::uintmax_t kLongestEntry = 64 * 1024;

std::string random_hex() {
    std::random_device random;
    constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        text.push_back(kDigits[random() % 16]);
    }
    return text;
}

// "<process tag>-<16 hex digits>": the tag of the run that wrote it.
std::string_view tag_of(std::string_view name) {
    // Takes everything before the last dash when exactly 16 characters follow it; for example,
    // "4242.99-0123456789abcdef" gives "4242.99". Anything else gives an empty tag, which is
    // skipped.
    const auto dash = name.rfind('-');
    return dash == std::string_view::npos || name.size() - dash - 1 != 16 ? std::string_view() : name.substr(0, dash);
}

}  // namespace

StagingRecord StagingRecord::make(const std::string& staged) {
    const std::string folder = staging::journal_folder();
    // With no journal folder the record is empty, and its destructor does nothing.
    if (folder.empty()) {
        return {};
    }
    std::error_code error;
    // An error here is ignored; opening the entry then fails and is caught below.
    fs::create_directories(path_from_utf8(folder), error);
    const fs::path entry = path_from_utf8(folder) / path_from_utf8(own_process_tag() + "-" + random_hex());
    std::ofstream out(entry, std::ios::binary | std::ios::trunc);
    out << staged;
    out.close();
    // Checked after close() so that a failed flush also counts; a partly written entry is deleted.
    if (!out) {
        fs::remove(entry, error);
        return {};
    }
    return StagingRecord(utf8_from_path(entry));
}

StagingRecord::StagingRecord(StagingRecord&& other) noexcept : entry_(std::exchange(other.entry_, {})) {}

StagingRecord& StagingRecord::operator=(StagingRecord&& other) noexcept {
    if (this != &other) {
        // The record's earlier entry moves into `gone`, whose destructor deletes that file at the
        // end of this block.
        StagingRecord gone(std::move(*this));
        entry_ = std::exchange(other.entry_, {});
    }
    return *this;
}

StagingRecord::~StagingRecord() {
    // A moved-from or failed record holds an empty path and touches nothing.
    if (!entry_.empty()) {
        std::error_code ignored;
        fs::remove(path_from_utf8(entry_), ignored);
    }
}

std::size_t remove_stale_staged_outputs() noexcept {
    try {
        const std::string folder = staging::journal_folder();
        if (folder.empty()) {
            return 0;
        }
        std::size_t removed = 0;
        std::error_code error;
        for (fs::directory_iterator it(path_from_utf8(folder), error), end; !error && it != end;
             it.increment(error)) {
            std::error_code failed;
            const std::string name = utf8_from_path(it->path().filename());
            const std::string_view tag = tag_of(name);
            // Cheap checks come first, and the size limit is applied before any content is read. A
            // failed file_size() returns the largest uintmax_t value, so that entry is skipped as
            // well.
            if (tag.empty() || !it->is_regular_file(failed) || it->file_size(failed) > kLongestEntry ||
                !process_tag_ended(tag)) {
                continue;
            }
            std::ifstream in(it->path(), std::ios::binary);
            const std::string staged{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            in.close();
            const fs::path path = path_from_utf8(staged);
            const fs::file_status status = fs::symlink_status(path, failed);
            // The staged path must be non-empty and absolute, carry the hidden prefix, be a
            // regular file or folder seen without following links, and belong to the user.
            const bool ours = !staged.empty() && path.is_absolute() &&
                              utf8_from_path(path.filename()).starts_with(kStagedPrefix) &&
                              (fs::is_regular_file(status) || fs::is_directory(status)) &&
                              staging::owned_by_user(staged);
            if (ours) {
                if (fs::is_directory(status)) {
                    ScratchFolder::remove_tree(staged);
                } else {
                    staging::remove_file(staged);
                }
                // Counted only when the path is really gone afterwards.
                removed += fs::exists(fs::symlink_status(path, failed)) ? 0 : 1;
            }
            // Once its run has ended, the entry is dropped whether or not the staged output passed
            // the checks.
            fs::remove(it->path(), failed);
        }
        return removed;
    } catch (...) {
        return 0;
    }
}

}  // namespace corvessa
