/*
 * Checks ScratchFolder, the private temp folder a conversion works in, and
 * remove_stale_scratch_folders, the start-up sweep of folders left behind by dead runs. create()
 * returns either a folder or an error text; the folder sits directly under the temp directory, and
 * the value that owns it last deletes it with everything inside when that value is destroyed or
 * assigned over. Folder names carry the creating process's pid and a start value, which the sweep
 * uses to decide whether the owner is gone. Each test points TMPDIR at a fresh TempDir so it sees
 * only its own folders.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>
#include <utility>

#include "conversion/output/scratch_folder.hpp"
#include "conversion/pandoc/pandoc_runner.hpp"
#include "test_support.hpp"

namespace corvessa {
namespace {

using namespace test;

mode_t mode_of(const std::string& path) {
    // lstat is used so that a link is reported as itself and is never followed.
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode;
}

TEST(ScratchFolder, IsAFreshPrivateFolderBelowTheTempDirectory) {
    TempDir temp;
    // TMPDIR is given with a trailing slash, yet the folder's parent must still be exactly the
    // temp dir and its path must not end in a slash.
    EnvVar tmpdir("TMPDIR", temp.path().string() + "/");
    auto first = ScratchFolder::create();
    auto second = ScratchFolder::create();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(first->path(), second->path());
    for (const auto* folder : {&*first, &*second}) {
        const fs::path path = folder->path();
        EXPECT_EQ(path.parent_path(), temp.path()) << folder->path();
        EXPECT_FALSE(folder->path().ends_with('/'));
        EXPECT_TRUE(S_ISDIR(mode_of(folder->path())));
        // Only the owner may read, write or enter the folder, with no set-id or sticky bits.
        EXPECT_EQ(mode_of(folder->path()) & 07777, 0700U);
        EXPECT_TRUE(fs::is_empty(path));
    }
}

TEST(ScratchFolder, GoesWithEverythingInsideButNotWhatLinksPointAt) {
    TempDir outside;
    write_file(outside.path() / "keep.txt", "user's file");
    std::string path;
    {
        auto folder = ScratchFolder::create();
        ASSERT_TRUE(folder) << folder.error();
        path = folder->path();
        const fs::path root = path;
        fs::create_directories(root / "media" / "deep");
        write_file(root / "media" / "deep" / "image1.png", "png");
        write_file(root / "out.html", "html");
        // One link to a directory and one to a file point outside the folder; removal must delete
        // the links without touching their targets.
        fs::create_directory_symlink(outside.path(), root / "link-to-outside");
        fs::create_symlink(outside.path() / "keep.txt", root / "media" / "link-to-file");
        // A folder that its maker left without any permission.
        fs::create_directory(root / "locked");
        write_file(root / "locked" / "inside", "x");
        // Mode 0 blocks listing the folder, so removal has to restore access before it can delete
        // what is inside.
        ASSERT_EQ(::chmod((root / "locked").c_str(), 0), 0);
    }
    // symlink_status is used so that a dangling link left at the path would still count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    EXPECT_EQ(read_file(outside.path() / "keep.txt"), "user's file");
}

TEST(ScratchFolder, OnlyTheLastOwnerRemovesIt) {
    auto created = ScratchFolder::create();
    ASSERT_TRUE(created) << created.error();
    const std::string path = created->path();
    ScratchFolder moved = *std::move(created);
    EXPECT_EQ(moved.path(), path);
    // Assigning a new folder to the moved-from value must not remove the folder that moved on.
    created = ScratchFolder::create();  // the moved-from value is replaced
    ASSERT_TRUE(created);
    EXPECT_TRUE(fs::is_directory(path));
    const std::string replaced = created->path();
    // Assigning over a live value deletes the folder it held at once, not later.
    moved = *std::move(created);  // the assigned-to folder goes at once
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(moved.path(), replaced);
    EXPECT_TRUE(fs::is_directory(replaced));
}

TEST(ScratchFolder, CreationFailureIsAValue) {
    TempDir temp;
    EnvVar tmpdir("TMPDIR", (temp.path() / "missing").string());
    const auto folder = ScratchFolder::create();
    ASSERT_FALSE(folder);
    // The error text names the folder it tried to create under the missing parent, which shows
    // that creation failure comes back as a value.
    EXPECT_NE(folder.error().find(temp.path().string() + "/missing/"), std::string::npos) << folder.error();
}


// At start the program removes the scratch folders that a killed run of its
// own left: its prefix, its user, the recorded process gone. Nothing else.
TEST(ScratchFolder, StaleFoldersOfGoneProcessesAreRemovedAndNothingElse) {
    TempDir temp;
    EnvVar tmpdir("TMPDIR", temp.path().string());
    TempDir outside;
    write_file(outside.path() / "keep.txt", "not ours");

    auto live = ScratchFolder::create();
    ASSERT_TRUE(live) << live.error();
    const std::string live_name = fs::path(live->path()).filename().string();
    // "corvessa-<pid>.<start>-XXXXXX"
    const std::string owner = live_name.substr(9, live_name.size() - 9 - 7);
    const std::string start = owner.substr(owner.find('.') + 1);
    ASSERT_EQ(owner.substr(0, owner.find('.')), std::to_string(::getpid()));

    // The child exits at once and is reaped, so its pid belongs to a process that is surely gone.
    const pid_t dead = ::fork();
    if (dead == 0) {
        ::_exit(0);
    }
    ASSERT_GT(dead, 0);
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    const std::string gone_owner = std::to_string(dead) + "." + start;

    struct Entry {
        std::string name;
        bool removed;
    };
    const std::vector<Entry> folders = {
        {"corvessa-" + gone_owner + "-a1B2c3", true},
        // The pid is ours now, but it was another process's: pid reuse.
        {"corvessa-" + std::to_string(::getpid()) + "." + start + "1-zZ9yY8", true},
        {live_name, false},
        {"corvessa-test-a1B2c3", false},
        {"corvessa-a1B2c3", false},
        {"corvessa-" + std::to_string(dead) + "-a1B2c3", false},
        {"corvessa-" + gone_owner + "-a1B2c", false},
        {"corvessa-" + gone_owner + "-a1B2c3d", false},
        {"corvessa-" + gone_owner + "-a1B.c3", false},
        {"corvessa-0" + gone_owner + "-a1B2c3", false},
        {"Corvessa-" + gone_owner + "-a1B2c3", false},
        {"other-" + gone_owner + "-a1B2c3", false},
        {"corvessa-" + gone_owner + "-a1B2c3.bak", false},
    };
    for (const auto& folder : folders) {
        if (folder.name != live_name) {
            fs::create_directory(temp.path() / folder.name);
        }
        write_file(temp.path() / folder.name / "page.html", "x");
    }
    // Named like a gone process's folder, but a file and a link.
    write_file(temp.path() / ("corvessa-" + gone_owner + "-f1L2e3"), "a file");
    fs::create_directory_symlink(outside.path(), temp.path() / ("corvessa-" + gone_owner + "-l1N2k3"));
    // Another user's folder, where the tests may hand one over.
    const fs::path foreign = temp.path() / ("corvessa-" + gone_owner + "-u1S2r3");
    fs::create_directory(foreign);
    // chown only succeeds with privilege, so the check on another user's folder runs only when the
    // handover actually happened.
    const bool has_foreign = ::chown(foreign.c_str(), 65534, 65534) == 0;

    const std::size_t removed = remove_stale_scratch_folders();
    // Exactly the two stale folders count; the file and the link that carry a gone owner's name
    // are neither removed nor counted.
    EXPECT_EQ(removed, 2U);
    for (const auto& folder : folders) {
        EXPECT_EQ(fs::exists(temp.path() / folder.name), !folder.removed) << folder.name;
    }
    EXPECT_EQ(read_file(temp.path() / ("corvessa-" + gone_owner + "-f1L2e3")), "a file");
    EXPECT_TRUE(fs::is_symlink(temp.path() / ("corvessa-" + gone_owner + "-l1N2k3")));
    EXPECT_EQ(read_file(outside.path() / "keep.txt"), "not ours");
    if (has_foreign) {
        EXPECT_TRUE(fs::is_directory(foreign));
    }
    EXPECT_TRUE(fs::is_directory(live->path()));
    // A second sweep finds nothing left to remove.
    EXPECT_EQ(remove_stale_scratch_folders(), 0U);
}

}  // namespace
}  // namespace corvessa
