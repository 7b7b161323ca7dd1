// What a killed run staged beside its output is removed by a later start;
// nothing else is.
#include "conversion/output/staging_journal.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "conversion/output/output_staging.hpp"
#include "conversion/output/scratch_folder.hpp"
#include "test_support.hpp"

namespace corvessa {
namespace {

using namespace test;

// Returns the bare names of a folder's direct entries, sorted so that comparisons with expected
// lists do not depend on the order the directory iterator yields them.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
}

// A child process that runs `staged` (answering what it made through a pipe),
// then waits to be killed.
template <typename Make>
std::string made_by_a_killed_run(Make make) {
    // The pipe carries the child's answer back to the parent. If the pipe cannot be opened an
    // empty string comes back, which the callers assert against.
    int ready[2];
    if (::pipe(ready) != 0) {
        return {};
    }
    // The child runs make, writes its answer, closes its write end and pauses until it is killed,
    // so objects still alive in it are never destroyed. _exit is reached only if pause returns.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        const std::string made = make();
        (void)!::write(ready[1], made.data(), made.size());
        ::close(ready[1]);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    std::string made;
    char buffer[4096];
    // Reads until end of file, which comes once the child has closed its write end. The parent
    // closed its own copy of that end just above; without that, this loop would never end.
    for (ssize_t got; (got = ::read(ready[0], buffer, sizeof buffer)) > 0;) {
        made.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // By now the child has been killed and reaped, so whatever it staged is left as a killed run
    // leaves it.
    return made;
}

// state_ is declared before xdg_ because xdg_'s initializer reads its path. The journal therefore
// lands in a fresh folder, and reverse destruction restores XDG_STATE_HOME before that folder is
// removed.
class StagingJournal : public testing::Test {
protected:
    fs::path journal() const { return state_.path() / std::string(kOwnFolderName) / "staging"; }

    TempDir state_;
    TempDir out_;
    EnvVar xdg_{"XDG_STATE_HOME", state_.path().string()};
};

TEST_F(StagingJournal, AKilledRunsStagingIsRemovedAtTheNextStart) {
    const fs::path output = out_.path() / "result.docx";
    const fs::path pictured = out_.path() / "book.md";
    const std::string staged = made_by_a_killed_run([&] {
        auto file = StagedOutput::create(output.string());
        auto folder = StagedOutput::create_with_folder(pictured.string());
        // Left open when killed: the destructors never run.
        auto* kept_file = new StagedOutput(std::move(*file));
        auto* kept_folder = new StagedOutput(std::move(*folder));
        // Joins both names with one newline; the assertion below counts it to confirm that the
        // pipe carried both answers.
        return kept_file->file() + "\n" + kept_folder->folder();
    });
    ASSERT_EQ(std::ranges::count(staged, '\n'), 1) << staged;
    const std::vector<std::string> left = names_in(out_.path());
    // The killed run left one staged file and one staged folder under the .corvessa- prefix, and
    // one journal entry for each.
    ASSERT_EQ(left.size(), 2U);
    EXPECT_TRUE(std::ranges::all_of(left, [](const std::string& name) { return name.starts_with(".corvessa-"); }));
    EXPECT_EQ(names_in(journal()).size(), 2U);

    // A look-alike no run recorded, and an output of the user's.
    write_file(out_.path() / ".corvessa-lookalike.docx", "not staged by any run");
    write_file(out_.path() / "earlier.docx", "the user's own");

    // Only the two recorded stagings are removed. The unrecorded look-alike and the user's file
    // survive, and a second pass finds nothing, returning 0.
    EXPECT_EQ(remove_stale_staged_outputs(), 2U);
    EXPECT_EQ(names_in(out_.path()), (std::vector<std::string>{".corvessa-lookalike.docx", "earlier.docx"}));
    EXPECT_TRUE(names_in(journal()).empty());
    EXPECT_EQ(remove_stale_staged_outputs(), 0U);
}

TEST_F(StagingJournal, AStagingInUseIsKeptAndItsEntryGoesWithIt) {
    {
        // A staging still alive in this process is neither counted nor touched. Its entry stays
        // until its destructor, at the end of this block, removes both the file and the entry.
        auto staged = StagedOutput::create((out_.path() / "result.odt").string());
        ASSERT_TRUE(staged) << staged.error();
        EXPECT_EQ(remove_stale_staged_outputs(), 0U);
        EXPECT_TRUE(fs::exists(staged->file()));
        EXPECT_EQ(names_in(journal()).size(), 1U);
    }
    EXPECT_TRUE(names_in(out_.path()).empty());
    EXPECT_TRUE(names_in(journal()).empty());
}

// An entry of a run that ended, naming what does not look like ours (a link
// with our name, a file without it), removes nothing but itself.
TEST_F(StagingJournal, OnlyWhatStillLooksLikeOursIsRemoved) {
    // This is the tag of a process since killed, so entries under it belong to a run that ended.
    // Each entry is named by the tag plus sixteen hex digits and holds one path.
    const std::string tag = made_by_a_killed_run([] { return own_process_tag(); });
    ASSERT_FALSE(tag.empty());
    write_file(out_.path() / "precious.docx", "the user's own");
    fs::create_symlink(out_.path() / "precious.docx", out_.path() / ".corvessa-link.docx");
    fs::create_directories(journal());
    write_file(journal() / (tag + "-0123456789abcdef"), (out_.path() / ".corvessa-link.docx").string());
    write_file(journal() / (tag + "-fedcba9876543210"), (out_.path() / "precious.docx").string());
    write_file(journal() / (tag + "-00000000000000aa"), "relative/.corvessa-x.docx");

    EXPECT_EQ(remove_stale_staged_outputs(), 0U);
    EXPECT_EQ(names_in(out_.path()), (std::vector<std::string>{".corvessa-link.docx", "precious.docx"}));
    EXPECT_EQ(read_file(out_.path() / "precious.docx"), "the user's own");
    EXPECT_TRUE(names_in(journal()).empty());
}

}  // namespace
}  // namespace corvessa
