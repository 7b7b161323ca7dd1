#include <gtest/gtest.h>

#include <aclapi.h>

#include <string>
#include <utility>
#include <vector>

#include "conversion/pandoc_runner.hpp"
#include "conversion/scratch_folder.hpp"
#include "win32_test_support.hpp"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using test::utf8;

fs::path wide(const std::string& path) { return fs::path(win32::widen(path).value()); }

PSID user_sid() {
    static std::vector<unsigned char> buffer = [] {
        HANDLE token = nullptr;
        OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<unsigned char> bytes(size);
        GetTokenInformation(token, TokenUser, bytes.data(), size, &size);
        CloseHandle(token);
        return bytes;
    }();
    return reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
}

TEST(ScratchFolder, IsAFreshFolderOfTheUserAloneBelowTheTempDirectory) {
    test::TempFolder temp;
    const fs::path base = temp / L"临时 temp";
    fs::create_directories(base);
    const test::ScopedVariable tmp(L"TMP", base.native());
    const test::ScopedVariable temp_variable(L"TEMP", base.native());
    auto first = ScratchFolder::create();
    auto second = ScratchFolder::create();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(first->path(), second->path());
    for (const auto* folder : {&*first, &*second}) {
        const fs::path path = wide(folder->path());
        EXPECT_EQ(folder->path().rfind(temp_directory(), 0), 0u) << folder->path();
        EXPECT_EQ(path.parent_path(), base);
        EXPECT_FALSE(folder->path().ends_with('\\'));
        EXPECT_TRUE(fs::is_directory(path));
        EXPECT_TRUE(fs::is_empty(path));

        // Access for the user (and the system) alone. Wine answers a DACL of
        // its own making instead of the protected one that the folder was made
        // with, so this is all that can be seen here.
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                        &dacl, nullptr, &descriptor),
                  static_cast<DWORD>(ERROR_SUCCESS));
        ASSERT_NE(dacl, nullptr);
        EXPECT_GE(dacl->AceCount, 1);
        for (WORD i = 0; i < dacl->AceCount; ++i) {
            void* ace = nullptr;
            ASSERT_TRUE(GetAce(dacl, i, &ace));
            ASSERT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
            PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
            EXPECT_TRUE(EqualSid(sid, user_sid()) || IsWellKnownSid(sid, WinLocalSystemSid)) << "entry " << i;
        }
        LocalFree(descriptor);
    }
}

TEST(ScratchFolder, GoesWithEverythingInside) {
    test::TempFolder outside;
    test::write_file(outside / L"keep.txt", "user's file");
    fs::path path;
    {
        auto folder = ScratchFolder::create();
        ASSERT_TRUE(folder) << folder.error();
        path = wide(folder->path());
        test::write_file(path / L"media" / L"deep" / L"图 1.png", "png");
        test::write_file(path / L"out.html", "html");
        test::write_file(path / L"read-only.txt", "x");
        SetFileAttributesW((path / L"read-only.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    }
    EXPECT_FALSE(fs::exists(path)) << utf8(path);
    EXPECT_EQ(test::read_file(outside / L"keep.txt"), "user's file");
}

TEST(ScratchFolder, OnlyTheLastOwnerRemovesIt) {
    auto created = ScratchFolder::create();
    ASSERT_TRUE(created) << created.error();
    const std::string path = created->path();
    ScratchFolder moved = *std::move(created);
    EXPECT_EQ(moved.path(), path);
    created = ScratchFolder::create();
    ASSERT_TRUE(created);
    EXPECT_TRUE(fs::is_directory(wide(path)));
    moved = *std::move(created);
    EXPECT_FALSE(fs::exists(wide(path)));
}

}  // namespace
}  // namespace corvessa
