// The file-system facility stays inside the app's own folders.
#include "fs_facility.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace corvessa {
namespace {

namespace fs = std::filesystem;

class FsFacilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/corvessa-fs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base_ = pattern;
        for (const char* name : {"config", "data", "cache", "state", "outside"}) {
            fs::create_directories(base_ / name);
        }
        setenv("XDG_CONFIG_HOME", (base_ / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (base_ / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (base_ / "cache").c_str(), 1);
        setenv("XDG_STATE_HOME", (base_ / "state").c_str(), 1);
        config_ = base_ / "config" / "app.corvessa.converter";
        fs::create_directories(config_ / "sub");
        write(config_ / "settings.txt", "one\ntwo\r\nthree");
        write(base_ / "outside" / "secret.txt", "secret");
        facility_ = std::make_unique<FsFacility>(app_folders("app.corvessa.converter"));
    }

    void TearDown() override { fs::remove_all(base_); }

    static void write(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    Answer run(std::string_view op, const std::string& path) {
        Json args = Json::object();
        args["path"] = path;
        std::optional<Answer> answer;
        facility_->call(op, args, [&](Answer a) { answer = std::move(a); });
        EXPECT_TRUE(answer.has_value());
        return answer.value_or(std::unexpected(std::string("never settled")));
    }

    fs::path base_;
    fs::path config_;
    std::unique_ptr<FsFacility> facility_;
};

TEST_F(FsFacilityTest, FoldersFollowTheXdgVariables) {
    const auto folders = app_folders("app.corvessa.converter");
    ASSERT_EQ(folders.size(), 4u);
    EXPECT_EQ(folders[0], base_ / "config" / "app.corvessa.converter");
    EXPECT_EQ(folders[1], base_ / "data" / "app.corvessa.converter");
    EXPECT_EQ(folders[2], base_ / "cache" / "app.corvessa.converter");
    EXPECT_EQ(folders[3], base_ / "state" / "app.corvessa.converter");
}

TEST_F(FsFacilityTest, ReadsInsideTheAppFoldersWork) {
    EXPECT_EQ(run("read_text_file", (config_ / "settings.txt").string()).value(),
              Json("one\ntwo\r\nthree"));
    EXPECT_EQ(run("read_text_file_lines", (config_ / "settings.txt").string()).value(),
              Json::parse(R"(["one","two","three"])"));
    EXPECT_EQ(run("read_file", (config_ / "settings.txt").string()).value().size(), 14u);
    EXPECT_EQ(run("exists", (config_ / "settings.txt").string()).value(), Json(true));
    EXPECT_EQ(run("exists", (config_ / "nothing").string()).value(), Json(false));
    Json listing = run("read_dir", config_.string()).value();
    EXPECT_EQ(listing.size(), 2u);
    // Creating the app's own folders.
    const fs::path data = base_ / "data" / "app.corvessa.converter";
    EXPECT_TRUE(run("mkdir", data.string()).has_value());
    EXPECT_TRUE(fs::is_directory(data));
}

TEST_F(FsFacilityTest, ReadsOutsideAreRefused) {
    auto answer = run("read_text_file", (base_ / "outside" / "secret.txt").string());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().rfind("path is outside the application's folders", 0), 0u);
    EXPECT_FALSE(run("read_text_file", "/etc/passwd").has_value());
    EXPECT_FALSE(run("read_dir", (base_ / "config").string()).has_value());
    EXPECT_FALSE(run("exists", "/etc/passwd").has_value());
    EXPECT_FALSE(run("mkdir", (base_ / "outside" / "new").string()).has_value());
    EXPECT_FALSE(fs::exists(base_ / "outside" / "new"));
    // A sibling whose name merely starts like the app folder.
    fs::create_directories(base_ / "config" / "app.corvessa.converter2");
    write(base_ / "config" / "app.corvessa.converter2" / "x.txt", "x");
    EXPECT_FALSE(
        run("read_text_file", (base_ / "config" / "app.corvessa.converter2" / "x.txt").string())
            .has_value());
    // Relative paths name no folder of the app.
    EXPECT_FALSE(run("read_text_file", "settings.txt").has_value());
}

TEST_F(FsFacilityTest, DotDotCannotEscape) {
    const std::string escape = (config_ / ".." / ".." / "outside" / "secret.txt").string();
    EXPECT_FALSE(run("read_text_file", escape).has_value());
    const std::string through_missing =
        (config_ / "missing" / ".." / ".." / ".." / "outside" / "secret.txt").string();
    EXPECT_FALSE(run("read_text_file", through_missing).has_value());
    // ".." that stays inside is fine.
    EXPECT_TRUE(
        run("read_text_file", (config_ / "sub" / ".." / "settings.txt").string()).has_value());
}

TEST_F(FsFacilityTest, LinksPointingOutAreRefused) {
    fs::create_symlink(base_ / "outside" / "secret.txt", config_ / "link.txt");
    fs::create_directory_symlink(base_ / "outside", config_ / "linkdir");
    EXPECT_FALSE(run("read_text_file", (config_ / "link.txt").string()).has_value());
    EXPECT_FALSE(run("read_text_file", (config_ / "linkdir" / "secret.txt").string()).has_value());
    EXPECT_FALSE(run("read_dir", (config_ / "linkdir").string()).has_value());
    EXPECT_FALSE(run("mkdir", (config_ / "linkdir" / "made").string()).has_value());
    EXPECT_FALSE(fs::exists(base_ / "outside" / "made"));
    // A ".." after a missing folder does not hide a link behind it.
    EXPECT_FALSE(
        run("read_text_file", (config_ / "missing" / ".." / "link.txt").string()).has_value());
    EXPECT_FALSE(
        run("read_text_file", (config_ / "missing" / ".." / "linkdir" / "secret.txt").string())
            .has_value());
    EXPECT_FALSE(
        run("mkdir", (config_ / "missing" / ".." / "linkdir" / "made").string()).has_value());
    EXPECT_FALSE(fs::exists(base_ / "outside" / "made"));
    // A link that stays inside is followed.
    fs::create_symlink(config_ / "settings.txt", config_ / "inner.txt");
    EXPECT_TRUE(run("read_text_file", (config_ / "inner.txt").string()).has_value());
}

TEST_F(FsFacilityTest, OpenFileOperationsFindNoHandle) {
    Json args = Json::object();
    args["rid"] = 1;
    std::optional<Answer> answer;
    facility_->call("read", args, [&](Answer a) { answer = std::move(a); });
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->has_value());
}

TEST_F(FsFacilityTest, MissingPathArgumentIsAClearError) {
    std::optional<Answer> answer;
    facility_->call("read_text_file", Json::object(), [&](Answer a) { answer = std::move(a); });
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->error(), "invalid args: `path` must be a string");
}

}  // namespace
}  // namespace corvessa
