/*
 * Checks ScratchFolder and remove_stale_scratch_folders against the real file system and security
 * calls. Where a test must see the parent folder, it points TMP and TEMP at a private folder,
 * makes scratch folders and inspects the disk. The checks cover four things: each folder is new,
 * empty, directly below that directory and open only to the user or the system; destruction
 * removes everything inside, read-only files included; after moves, only the last owner deletes
 * the folder; and the stale sweep removes only well-formed folders of processes that have ended.
 */
#include <gtest/gtest.h>

#include <aclapi.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "conversion/output/scratch_folder.hpp"
#include "conversion/pandoc/pandoc_runner.hpp"
#include "win32_test_support.hpp"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using test::utf8;

// ScratchFolder reports its path as UTF-8 text, so each file-system check first converts it to a
// wide path, keeping names outside the ANSI code page intact.
fs::path wide(const std::string& path) { return fs::path(win32::widen(path).value()); }

PSID user_sid() {
    // Read once and kept in a static buffer, so the returned SID pointer stays valid for every
    // later call. The first GetTokenInformation call only asks for the needed size; the second one
    // fills the buffer.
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
    // The SID lies inside the TOKEN_USER structure at the start of the buffer.
    return reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
}

TEST(ScratchFolder, IsAFreshFolderOfTheUserAloneBelowTheTempDirectory) {
    test::TempFolder temp;
    // A name with non-ASCII characters and a space, so the folder path must survive conversion
    // between UTF-8 and wide text.
    const fs::path base = temp / L"临时 temp";
    fs::create_directories(base);
    // Both variables point at the base folder, because the temp directory lookup consults TMP
    // before TEMP; the scoped objects put the old values back when the test ends.
    const test::ScopedVariable tmp(L"TMP", base.native());
    const test::ScopedVariable temp_variable(L"TEMP", base.native());
    auto first = ScratchFolder::create();
    auto second = ScratchFolder::create();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    // Two creations in a row must give distinct folders.
    EXPECT_NE(first->path(), second->path());
    for (const auto* folder : {&*first, &*second}) {
        const fs::path path = wide(folder->path());
        // rfind at position 0 is a prefix test: the path must start with the temp directory that
        // the program reports.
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
        // At least one entry must exist, and each must allow access, never deny it, and only to
        // the current user or LocalSystem.
        EXPECT_GE(dacl->AceCount, 1);
        for (WORD i = 0; i < dacl->AceCount; ++i) {
            void* ace = nullptr;
            ASSERT_TRUE(GetAce(dacl, i, &ace));
            ASSERT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
            PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
            EXPECT_TRUE(EqualSid(sid, user_sid()) || IsWellKnownSid(sid, WinLocalSystemSid)) << "entry " << i;
        }
        // The DACL points into this descriptor, so freeing the descriptor releases both.
        LocalFree(descriptor);
    }
}

TEST(ScratchFolder, GoesWithEverythingInside) {
    // A sibling folder with a file, which shows that removal does not reach beyond the scratch
    // folder.
    test::TempFolder outside;
    test::write_file(outside / L"keep.txt", "user's file");
    fs::path path;
    {
        // The folder lives only inside this block; what happens at the closing brace is what is
        // tested.
        auto folder = ScratchFolder::create();
        ASSERT_TRUE(folder) << folder.error();
        path = wide(folder->path());
        test::write_file(path / L"media" / L"deep" / L"图 1.png", "png");
        test::write_file(path / L"out.html", "html");
        test::write_file(path / L"read-only.txt", "x");
        // A read-only file refuses a plain delete, yet it must not stop the removal.
        SetFileAttributesW((path / L"read-only.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    }
    EXPECT_FALSE(fs::exists(path)) << utf8(path);
    EXPECT_EQ(test::read_file(outside / L"keep.txt"), "user's file");
}

TEST(ScratchFolder, OnlyTheLastOwnerRemovesIt) {
    auto created = ScratchFolder::create();
    ASSERT_TRUE(created) << created.error();
    const std::string path = created->path();
    // Moving transfers ownership: the path stays the same and the moved-from holder no longer owns
    // it.
    ScratchFolder moved = *std::move(created);
    EXPECT_EQ(moved.path(), path);
    // Filling the moved-from holder with a new folder must leave the first folder alone, since the
    // moved value still owns it.
    created = ScratchFolder::create();
    ASSERT_TRUE(created);
    EXPECT_TRUE(fs::is_directory(wide(path)));
    // Move-assigning over the holder drops its previous folder, which must then be gone from disk.
    moved = *std::move(created);
    EXPECT_FALSE(fs::exists(wide(path)));
}


// At start the program removes the scratch folders that a killed run of its
// own left: its prefix, its user, the recorded process gone. Nothing else.
TEST(ScratchFolder, StaleFoldersOfGoneProcessesAreRemovedAndNothingElse) {
    // The sweep looks only below the temp directory, so it is pointed at a private one.
    test::TempFolder temp;
    const fs::path base = temp / L"temp";
    fs::create_directories(base);
    const test::ScopedVariable tmp(L"TMP", base.native());
    const test::ScopedVariable temp_variable(L"TEMP", base.native());

    auto live = ScratchFolder::create();
    ASSERT_TRUE(live) << live.error();
    const std::wstring live_name = wide(live->path()).filename().native();
    // "corvessa-<pid>.<creation time>-<16 hex digits>"
    const std::wstring owner = live_name.substr(9, live_name.size() - 9 - 17);
    const std::wstring created = owner.substr(owner.find(L'.') + 1);
    ASSERT_EQ(owner.substr(0, owner.find(L'.')), std::to_wstring(GetCurrentProcessId()));

    // A process that has ended, with its pid and creation time.
    std::wstring command_line = L"fake_converter --exit 0";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION ended{};
    // Runs a helper that exits at once, waits for it and reads its creation time before closing
    // the handles, so its pid and time describe a process that has ended.
    ASSERT_TRUE(CreateProcessW(test::fixture(L"fake_converter.exe").c_str(), command_line.data(), nullptr, nullptr,
                               FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &ended));
    WaitForSingleObject(ended.hProcess, 10000);
    FILETIME times[4] = {};
    GetProcessTimes(ended.hProcess, &times[0], &times[1], &times[2], &times[3]);
    CloseHandle(ended.hThread);
    CloseHandle(ended.hProcess);
    // The creation FILETIME as one 64-bit count, the form the folder names use after the dot.
    const std::uint64_t ended_created = (std::uint64_t{times[0].dwHighDateTime} << 32) | times[0].dwLowDateTime;
    const std::wstring gone = std::to_wstring(ended.dwProcessId) + L"." + std::to_wstring(ended_created);

    struct Entry {
        std::wstring name;
        bool removed;
    };
    // Only two entries must go: the ended process's folder, and one with this process's pid but
    // another creation time, made by appending a digit. Every other name is either this live run's
    // or wrong in one part: an owner that is not numeric, no owner, a non-hex or missing digit, no
    // creation time, a suffix or another prefix.
    const std::vector<Entry> folders = {
        {L"corvessa-" + gone + L"-0123456789abcdef", true},
        // Our pid, but another process's creation time: the pid was reused.
        {L"corvessa-" + std::to_wstring(GetCurrentProcessId()) + L"." + created + L"7-fedcba9876543210", true},
        {live_name, false},
        {L"corvessa-test-1-2", false},
        {L"corvessa-0123456789abcdef", false},
        {L"corvessa-" + gone + L"-0123456789abcdeg", false},
        {L"corvessa-" + gone + L"-0123456789abcde", false},
        {L"corvessa-" + std::to_wstring(ended.dwProcessId) + L"-0123456789abcdef", false},
        {L"corvessa-" + gone + L"-0123456789abcdef.old", false},
        {L"other-" + gone + L"-0123456789abcdef", false},
    };
    for (const auto& folder : folders) {
        // The live folder already exists. Every folder gets a file, so removal must cope with
        // content.
        if (folder.name != live_name) fs::create_directory(base / folder.name);
        test::write_file(base / folder.name / L"page.html", "x");
    }
    // Named like a gone process's folder, but a file.
    test::write_file(base / (L"corvessa-" + gone + L"-00000000000000aa"), "a file");

    // Exactly the two expected folders count as removed.
    EXPECT_EQ(remove_stale_scratch_folders(), 2u);
    for (const auto& folder : folders) {
        EXPECT_EQ(fs::exists(base / folder.name), !folder.removed) << utf8(folder.name);
    }
    // A file with a matching name stays: only directories are swept.
    EXPECT_EQ(test::read_file(base / (L"corvessa-" + gone + L"-00000000000000aa")), "a file");
    EXPECT_TRUE(fs::is_directory(wide(live->path())));
    // A second sweep finds nothing left, so it reports zero.
    EXPECT_EQ(remove_stale_scratch_folders(), 0u);
}

}  // namespace
}  // namespace corvessa
