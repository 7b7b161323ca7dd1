// The Windows output opener with the shell's calls recorded instead of
// starting an application or Explorer: what it asks the shell for, with a
// Unicode path, and what it answers when the shell fails.
#include <gtest/gtest.h>
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "main/facilities/output_opener_win32.hpp"
#include "platform/text_win32.hpp"

namespace corvessa::test {
namespace {

// One shell call as the recording launcher saw it, kept in calls_ in the order made.
struct Call {
    std::wstring what;  // "execute <verb>" or "select"
    std::wstring path;
};

// Each test gets a folder and file whose names hold spaces and characters outside ASCII, so a path
// that lost anything on its way through UTF-8 no longer matches the recorded wide path.
class OutputOpenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The result is kept so TearDown calls CoUninitialize only when this succeeded; S_FALSE
        // counts as success and needs the matching call too.
        com_ = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        folder_ = std::filesystem::temp_directory_path() /
                  (L"corvessa-opener-" + std::to_wstring(GetCurrentProcessId()) + L" 输出");
        std::filesystem::create_directories(folder_);
        file_ = folder_ / L"报告 ✓.docx";
        // One byte is written so the file exists; show_in_folder acts differently once it is gone.
        std::ofstream(file_) << "x";
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        if (SUCCEEDED(com_)) CoUninitialize();
    }

    // What the opener told of the file (or its folder, when folder is set); it tells at once on Windows.
    std::expected<void, std::string> opened(OutputOpener& opener, bool folder) {
        std::optional<std::expected<void, std::string>> told;
        auto done = [&told](std::expected<void, std::string> result) { told = std::move(result); };
        if (folder) {
            opener.show_in_folder(utf8(file_), done);
        } else {
            opener.open_file(utf8(file_), done);
        }
        // A result handed over only later leaves told empty: this expectation fails, and the
        // fallback error makes the caller's assertion fail as well.
        EXPECT_TRUE(told.has_value());
        return told.value_or(std::unexpected(std::string("not told")));
    }

    // Records every call; execute answers answer (a ShellExecuteW result).
    ShellLaunch recording(INT_PTR answer = 42, DWORD error = ERROR_SUCCESS, HRESULT select = S_OK) {
        // Both lambdas capture this, so an opener built from them must not outlive the fixture
        // whose calls_ they fill.
        return {
            .execute =
                [this, answer, error](const wchar_t* verb, const wchar_t* file) {
                    calls_.push_back({L"execute " + std::wstring(verb), file});
                    // Set here so an opener reading GetLastError after the call sees error, as
                    // after a real ShellExecuteW failure.
                    SetLastError(error);
                    // ShellExecuteW reports success with a value above 32; the default 42 is thus
                    // a success, and the SE_ERR_ codes are all 32 or less.
                    return reinterpret_cast<HINSTANCE>(answer);
                },
            .open_folder_and_select =
                [this, select](PCIDLIST_ABSOLUTE item) {
                    wchar_t path[MAX_PATH] = {};
                    // The item list is turned back into a path so the test can check which file it
                    // names; if that fails, path stays empty.
                    SHGetPathFromIDListW(item, path);
                    calls_.push_back({L"select", path});
                    return select;
                },
        };
    }

    static std::string utf8(const std::filesystem::path& path) { return win32::narrow(path.native()); }

    HRESULT com_ = E_FAIL;
    std::filesystem::path folder_;
    std::filesystem::path file_;
    std::vector<Call> calls_;
};

TEST_F(OutputOpenerTest, OpensTheFileWithTheOpenVerb) {
    auto opener = make_output_opener(recording());
    ASSERT_TRUE(opened(*opener, false));
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].what, L"execute open");
    // Compared as wide strings, so any character changed between utf8() and the opener fails here.
    EXPECT_EQ(calls_[0].path, file_.native());
}

TEST_F(OutputOpenerTest, ShowsTheFileSelectedInItsFolder) {
    auto opener = make_output_opener(recording());
    ASSERT_TRUE(opened(*opener, true));
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].what, L"select");
    EXPECT_EQ(calls_[0].path, file_.native()) << "the item list names the file itself";
}

TEST_F(OutputOpenerTest, OpensTheFolderWhenTheFileIsGone) {
    // With the file removed there is nothing to select, and the opener opens the folder itself
    // instead.
    std::filesystem::remove(file_);
    auto opener = make_output_opener(recording());
    ASSERT_TRUE(opened(*opener, true));
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].what, L"execute open");
    EXPECT_EQ(calls_[0].path, folder_.native());
}

TEST_F(OutputOpenerTest, AShellFailureIsAShortTextForThePage) {
    struct Case {
        INT_PTR answer;
        DWORD error;
    };
    // ERROR_SUCCESS beside SE_ERR_ACCESSDENIED is a failure whose last error says nothing; the
    // text must still carry a reason after the prefix.
    for (const Case& c : {Case{SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION}, Case{SE_ERR_FNF, ERROR_FILE_NOT_FOUND},
                          Case{SE_ERR_ACCESSDENIED, ERROR_SUCCESS}}) {
        auto opener = make_output_opener(recording(c.answer, c.error));
        // this-> is needed: the local named opened is already in scope in its own initializer and
        // would hide the member.
        auto opened = this->opened(*opener, false);
        ASSERT_FALSE(opened) << c.answer;
        EXPECT_TRUE(opened.error().starts_with("无法打开文件：")) << opened.error();
        EXPECT_GT(opened.error().size(), std::string("无法打开文件：").size()) << "names the reason";
        if (c.answer == SE_ERR_NOASSOC) {
            EXPECT_TRUE(opened.error().starts_with("无法打开文件：没有可打开此类文件的程序")) << opened.error();
        }
    }
    // Here execute succeeds (42) and only the selection fails, which must give the folder's prefix
    // instead of the file's.
    auto opener = make_output_opener(recording(42, ERROR_SUCCESS, E_ACCESSDENIED));
    auto shown = this->opened(*opener, true);
    ASSERT_FALSE(shown);
    EXPECT_TRUE(shown.error().starts_with("无法打开文件夹：")) << shown.error();
}

}  // namespace
}  // namespace corvessa::test
