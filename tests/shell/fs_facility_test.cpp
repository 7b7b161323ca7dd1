// The file-system facility stays inside the app's own folders.
#include "main/facilities/fs_facility.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base64.hpp"

namespace corvessa {
namespace {

namespace fs = std::filesystem;

// Holds the jobs until the test runs them, so a test sees what is answered
// before any work happened.
class HeldExecutor final : public Executor {
public:
    void run(std::move_only_function<Answer()> work,
             std::move_only_function<void(Answer)> on_main) override {
        // Queues the work and its continuation without running either, so anything call() answers
        // synchronously is seen before any file work.
        jobs_.push_back({std::move(work), std::move(on_main)});
    }
    std::size_t held() const { return jobs_.size(); }
    void run_all() {
        // std::exchange empties jobs_ first, so a job queued from a continuation waits for the
        // next run_all instead of joining this loop.
        auto jobs = std::exchange(jobs_, {});
        for (auto& [work, on_main] : jobs) {
            // Each work result goes straight to its continuation, in queue order, all on the
            // calling thread.
            on_main(work());
        }
    }

private:
    std::vector<std::pair<std::move_only_function<Answer()>, std::move_only_function<void(Answer)>>>
        jobs_;
};

class FsFacilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so pattern then holds the new folder's path.
        char pattern[] = "/tmp/corvessa-fs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base_ = pattern;
        for (const char* name : {"config", "data", "cache", "state", "outside"}) {
            fs::create_directories(base_ / name);
        }
        // These must be set before app_folders runs at the end of SetUp, because the facility
        // receives the folder list once when it is built.
        setenv("XDG_CONFIG_HOME", (base_ / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (base_ / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (base_ / "cache").c_str(), 1);
        setenv("XDG_STATE_HOME", (base_ / "state").c_str(), 1);
        config_ = base_ / "config" / "app.corvessa.converter";
        // sub gives the ".." tests a real folder to step through.
        fs::create_directories(config_ / "sub");
        // Mixes \n and \r\n endings: read_text_file must return them as stored,
        // read_text_file_lines must give three lines without the \r.
        write(config_ / "settings.txt", "one\ntwo\r\nthree");
        write(base_ / "outside" / "secret.txt", "secret");
        facility_ = std::make_unique<FsFacility>(app_folders("app.corvessa.converter"), executor_);
    }

    void TearDown() override { fs::remove_all(base_); }

    static void write(const fs::path& path, const std::string& text) {
        // Binary mode keeps \r\n exactly as written.
        std::ofstream(path, std::ios::binary) << text;
    }

    // The answer of one call; no file work may happen before the executor runs it.
    Answer run(std::string_view op, const std::string& path, bool recursive = false) {
        Json args = Json::object();
        args["path"] = path;
        // Every call carries recursive, whether or not the op uses it.
        args["recursive"] = recursive;
        std::optional<Answer> answer;
        // An answer present right after call() means the facility answered without going through
        // the executor.
        facility_->call(op, args, [&](Answer a) { answer = std::move(a); });
        EXPECT_FALSE(answer.has_value()) << op << " answered on the window's thread";
        // Exactly one job must be queued per call.
        EXPECT_EQ(executor_.held(), 1u);
        executor_.run_all();
        EXPECT_TRUE(answer.has_value());
        // If the callback never fired, an error Answer is returned so callers fail their checks
        // instead of reading an empty optional.
        return answer.value_or(std::unexpected(std::string("never settled")));
    }

    void expect_outside(std::string_view op, const fs::path& path, bool recursive = false) {
        auto answer = run(op, path.string(), recursive);
        ASSERT_FALSE(answer.has_value()) << op << " " << path;
        // Checked as a prefix because the message may continue with details.
        EXPECT_TRUE(answer.error().starts_with("path is outside the application's folders"))
            << answer.error();
    }

    fs::path base_;
    fs::path config_;
    HeldExecutor executor_;
    std::unique_ptr<FsFacility> facility_;
};

TEST_F(FsFacilityTest, FoldersFollowTheXdgVariables) {
    const auto folders = app_folders("app.corvessa.converter");
    ASSERT_EQ(folders.size(), 4u);
    // Folders come in the order config, data, cache, state, each the XDG base joined with the app
    // id.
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
    // Bytes as one base64 string.
    EXPECT_EQ(run("read_file", (config_ / "settings.txt").string()).value(),
              Json("b25lCnR3bw0KdGhyZWU="));
    // Inside the folders exists answers true or false rather than an error.
    EXPECT_EQ(run("exists", (config_ / "settings.txt").string()).value(), Json(true));
    EXPECT_EQ(run("exists", (config_ / "nothing").string()).value(), Json(false));
    Json listing = run("read_dir", config_.string()).value();
    // config_ holds settings.txt and sub, hence two entries.
    EXPECT_EQ(listing.size(), 2u);
    // Creating the app's own folders.
    const fs::path data = base_ / "data" / "app.corvessa.converter";
    // The data app folder was not created by SetUp; mkdir makes it.
    EXPECT_TRUE(run("mkdir", data.string()).has_value());
    EXPECT_TRUE(fs::is_directory(data));
}

TEST_F(FsFacilityTest, ReadsOutsideAreRefused) {
    auto answer = run("read_text_file", (base_ / "outside" / "secret.txt").string());
    ASSERT_FALSE(answer.has_value());
    // rfind from position 0 returning 0 is a prefix test.
    EXPECT_EQ(answer.error().rfind("path is outside the application's folders", 0), 0u);
    EXPECT_FALSE(run("read_text_file", "/etc/passwd").has_value());
    // base_/config is the parent of the app folder and not one of the folders.
    EXPECT_FALSE(run("read_dir", (base_ / "config").string()).has_value());
    // Outside, exists is refused with an error instead of answering false, so it tells nothing
    // about outside files.
    EXPECT_FALSE(run("exists", "/etc/passwd").has_value());
    EXPECT_FALSE(run("mkdir", (base_ / "outside" / "new").string()).has_value());
    // The refused mkdir left nothing behind, so the check happens before creation.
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
    // missing does not exist, so its ".." cannot be resolved from a real folder, and the three
    // ".." must still be counted and lead outside.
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
    // The refused mkdir through linkdir created nothing in outside.
    EXPECT_FALSE(fs::exists(base_ / "outside" / "made"));
    // A ".." after a missing folder does not hide a link behind it.
    EXPECT_FALSE(
        run("read_text_file", (config_ / "missing" / ".." / "link.txt").string()).has_value());
    // missing/.. cancels out and leaves linkdir, so the link is still reached and refused.
    EXPECT_FALSE(
        run("read_text_file", (config_ / "missing" / ".." / "linkdir" / "secret.txt").string())
            .has_value());
    EXPECT_FALSE(
        run("mkdir", (config_ / "missing" / ".." / "linkdir" / "made").string()).has_value());
    EXPECT_FALSE(fs::exists(base_ / "outside" / "made"));
    // A link that stays inside is followed.
    fs::create_symlink(config_ / "settings.txt", config_ / "inner.txt");
    // inner.txt resolves to settings.txt inside config_ and is read.
    EXPECT_TRUE(run("read_text_file", (config_ / "inner.txt").string()).has_value());
}

TEST_F(FsFacilityTest, PathsHoldingANulAreRefused) {
    // The system would act on the text before the NUL: here the parent of the app folder.
    using namespace std::string_literals;
    const std::string paths[] = {
        config_.string() + "/..\0x"s,
        config_.string() + "/settings.txt\0"s,
        "\0"s + config_.string(),
        config_.string() + "/sub\0/../settings.txt"s,
    };
    // Every op refuses every NUL path with the same exact message, not with the outside error.
    for (const std::string& path : paths) {
        for (const char* op : {"exists", "read_dir", "read_text_file", "mkdir"}) {
            auto answer = run(op, path);
            ASSERT_FALSE(answer.has_value()) << op;
            EXPECT_EQ(answer.error(), "path holds a NUL character");
        }
    }
}

TEST_F(FsFacilityTest, DanglingLinksCountByWhereTheyPoint) {
    const fs::path outside = base_ / "outside";
    // Four dangling links: to a missing file, to a missing folder, relative (config_/../../outside
    // is base_/outside), and a link to another dangling link.
    fs::create_symlink(outside / "missing.txt", config_ / "dangling.txt");
    fs::create_symlink(outside / "nodir", config_ / "dangling-dir");
    fs::create_symlink("../../outside/missing-too", config_ / "relative-dangling");
    fs::create_symlink("dangling-dir", config_ / "chained");
    // Each is judged by its target, so all four ops, including a recursive mkdir below it, are
    // refused as outside instead of answering false or creating the target.
    for (const char* name : {"dangling.txt", "dangling-dir", "relative-dangling", "chained"}) {
        expect_outside("exists", config_ / name);
        expect_outside("read_text_file", config_ / name);
        expect_outside("mkdir", config_ / name);
        expect_outside("mkdir", config_ / name / "deeper", true);
    }
    // Neither missing target outside was created.
    EXPECT_FALSE(fs::exists(outside / "nodir"));
    EXPECT_FALSE(fs::exists(outside / "missing-too"));
    // One that points at a missing place inside is followed there.
    fs::create_symlink(config_ / "later", config_ / "inner-dangling");
    // inner-dangling points at the missing config_/later: exists answers false, and a recursive
    // mkdir through it creates later/made inside.
    EXPECT_EQ(run("exists", (config_ / "inner-dangling").string()).value(), Json(false));
    EXPECT_TRUE(run("mkdir", (config_ / "inner-dangling" / "made").string(), true).has_value());
    EXPECT_TRUE(fs::is_directory(config_ / "later" / "made"));
}

TEST_F(FsFacilityTest, LinkTargetsAreWalkedAsTheSystemWalksThem) {
    fs::create_directory_symlink(base_ / "outside", config_ / "linkdir");
    // ".." inside a target steps back from where the link before it led.
    fs::create_symlink("linkdir/../outside/secret.txt", config_ / "via-parent");
    // From config_: sub, back to config_, then base_/config, then base_, then outside; an escape
    // despite starting inside.
    fs::create_symlink("sub/../../../outside/secret.txt", config_ / "climb");
    expect_outside("read_text_file", config_ / "via-parent");
    expect_outside("read_text_file", config_ / "climb");
    // Inside links, relative and chained, are followed.
    fs::create_symlink("sub/../settings.txt", config_ / "relative.txt");
    // chain.txt leads to relative.txt, which leads to settings.txt: two link hops, both inside.
    fs::create_symlink("relative.txt", config_ / "chain.txt");
    EXPECT_EQ(run("read_text_file", (config_ / "chain.txt").string()).value(),
              Json("one\ntwo\r\nthree"));
    // A loop ends with an error, not a hang.
    fs::create_symlink("loop-b", config_ / "loop-a");
    fs::create_symlink("loop-a", config_ / "loop-b");
    // Two links naming each other: the walk stops with an error.
    auto loop = run("exists", (config_ / "loop-a").string());
    ASSERT_FALSE(loop.has_value());
    EXPECT_TRUE(loop.error().starts_with("too many levels of symbolic links")) << loop.error();
}

TEST_F(FsFacilityTest, ReadsAreCapped) {
    const auto limit = FsFacility::kMaxReadBytes;
    // Exactly kMaxReadBytes, to show the limit is inclusive.
    write(config_ / "at-limit.bin", std::string(limit, '\xab'));
    write(config_ / "over-limit.bin", std::string(limit + 1, 'a'));
    const Json at_limit = run("read_file", (config_ / "at-limit.bin").string()).value();
    ASSERT_TRUE(at_limit.is_string());
    // Base64 gives 4 characters per started group of 3 bytes: for a limit of 10 bytes, (10 + 2) /
    // 3 * 4 is 16.
    EXPECT_EQ(at_limit.get_ref<const std::string&>().size(), (limit + 2) / 3 * 4);
    // Checks the encoded content as well as its length.
    EXPECT_TRUE(at_limit.get_ref<const std::string&>().starts_with("q6ur"));
    // One byte over, all three read ops give the same error prefix.
    for (const char* op : {"read_file", "read_text_file", "read_text_file_lines"}) {
        auto answer = run(op, (config_ / "over-limit.bin").string());
        ASSERT_FALSE(answer.has_value()) << op;
        EXPECT_TRUE(answer.error().starts_with("file too large to read")) << answer.error();
    }
    // Short lines weigh far more as values than as text: their count is capped too.
    write(config_ / "lines-at-limit.txt", std::string(FsFacility::kMaxReadLines, '\n'));
    write(config_ / "lines-over-limit.txt", std::string(FsFacility::kMaxReadLines + 1, '\n'));
    EXPECT_EQ(run("read_text_file_lines", (config_ / "lines-at-limit.txt").string()).value().size(),
              FsFacility::kMaxReadLines);
    auto lines = run("read_text_file_lines", (config_ / "lines-over-limit.txt").string());
    ASSERT_FALSE(lines.has_value());
    EXPECT_TRUE(lines.error().starts_with("file has too many lines to read")) << lines.error();
}

TEST(Base64, EncodesTheStandardVectors) {
    // Covers the padding cases, one byte giving two '=' and two bytes one, plus a NUL and bytes
    // above 0x7f.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
        {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(encode_base64(bytes), text);
    }
}

TEST_F(FsFacilityTest, OpenFileOperationsFindNoHandle) {
    Json args = Json::object();
    args["rid"] = 1;
    std::optional<Answer> answer;
    // read with a rid is answered at once with an error and queues no job.
    facility_->call("read", args, [&](Answer a) { answer = std::move(a); });
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->has_value());
    EXPECT_EQ(executor_.held(), 0u);
}

TEST_F(FsFacilityTest, MissingPathArgumentIsAClearError) {
    std::optional<Answer> answer;
    // A missing path is answered at once with the exact message, before any job.
    facility_->call("read_text_file", Json::object(), [&](Answer a) { answer = std::move(a); });
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->error(), "invalid args: `path` must be a string");
}

}  // namespace
}  // namespace corvessa
