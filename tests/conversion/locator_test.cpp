/*
 * Tests how find_pandoc picks a converter. It walks PATH, skipping empty and relative entries, the
 * current folder, files that are not executable and directories. It then falls back to HOME's
 * .local/bin and fixed system places, and finally to the bare name. path_exists, used here to
 * predict the system places, follows links and answers false for anything it cannot ask about.
 * EnvVar and TempDir scope each change, so tests can set PATH, HOME and the current folder freely.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "conversion/pandoc/pandoc_locator.hpp"
#include "test_support.hpp"

namespace corvessa {
namespace {

using namespace test;
using namespace std::string_literals;

// What the places after the search path answer when HOME has nothing.
std::string system_pandoc() {
    // Follows the same order as the fallback places, so the expected answer matches whatever this
    // machine has installed, or is the bare name when neither exists.
    for (const char* place : {"/usr/local/bin/pandoc", "/usr/bin/pandoc"}) {
        if (path_exists(place)) {
            return place;
        }
    }
    return "pandoc";
}

TEST(FindPandoc, TakesTheFirstExecutableFileOnAbsolutePathEntries) {
    TempDir root;
    const fs::path not_executable = root.path() / "not-executable";
    const fs::path directory = root.path() / "directory";
    const fs::path first = root.path() / "first";
    const fs::path second = root.path() / "second";
    install_fixture("warn.sh", not_executable, "pandoc", 0644);
    fs::create_directories(directory / "pandoc");
    install_fixture("warn.sh", first, "pandoc");
    install_fixture("warn.sh", second, "pandoc");
    // The current folder and a relative entry hold converters that must be ignored.
    install_fixture("warn.sh", root.path(), "pandoc");
    install_fixture("warn.sh", root.path() / "relative", "pandoc");
    ScopedCurrentFolder cwd(root.path());

    // In order, the entries are two empty ones, relative, ., a non-executable file, a directory
    // named pandoc, first with a trailing slash, and second. Only first qualifies, and the
    // trailing slash must not double the separator in the answer.
    EnvVar path("PATH", "::relative:.:" + not_executable.string() + ":" + directory.string() + ":" +
                            first.string() + "/:" + second.string());
    EXPECT_EQ(find_pandoc(), first.string() + "/pandoc");
}

TEST(FindPandoc, LooksAgainOnEveryCall) {
    TempDir bin;
    EnvVar path("PATH", bin.path().string());
    EnvVar home("HOME", std::nullopt);
    EXPECT_EQ(find_pandoc(), system_pandoc());
    install_fixture("warn.sh", bin.path(), "pandoc");
    // Nothing is cached: a file installed after the first call is found by the second.
    EXPECT_EQ(find_pandoc(), bin / "pandoc");
}

TEST(FindPandoc, FallsBackToHomeLocalBinThenSystemPlaces) {
    TempDir home_dir;
    TempDir empty_bin;
    EnvVar path("PATH", empty_bin.path().string());
    {
        EnvVar home("HOME", home_dir.path().string());
        EXPECT_EQ(find_pandoc(), system_pandoc());
        // Found by existence alone, as the other known places are.
        install_fixture("warn.sh", home_dir.path() / ".local/bin", "pandoc", 0644);
        EXPECT_EQ(find_pandoc(), home_dir.path().string() + "/.local/bin/pandoc");
    }
    // An empty HOME is treated like an unset one, so .local/bin is not tried.
    EnvVar no_home("HOME", ""s);
    EXPECT_EQ(find_pandoc(), system_pandoc());
}

TEST(FindPandoc, WithoutPathUsesTheKnownPlaces) {
    EnvVar path("PATH", std::nullopt);
    EnvVar home("HOME", std::nullopt);
    EXPECT_EQ(find_pandoc(), system_pandoc());
}

TEST(PathExists, FollowsLinksAndRejectsWhatCannotBeAsked) {
    TempDir dir;
    write_file(dir.path() / "file", "x");
    fs::create_symlink(dir.path() / "file", dir.path() / "link");
    fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
    // The dangling link is false because the link is followed to its missing target. A path
    // through a regular file, an embedded NUL and a name a megabyte long all answer false rather
    // than raising an error.
    const std::vector<std::pair<std::string, bool>> cases = {
        {dir / "file", true},
        {dir.path().string(), true},
        {dir / "link", true},
        {dir / "dangling", false},
        {dir / "missing", false},
        {dir / "file/below", false},
        {"", false},
        {dir / "file" + "\0suffix"s, false},
        {std::string(1 << 20, 'a'), false},
    };
    for (const auto& [path, exists] : cases) {
        EXPECT_EQ(path_exists(path), exists) << path.substr(0, 200);
    }
}

}  // namespace
}  // namespace corvessa
