/*
 * Tests find_pandoc, which returns the first existing place in a fixed order and otherwise the
 * bare name "pandoc". The order is the first line printed by a fake where.exe, then the Links
 * folder, the local Pandoc folder and the Program Files path from known_places, then a scan of the
 * Packages folder. The Discovery fixture points LOCALAPPDATA and USERPROFILE into a temporary
 * folder and steers the fake where.exe through environment variables, so each test builds only the
 * files it needs. local_data_folder, known_places, scan_winget_packages and path_exists are also
 * checked directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "conversion/pandoc/pandoc_locator.hpp"
#include "conversion/pandoc/pandoc_locator_win32.hpp"
#include "win32_test_support.hpp"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using test::utf8;

// Tests that create this path remove it afterwards. If it exists for real, SetUp skips every
// Discovery test, since it would outrank the scan and the bare name.
const fs::path kProgramFilesPandoc = L"C:\\Program Files\\Pandoc\\pandoc.exe";

// LOCALAPPDATA and USERPROFILE point into a fresh folder; the fake where.exe
// beside the test executable prints nothing and exits 1 unless told otherwise.
class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        if (fs::exists(kProgramFilesPandoc)) {
            GTEST_SKIP() << "this machine has " << utf8(kProgramFilesPandoc);
        }
    }

    // Makes the fake where.exe print these bytes and exit with this code. On a second call,
    // emplace destroys the earlier ScopedVariable before building the new one.
    void where_prints(const std::string& bytes, int exit_code = 0) {
        test::write_file(root / L"where-output.txt", bytes);
        where_output_.emplace(L"CORVESSA_TEST_WHERE_OUTPUT", (root / L"where-output.txt").native());
        where_exit_.emplace(L"CORVESSA_TEST_WHERE_EXIT", std::to_wstring(exit_code));
    }

    // Only existence is ever asked for, so a two-byte file is enough. Returning the path lets a
    // test create and name its expected result in one expression.
    static fs::path touch(const fs::path& path) {
        test::write_file(path, "MZ");
        return path;
    }

    // Declared first, so it exists before the paths and variables built from it. It is also
    // destroyed last, after every variable that points into it.
    test::TempFolder root;
    const fs::path local = root / L"Local";
    const fs::path profile = root / L"Profile";
    const fs::path links_pandoc = local / L"Microsoft\\WinGet\\Links\\pandoc.exe";
    const fs::path local_pandoc = local / L"Pandoc\\pandoc.exe";
    // Root of the scan: a match sits exactly two levels below it, as entry, child, file.
    const fs::path packages = local / L"Microsoft\\WinGet\\Packages";

private:
    // Built after root and local in declaration order and destroyed before them, so the real
    // values come back before the temporary folder goes away.
    test::ScopedVariable local_variable_{L"LOCALAPPDATA", local.native()};
    test::ScopedVariable profile_variable_{L"USERPROFILE", profile.native()};
    // Every test starts with both steering variables unset, so the fake where.exe keeps its
    // default of printing nothing and exiting 1.
    test::ScopedVariable no_where_output_{L"CORVESSA_TEST_WHERE_OUTPUT", std::nullopt};
    test::ScopedVariable no_where_exit_{L"CORVESSA_TEST_WHERE_EXIT", std::nullopt};
    std::optional<test::ScopedVariable> where_output_;
    std::optional<test::ScopedVariable> where_exit_;
};

TEST_F(Discovery, NothingFoundGivesTheBareName) { EXPECT_EQ(find_pandoc(), "pandoc"); }

TEST_F(Discovery, KnownPlacesInOrder) {
    // Links outranks the local folder, which outranks the package scan. Each touch adds a better
    // place, and the answer moves up.
    touch(local_pandoc);
    touch(packages / L"Pandoc" / L"v3" / L"pandoc.exe");
    EXPECT_EQ(find_pandoc(), utf8(local_pandoc));
    touch(links_pandoc);
    EXPECT_EQ(find_pandoc(), utf8(links_pandoc));
}

TEST_F(Discovery, ProgramFilesComesAfterTheLocalPlacesAndBeforeTheScan) {
    touch(packages / L"Pandoc" / L"v3" / L"pandoc.exe");
    // A folder rather than a file; existence alone counts.
    fs::create_directories(kProgramFilesPandoc);
    // Its destructor runs when the test leaves, even after a failed expectation. It removes the
    // folder and then its parent, and the parent removal quietly fails if anything else is inside.
    struct Remove {
        ~Remove() {
            std::error_code ignored;
            fs::remove(kProgramFilesPandoc, ignored);
            fs::remove(kProgramFilesPandoc.parent_path(), ignored);
        }
    } remove;
    // Program Files beats the scan result under Packages, and adding local_pandoc then beats
    // Program Files.
    EXPECT_EQ(find_pandoc(), "C:\\Program Files\\Pandoc\\pandoc.exe");
    touch(local_pandoc);
    EXPECT_EQ(find_pandoc(), utf8(local_pandoc));
}

TEST_F(Discovery, UserProfileStandsInForAnAbsentLocalAppData) {
    // Unsets LOCALAPPDATA for this test only; on leaving, the fixture's temporary value comes
    // back.
    const test::ScopedVariable absent(L"LOCALAPPDATA", std::nullopt);
    const auto expected = touch(profile / L"AppData\\Local\\Microsoft\\WinGet\\Links\\pandoc.exe");
    // The expected string is built by hand from USERPROFILE and the fixed suffix, which checks how
    // the folder is joined, not just that touch's path exists.
    EXPECT_EQ(find_pandoc(), utf8(profile) + "\\AppData\\Local\\Microsoft\\WinGet\\Links\\pandoc.exe");
    EXPECT_TRUE(fs::exists(expected));
}

TEST_F(Discovery, LocalAppDataWithALoneSurrogateCountsAsAbsent) {
    touch(links_pandoc);
    // An unpaired high surrogate makes the value unconvertible, so find_pandoc falls back to
    // USERPROFILE. The Links file under the valid folder is never seen.
    const test::ScopedVariable broken(L"LOCALAPPDATA", local.native() + wchar_t(0xD800));
    touch(profile / L"AppData\\Local\\Pandoc\\pandoc.exe");
    EXPECT_EQ(find_pandoc(), utf8(profile) + "\\AppData\\Local\\Pandoc\\pandoc.exe");
}

TEST(LocalDataFolder, IsFormedFromTheVariables) {
    using win32::local_data_folder;
    // Arguments are profile, then local. A present local folder wins even when empty; otherwise
    // the profile gets \AppData\Local appended, and an absent profile leaves just that suffix.
    EXPECT_EQ(local_data_folder(L"C:\\Users\\demo", L"D:\\Local"), L"D:\\Local");
    EXPECT_EQ(local_data_folder(L"C:\\Users\\demo", std::nullopt), L"C:\\Users\\demo\\AppData\\Local");
    EXPECT_EQ(local_data_folder(std::nullopt, std::nullopt), L"\\AppData\\Local");
    EXPECT_EQ(local_data_folder(std::nullopt, L""), L"");
    // The places come in order: Links, the local Pandoc folder, then the fixed Program Files path,
    // which does not depend on the folder given.
    EXPECT_EQ(win32::known_places(local_data_folder(L"C:\\Users\\demo", std::nullopt))[0],
              L"C:\\Users\\demo\\AppData\\Local\\Microsoft\\WinGet\\Links\\pandoc.exe");
    const auto places = win32::known_places(L"L:");
    EXPECT_EQ(places[1], L"L:\\Pandoc\\pandoc.exe");
    EXPECT_EQ(places[2], L"C:\\Program Files\\Pandoc\\pandoc.exe");
}

TEST_F(Discovery, AFolderNamedLikeTheProgramCounts) {
    fs::create_directories(local_pandoc);
    EXPECT_EQ(find_pandoc(), utf8(local_pandoc));
}

TEST_F(Discovery, WinGetScanFindsTheProgramTwoLevelsDown) {
    const auto program = touch(packages / L"JohnMacFarlane.Pandoc_Microsoft.Winget.Source_8wekyb3d8bbwe" /
                               L"pandoc-3.1.11" / L"pandoc.exe");
    EXPECT_EQ(find_pandoc(), utf8(local) +
                                 "\\Microsoft\\WinGet\\Packages\\JohnMacFarlane.Pandoc_Microsoft.Winget.Source_"
                                 "8wekyb3d8bbwe\\pandoc-3.1.11\\pandoc.exe");
    EXPECT_TRUE(fs::exists(program));
}

TEST_F(Discovery, WinGetScanMatchesNamesInAnyCase) {
    touch(packages / L"Vendor.PaNdOc" / L"bin" / L"pandoc-cli.exe");
    // Both the entry name and the file name must contain "pandoc" in any case, and the file name
    // may hold more around it.
    EXPECT_EQ(win32::scan_winget_packages(packages.native()), (packages / L"Vendor.PaNdOc\\bin\\pandoc-cli.exe").native());
}

TEST_F(Discovery, WinGetScanHandlesNonAsciiNames) {
    // Case-insensitive matching still finds the word among non-ASCII letters, and the path comes
    // back intact as UTF-8.
    touch(packages / L"Пакет.PANDOC.文档" / L"版本 3" / L"Pandoc-Ünï.exe");
    EXPECT_EQ(find_pandoc(), utf8(packages / L"Пакет.PANDOC.文档\\版本 3\\Pandoc-Ünï.exe"));
}

TEST_F(Discovery, WinGetScanTakesAFolderNamedLikeAProgram) {
    // Here pandoc.exe is a directory; the scan accepts it, as the known places do.
    fs::create_directories(packages / L"pandoc" / L"v1" / L"pandoc.exe");
    EXPECT_EQ(find_pandoc(), utf8(packages / L"pandoc\\v1\\pandoc.exe"));
}

TEST_F(Discovery, WinGetScanIgnoresWhatDoesNotMatch) {
    // Each entry breaks one rule, so the scan finds nothing. The extension is compared exactly,
    // case included, unlike the name, and the depth must be exactly two.
    touch(packages / L"Pandoc.A" / L"v1" / L"PANDOC.EXE");           // extension not exactly "exe"
    touch(packages / L"Pandoc.B" / L"v1" / L"pandoc");               // no extension
    touch(packages / L"Pandoc.C" / L"v1" / L".exe");                 // a leading dot is no extension
    touch(packages / L"Pandoc.D" / L"pandoc.exe");                   // one level down
    touch(packages / L"Pandoc.E" / L"v1" / L"bin" / L"pandoc.exe");  // three levels down
    touch(packages / L"Other.Tool" / L"v1" / L"pandoc.exe");         // entry name lacks "pandoc"
    touch(packages / L"Pandoc.F" / L"v1" / L"converter.exe");        // file name lacks "pandoc"
    touch(packages / L"Pandoc.G" / L"v1");                           // child is a file
    touch(packages / L"pandoc.exe");                                 // entry that is a file
    EXPECT_EQ(win32::scan_winget_packages(packages.native()), std::nullopt);
    EXPECT_EQ(find_pandoc(), "pandoc");
}

TEST_F(Discovery, MissingPackagesFolderYieldsNothing) {
    // Packages was never created; a missing folder counts as no match.
    EXPECT_EQ(win32::scan_winget_packages(packages.native()), std::nullopt);
}

// The search-path step, through the fake where.exe.

TEST_F(Discovery, WherePathWithCrLfIsUsed) {
    // The where step comes before the known places. links_pandoc exists, yet the printed path wins
    // once the CR LF is trimmed.
    const auto program = touch(root / L"on path" / L"pandoc.exe");
    touch(links_pandoc);
    where_prints(utf8(program) + "\r\n");
    EXPECT_EQ(find_pandoc(), utf8(program));
}

TEST_F(Discovery, WherePathWithSurroundingBlanksIsUsed) {
    const auto program = touch(root / L"on path" / L"pandoc.exe");
    // Trimming covers the tab and U+3000 as well as ASCII blanks.
    where_prints(" \t\u3000" + utf8(program) + "  \r\n");
    EXPECT_EQ(find_pandoc(), utf8(program));
}

TEST_F(Discovery, WhereNonAsciiPathIsUsed) {
    const auto program = touch(root / L"程序 ü" / L"pandoc.exe");
    where_prints(utf8(program) + "\r\n");
    EXPECT_EQ(find_pandoc(), utf8(program));
}

TEST_F(Discovery, OnlyTheFirstWhereLineIsTried) {
    const auto first = touch(root / L"first" / L"pandoc.exe");
    const auto second = touch(root / L"second" / L"pandoc.exe");
    touch(links_pandoc);
    // Only the first line counts. When it names a missing file, the second line is not tried and
    // the search moves on to Links.
    where_prints(utf8(first) + "\r\n" + utf8(second) + "\r\n");
    EXPECT_EQ(find_pandoc(), utf8(first));
    where_prints(utf8(root / L"missing" / L"pandoc.exe") + "\r\n" + utf8(second) + "\r\n");
    EXPECT_EQ(find_pandoc(), utf8(links_pandoc));
}

TEST_F(Discovery, EmptyWhereOutputMovesOn) {
    touch(links_pandoc);
    // Empty output with exit code 1 leaves the where step without an answer.
    where_prints("", 1);
    EXPECT_EQ(find_pandoc(), utf8(links_pandoc));
}

TEST_F(Discovery, WhereOutputStartingWithALineFeedMovesOn) {
    const auto program = touch(root / L"on path" / L"pandoc.exe");
    touch(links_pandoc);
    // A leading line feed makes the first line empty, so the real path on the next line is ignored
    // like any later line.
    where_prints(std::string("\n").append(utf8(program)).append("\n"));
    EXPECT_EQ(find_pandoc(), utf8(links_pandoc));
}

TEST_F(Discovery, WherePathWithNonZeroExitCodeIsStillUsed) {
    const auto program = touch(root / L"on path" / L"pandoc.exe");
    // The exit code is not consulted when the first line names an existing file.
    where_prints(utf8(program) + "\r\n", 2);
    EXPECT_EQ(find_pandoc(), utf8(program));
}

TEST_F(Discovery, WhereIsAskedForPandocOnly) {
    // The fake where.exe writes its arguments to this file, NUL-separated. Exactly one argument
    // proves nothing else is passed.
    const test::ScopedVariable log(L"CORVESSA_TEST_WHERE_LOG", (root / L"where-args").native());
    find_pandoc();
    EXPECT_EQ(test::split_nul(test::read_file(root / L"where-args")), std::vector<std::string>{"pandoc"});
}

TEST(PathExists, FollowsTheFileSystem) {
    test::TempFolder root;
    test::write_file(root / L"文件.txt", "x");
    EXPECT_TRUE(path_exists(utf8(root / L"文件.txt")));
    EXPECT_TRUE(path_exists(utf8(root.path())));
    EXPECT_FALSE(path_exists(utf8(root / L"missing")));
    // Input that is empty, not UTF-8, holds a NUL that would cut the path back to the existing
    // root, or holds characters the file system rejects all give false, not an error.
    EXPECT_FALSE(path_exists(""));
    EXPECT_FALSE(path_exists("\xff\xfe"));
    EXPECT_FALSE(path_exists(utf8(root.path()) + std::string("\0x", 2)));
    EXPECT_FALSE(path_exists(utf8(root.path()) + "\\bad<name>"));
}

}  // namespace
}  // namespace corvessa

namespace corvessa {
namespace {

// Links report their own attributes; path_exists must answer for the target.
TEST(PathExists, FollowsSymbolicLinks) {
    test::TempFolder root;
    std::filesystem::create_directories(root / L"target");
    const auto link = root / L"link";
    const auto dangling = root / L"dangling";
    // One link targets a directory, the other a missing path. Making links may need privileges, so
    // a link without attributes or a reparse-point flag skips the test.
    const bool made = CreateSymbolicLinkW(link.c_str(), (root / L"target").c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) &&
                      CreateSymbolicLinkW(dangling.c_str(), (root / L"missing").c_str(), 0);
    // Wine 8 answers success without making a link.
    if (!made || (GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) == 0 ||
        GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
        GTEST_SKIP() << "symbolic links cannot be made here";
    }
    // The directory link exists through its target; the dangling link does not, though it is on
    // disk.
    EXPECT_TRUE(path_exists(test::utf8(link)));
    EXPECT_FALSE(path_exists(test::utf8(dangling)));
    // These are the target's attributes, so the directory bit comes from the target folder.
    const auto attributes = win32::attributes_following_links(link.native());
    ASSERT_TRUE(attributes);
    EXPECT_NE(*attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

}  // namespace
}  // namespace corvessa
