// Results written whole: the converter writes into a hidden folder beside the
// output, and only a successful conversion moves what it wrote into place.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace corvessa {

class StagedOutput {
public:
    // `output` is an absolute path naming a file. Makes a new folder, under a
    // name nobody could have prepared, in the folder the output goes to (on
    // the same file system, so that moving into place is one rename). A link
    // at the output path is followed: its target is what gets replaced.
    static std::expected<StagedOutput, std::string> create(const std::string& output);

    StagedOutput(StagedOutput&& other) noexcept;
    StagedOutput& operator=(StagedOutput&&) = delete;
    StagedOutput(const StagedOutput&) = delete;
    StagedOutput& operator=(const StagedOutput&) = delete;
    // Removes the folder with whatever is still inside.
    ~StagedOutput();

    // Where the converter writes: the output's own file name inside the folder.
    const std::string& file() const { return file_; }
    const std::string& folder() const { return folder_; }

    // Moves the folder `media` (a name inside the staging folder, when the
    // converter made it) onto its namesake beside the output, then the file
    // onto the output, each in one rename. A failure leaves the output and an
    // earlier media folder as they were.
    std::expected<void, std::string> commit(std::string_view media = {});

private:
    StagedOutput(std::string folder, std::string file, std::string target)
        : folder_(std::move(folder)), file_(std::move(file)), target_(std::move(target)) {}

    std::string folder_;
    std::string file_;
    std::string target_;  // the output itself, a link resolved
};

// The platform's parts, in output_staging_posix.cpp and output_staging_win32.cpp.
namespace staging {

// A new, empty folder with a hidden, unpredictable name inside `parent`,
// created exclusively.
std::expected<std::string, std::string> make_folder(const std::string& parent);

// Replaces `to` (a file, or nothing) by the file `from` in one rename.
std::expected<void, std::string> replace_file(const std::string& from, const std::string& to);

// Puts the folder `from` at `to`. An entry already at `to` ends up at
// `aside` (a free name on the same file system) when the answer is true; the
// answer is false when nothing was there.
std::expected<bool, std::string> replace_folder(const std::string& from, const std::string& to,
                                                const std::string& aside);

// Undoes replace_folder: `to` goes back to `from`, and `aside` (when it was
// used) back to `to`. Best effort.
void restore_folder(const std::string& from, const std::string& to, const std::string& aside,
                    bool had_earlier) noexcept;

}  // namespace staging

}  // namespace corvessa
