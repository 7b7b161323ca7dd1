#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <utility>

#include "conversion/pandoc_runner.hpp"
#include "conversion/scratch_folder.hpp"
#include "test_support.hpp"

namespace corvessa {
namespace {

using namespace test;

mode_t mode_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode;
}

TEST(ScratchFolder, IsAFreshPrivateFolderBelowTheTempDirectory) {
    TempDir temp;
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
        fs::create_directory_symlink(outside.path(), root / "link-to-outside");
        fs::create_symlink(outside.path() / "keep.txt", root / "media" / "link-to-file");
        // A folder that its maker left without any permission.
        fs::create_directory(root / "locked");
        write_file(root / "locked" / "inside", "x");
        ASSERT_EQ(::chmod((root / "locked").c_str(), 0), 0);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    EXPECT_EQ(read_file(outside.path() / "keep.txt"), "user's file");
}

TEST(ScratchFolder, OnlyTheLastOwnerRemovesIt) {
    auto created = ScratchFolder::create();
    ASSERT_TRUE(created) << created.error();
    const std::string path = created->path();
    ScratchFolder moved = *std::move(created);
    EXPECT_EQ(moved.path(), path);
    created = ScratchFolder::create();  // the moved-from value is replaced
    ASSERT_TRUE(created);
    EXPECT_TRUE(fs::is_directory(path));
    const std::string replaced = created->path();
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
    EXPECT_NE(folder.error().find(temp.path().string() + "/missing/"), std::string::npos) << folder.error();
}

}  // namespace
}  // namespace corvessa
