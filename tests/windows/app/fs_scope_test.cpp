// The file-system facility's confinement on Windows, on real folders.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "main/facilities/fs_facility.hpp"
#include "platform/text_win32.hpp"

namespace corvessa::test {
namespace {

namespace fs = std::filesystem;

// Runs the facility's work at once, on the calling thread.
class InlineExecutor final : public Executor {
public:
    // The work runs and its answer is handed on before run returns, so a facility call's callback
    // has already run when call returns; the call lambda in
    // TheFacilityReadsInsideAndRefusesOutside relies on that.
    void run(std::move_only_function<Answer()> work,
             std::move_only_function<void(Answer)> on_main) override {
        on_main(work());
    }
};

// confine_path takes UTF-8, so test paths are built in UTF-8 from the native UTF-16 path.
std::string utf8(const fs::path& path) {
    return win32::narrow(path.native());
}

class WindowsConfinement : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder name includes the process id, so separate test processes do not share a tree,
        // and the removal clears anything a previous run with the same id left behind.
        base_ = fs::temp_directory_path() / (L"corvessa-scope-" + std::to_wstring(GetCurrentProcessId()));
        fs::remove_all(base_);
        root_ = base_ / L"Roaming" / L"app.corvessa.converter";
        fs::create_directories(root_ / L"notes");
        fs::create_directories(root_ / L"EBWebView" / L"Default");
        // A sibling whose name begins with the root folder's name, so a plain prefix comparison
        // would wrongly let it in.
        fs::create_directories(base_ / L"app.corvessa.converter-other");
        roots_ = {root_};
    }
    void TearDown() override { fs::remove_all(base_); }

    fs::path base_;
    fs::path root_;
    std::vector<fs::path> roots_;
};

TEST_F(WindowsConfinement, TakesPathsInsideTheAppFoldersInAnySpellingWindowsAccepts) {
    const std::string root = utf8(root_);
    const std::string upper = [&] {
        std::string text = root;
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }();
    std::string forward = root;
    for (char& c : forward) {
        if (c == '\\') c = '/';
    }
    for (const std::string& path : {root, root + "\\notes\\a.txt", upper + "\\NOTES",
                                    forward + "/notes", "\\\\?\\" + root + "\\notes",
                                    root + "\\missing\\..\\notes", root + "\\new\\deeper.txt"}) {
        auto confined = confine_path(path, roots_);
        ASSERT_TRUE(confined) << path << ": " << confined.error();
    }
    // The answer is the file system's own spelling.
    auto confined = confine_path(upper + "\\NOTES", roots_);
    ASSERT_TRUE(confined);
    EXPECT_EQ(confined->filename(), L"notes");
}

TEST_F(WindowsConfinement, RefusesWhatLiesOutsideOrOnlySeemsInside) {
    const std::string root = utf8(root_);
    for (const std::string& path : {
             utf8(base_),                                   // the parent
             utf8(base_ / L"app.corvessa.converter-other"),  // a longer sibling name
             root + "\\..\\app.corvessa.converter-other",   // out by ".."
             root + "\\EBWebView",                          // the web view's own data
             root + "\\ebwebview\\Default",                 // in any case
             root + "\\notes\\a.txt::$DATA",                // a stream
             root + "\\notes.",                             // stripped by Win32 to another name
             root + "\\NUL",                                // a device
             std::string("notes\\a.txt"),                   // relative
             root.substr(0, 2) + "notes",                   // drive-relative
             "\\\\.\\" + root,                              // device namespace
         }) {
        // Each path must be refused; the path is printed when one is let in.
        EXPECT_FALSE(confine_path(path, roots_)) << path;
    }
}

TEST_F(WindowsConfinement, TheFacilityReadsInsideAndRefusesOutside) {
    // A name outside the ANSI code page: paths travel as UTF-8 both ways.
    const std::wstring name = win32::widen("\xE7\xAC\x94\xE8\xAE\xB0.txt").value();  // 笔记.txt
    {
        std::ofstream out(root_ / L"notes" / name, std::ios::binary);
        out << "inside";
    }
    {
        std::ofstream out(base_ / L"secret.txt", std::ios::binary);
        out << "outside";
    }
    InlineExecutor executor;
    FsFacility facility(roots_, executor);
    // answer starts as an error, so a callback that never ran counts as a refusal.
    auto call = [&](std::string_view op, const std::string& path) {
        Answer answer = std::unexpected(std::string("no answer"));
        facility.call(op, RequestJson{{"path", path}}, [&](Answer a) { answer = std::move(a); });
        return answer;
    };
    const auto inside = call("read_text_file", utf8(root_ / L"notes" / name));
    ASSERT_TRUE(inside) << inside.error();
    EXPECT_EQ(*inside, "inside");
    const auto listing = call("read_dir", utf8(root_ / L"notes"));
    ASSERT_TRUE(listing) << listing.error();
    // Only the one file created above is in notes.
    ASSERT_EQ(listing->size(), 1u);
    EXPECT_EQ((*listing)[0]["name"], win32::narrow(name));
    EXPECT_FALSE(call("read_text_file", utf8(base_ / L"secret.txt")));
    EXPECT_FALSE(call("read_text_file", utf8(root_) + "\\..\\secret.txt"));
    // The web view's data folder is refused even though it lies inside the root.
    EXPECT_FALSE(call("read_dir", utf8(root_ / L"EBWebView")));
}

TEST_F(WindowsConfinement, FollowsLinksBeforeDecidingWhereAPathLies) {
    // A folder link inside the app's folder that points out of it.
    const fs::path link = root_ / L"escape";
    // When the system refuses to make a symbolic link, for example for lack of privilege, the test
    // is skipped rather than failed.
    if (!CreateSymbolicLinkW(link.c_str(), base_.c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        GTEST_SKIP() << "no symbolic links here (error " << GetLastError() << ")";
    }
    if (GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
        // Wine reports the link made but cannot open or even see it.
        GTEST_SKIP() << "symbolic links are made but cannot be followed here";
    }
    // The link, a file through it and a path that does not exist under it are all refused, because
    // each one resolves into base_.
    EXPECT_FALSE(confine_path(utf8(link), roots_));
    EXPECT_FALSE(confine_path(utf8(link / L"secret.txt"), roots_));
    EXPECT_FALSE(confine_path(utf8(link / L"missing" / L"deeper"), roots_));
    // And one outside that points in: what counts is where it leads.
    const fs::path way_in = base_ / L"way-in";
    ASSERT_TRUE(CreateSymbolicLinkW(way_in.c_str(), (root_ / L"notes").c_str(),
                                    SYMBOLIC_LINK_FLAG_DIRECTORY |
                                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
    // way_in lies outside the roots but resolves into notes, so it is accepted and the answer is
    // named after the target.
    auto confined = confine_path(utf8(way_in), roots_);
    ASSERT_TRUE(confined) << confined.error();
    EXPECT_EQ(confined->filename(), L"notes");
}

TEST(WindowsAppFolders, AreTheRoamingAndLocalFoldersNamedByTheIdentifier) {
    // Two folders are expected, both named by the identifier, under different parents.
    const auto folders = app_folders("app.corvessa.converter");
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0].filename(), L"app.corvessa.converter");
    EXPECT_EQ(folders[1].filename(), L"app.corvessa.converter");
    EXPECT_NE(folders[0].parent_path(), folders[1].parent_path()) << "roaming and local";
}

}  // namespace
}  // namespace corvessa::test
