/*
 * Makes a private scratch folder for each run in the temporary folder, and at a later start
 * removes folders that runs which have since ended left behind. Each folder name records the
 * creating process as "<pid>.<creation time>", followed by 16 random hex digits. create() writes
 * that name under an access list that only the current user may use.
 * remove_stale_scratch_folders() parses the name back with owner_of(). It removes a folder only
 * when its owner SID is one of own_sids() and is_gone() proves the recorded process has ended. The
 * same "<pid>.<creation time>" tag is handed out through own_process_tag() and checked by
 * process_tag_ended().
 */
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <optional>
#include <string_view>
#include <memory>
#include <random>
#include <vector>

#include "conversion/output/scratch_folder.hpp"
#include "conversion/pandoc/pandoc_runner.hpp"
#include "conversion/process/process_win32.hpp"
#include "platform/text_win32.hpp"

namespace corvessa {

namespace {

// Lets unique_ptr release the buffers from ConvertSidToStringSidW,
// ConvertStringSecurityDescriptorToSecurityDescriptorW and GetNamedSecurityInfoW, all of which are
// freed with LocalFree.
struct LocalFreeDeleter {
    void operator()(void* memory) const noexcept { LocalFree(memory); }
};

// "D:P(A;OICI;FA;;;<user>)": full access for the current user alone,
// inherited by everything made inside, nothing inherited from the temporary
// folder (which may be shared, as C:\Windows\Temp is).
std::expected<std::unique_ptr<void, LocalFreeDeleter>, DWORD> private_descriptor() {
    HANDLE raw_token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return std::unexpected(GetLastError());
    const win32::UniqueHandle token(raw_token);
    DWORD size = 0;
    // The first call has no buffer and only reports the needed size in `size`, so its failure is
    // expected and ignored; the second call is the one that is checked.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
        return std::unexpected(GetLastError());
    }
    wchar_t* raw_sid = nullptr;
    // The SDDL text below needs the SID in string form; after a successful call `sid` frees that
    // string on every path out.
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &raw_sid)) {
        return std::unexpected(GetLastError());
    }
    const std::unique_ptr<void, LocalFreeDeleter> sid(raw_sid);
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(raw_sid) + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
        return std::unexpected(GetLastError());
    }
    // Ownership of the descriptor passes to the caller, which must keep it alive until
    // CreateDirectoryW has used it.
    return std::unique_ptr<void, LocalFreeDeleter>(descriptor);
}

// Shared by the names create() builds, by owner_of() and by the search pattern of the stale scan.
constexpr std::wstring_view kPrefix = L"corvessa-";

// When a process started; with the pid it names one process, also after the
// pid has been handed out again.
std::optional<std::uint64_t> creation_time(HANDLE process) {
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
    // Joins the two 32-bit halves into one count of 100-nanosecond ticks; for example, high 1 and
    // low 2 give 4294967298.
    return (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

// The pid and creation time read back from a folder name or a process tag.
struct Owner {
    DWORD pid = 0;
    std::uint64_t created = 0;
};

// Accepts only canonical decimal text: no leading zero (so "0" itself fails and each number has
// one spelling), at most 20 digits, no overflow. At 1844674407370955161, the digit 6 is refused
// because (UINT64_MAX - 6) / 10 is 1844674407370955160, while 5 passes and gives UINT64_MAX. A
// creation time of 0 therefore never parses, and such a name is never taken as stale.
bool parse_number(std::wstring_view text, std::uint64_t& value) {
    if (text.empty() || text.size() > 20 || text.front() == L'0') return false;
    value = 0;
    for (const wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - L'0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

// "corvessa-<pid>.<creation time>-<16 hex digits>", exactly as create() names them.
std::optional<Owner> owner_of(std::wstring_view name) {
    if (!name.starts_with(kPrefix)) return std::nullopt;
    name.remove_prefix(kPrefix.size());
    const auto dot = name.find(L'.');
    const auto dash = name.find(L'-');
    // Digits come before the separator, so the first dash must follow the dot, and exactly 16
    // characters must follow it. For example, "corvessa-1234.5678-00ff00ff00ff00ff" yields pid
    // 1234 and time 5678.
    if (dot == std::wstring_view::npos || dash == std::wstring_view::npos || dash < dot ||
        name.size() - dash - 1 != 16) {
        return std::nullopt;
    }
    // Only lowercase hex is accepted, as %08x prints it.
    for (const wchar_t c : name.substr(dash + 1)) {
        if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) return std::nullopt;
    }
    Owner owner;
    std::uint64_t pid = 0;
    // The pid must fit a DWORD, because that is what OpenProcess takes.
    if (!parse_number(name.substr(0, dot), pid) || pid > UINT32_MAX ||
        !parse_number(name.substr(dot + 1, dash - dot - 1), owner.created)) {
        return std::nullopt;
    }
    owner.pid = static_cast<DWORD>(pid);
    return owner;
}

// True when the recorded process is certainly gone: no such process, or
// another one under its pid, or one that has ended. A process we may not
// look at counts as running.
bool is_gone(const Owner& owner) {
    // OpenProcess fails with ERROR_INVALID_PARAMETER when no process has the pid. Any other
    // failure, such as access denied, leaves the answer at false.
    const win32::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, owner.pid));
    if (!process) return GetLastError() == ERROR_INVALID_PARAMETER;
    const auto created = creation_time(process.get());
    if (!created) return false;
    // A different start time means the pid now belongs to another process, so the recorded one is
    // gone.
    if (*created != owner.created) return true;
    DWORD code = 0;
    // A process that has ended but whose object is still held open reports an exit code other than
    // STILL_ACTIVE.
    return GetExitCodeProcess(process.get(), &code) && code != STILL_ACTIVE;
}

// The user's SID and the token's default owner: a folder the program made is
// owned by one of them (the second when the user runs as administrator).
std::vector<std::vector<unsigned char>> own_sids() {
    std::vector<std::vector<unsigned char>> sids;
    HANDLE raw_token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return sids;
    const win32::UniqueHandle token(raw_token);
    // Both kinds can name the same SID; a duplicate in the list only repeats a comparison in
    // owned_by().
    for (const auto kind : {TokenUser, TokenOwner}) {
        DWORD size = 0;
        GetTokenInformation(token.get(), kind, nullptr, 0, &size);
        std::vector<unsigned char> buffer(size);
        // The size probe reports 0 when the query failed outright, so that kind is skipped.
        if (size == 0 || !GetTokenInformation(token.get(), kind, buffer.data(), size, &size)) continue;
        const PSID sid = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                           : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
        const DWORD length = GetLengthSid(sid);
        const auto* bytes = static_cast<const unsigned char*>(sid);
        // The SID is copied out because `buffer` dies at the end of this iteration.
        sids.emplace_back(bytes, bytes + length);
    }
    return sids;
}

// Any failure to read the owner answers false, so a folder whose owner cannot be read is left in
// place.
bool owned_by(const std::wstring& path, const std::vector<std::vector<unsigned char>>& sids) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                              nullptr, &raw) != ERROR_SUCCESS) {
        return false;
    }
    const std::unique_ptr<void, LocalFreeDeleter> descriptor(raw);
    for (const auto& sid : sids) {
        if (owner && EqualSid(owner, const_cast<unsigned char*>(sid.data()))) return true;
    }
    return false;
}

// Links and junctions are removed as entries, never entered; read-only
// files lose that attribute first, since DeleteFileW refuses them.
void remove_entry(const std::wstring& path, DWORD attributes) noexcept {
    // Only a real directory is entered; a reparse point is deleted as an entry itself, so nothing
    // outside the tree is reached.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        WIN32_FIND_DATAW found{};
        const win32::FindHandle search(FindFirstFileW((path + L"\\*").c_str(), &found));
        if (search) {
            do {
                const std::wstring_view name = found.cFileName;
                // FindFirstFileW lists the folder itself and its parent as "." and ".."; following
                // them would climb out of the tree.
                if (name == L"." || name == L"..") continue;
                remove_entry(path + L"\\" + found.cFileName, found.dwFileAttributes);
            } while (FindNextFileW(search.get(), &found));
        }
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
    // A junction or directory link carries the directory attribute, so it goes through
    // RemoveDirectoryW, which removes the link and not its target. Failures are ignored here;
    // callers check afterwards whether the path still exists.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        RemoveDirectoryW(path.c_str());
    } else {
        DeleteFileW(path.c_str());
    }
}

}  // namespace

// Gives the same "<pid>.<creation time>" text that create() puts into folder names, in the form
// process_tag_ended() parses.
std::string own_process_tag() {
    return std::to_string(GetCurrentProcessId()) + "." +
           std::to_string(creation_time(GetCurrentProcess()).value_or(0));
}

bool process_tag_ended(std::string_view tag) noexcept {
    // Widening byte by byte is enough for digits and a dot; any other byte simply fails to parse
    // below.
    const std::wstring wide(tag.begin(), tag.end());  // digits and a dot only, when sound
    const auto dot = wide.find(L'.');
    Owner owner;
    std::uint64_t pid = 0;
    // A tag that does not parse answers false, so whatever depends on it is kept.
    if (dot == std::wstring::npos || !parse_number(std::wstring_view(wide).substr(0, dot), pid) ||
        pid > UINT32_MAX || !parse_number(std::wstring_view(wide).substr(dot + 1), owner.created)) {
        return false;
    }
    owner.pid = static_cast<DWORD>(pid);
    return is_gone(owner);
}

// Returns the new folder's path, or an error text when the temporary folder is unknown, the
// descriptor cannot be built, or no free name is found.
std::expected<ScratchFolder, std::string> ScratchFolder::create() {
    const std::string temp = temp_directory();
    const auto wide_temp = win32::widen(temp);
    if (temp.empty() || !wide_temp) return std::unexpected("临时文件夹未知");
    auto descriptor = private_descriptor();
    if (!descriptor) return std::unexpected(win32::system_error_text(descriptor.error()));
    // The descriptor gives only the current user access. FALSE means no handle is inherited;
    // `descriptor` must outlive the CreateDirectoryW calls below.
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};

    // The owner in the name lets a later run tell a folder that a killed run
    // left from one in use.
    const DWORD pid = GetCurrentProcessId();
    // If the creation time cannot be read it becomes 0, which owner_of() never parses, so the
    // stale scan never removes such a folder.
    const std::uint64_t created = creation_time(GetCurrentProcess()).value_or(0);
    std::random_device random;
    DWORD error = ERROR_ALREADY_EXISTS;
    // Retries only on a name clash, at most 16 times; any other error ends the loop and is
    // reported.
    for (int attempt = 0; attempt < 16 && error == ERROR_ALREADY_EXISTS; ++attempt) {
        wchar_t name[80];
        // Two 32-bit draws, each padded to 8 lowercase hex digits, give the 16 digits that
        // owner_of() requires.
        std::swprintf(name, 80, L"corvessa-%lu.%llu-%08x%08x", static_cast<unsigned long>(pid),
                      static_cast<unsigned long long>(created), random(), random());
        const std::wstring path = *wide_temp + name;
        // Fails on an existing name, so nobody else's folder is ever taken.
        if (CreateDirectoryW(path.c_str(), &security)) return ScratchFolder(win32::narrow(path));
        error = GetLastError();
    }
    return std::unexpected("无法在此文件夹中创建文件夹: " + temp + ": " + win32::system_error_text(error));
}

// Does nothing when the path cannot be widened or does not exist; the attributes read here decide
// how remove_entry() treats the top entry.
void ScratchFolder::remove_tree(const std::string& path) noexcept {
    const auto wide = win32::widen(path);
    if (!wide) return;
    const DWORD attributes = GetFileAttributesW(wide->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    remove_entry(*wide, attributes);
}

std::size_t remove_stale_scratch_folders() noexcept {
    try {
        const auto temp = win32::widen(temp_directory());
        if (!temp || temp->empty()) return 0;
        const auto sids = own_sids();
        // Without the user's own SIDs no folder can be shown to be ours, so nothing is removed.
        if (sids.empty()) return 0;
        std::size_t removed = 0;
        WIN32_FIND_DATAW found{};
        const win32::FindHandle search(FindFirstFileW((*temp + std::wstring(kPrefix) + L"*").c_str(), &found));
        if (!search) return 0;
        do {
            // A folder itself, never a link or junction.
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
                (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                continue;
            }
            const auto owner = owner_of(found.cFileName);
            if (!owner) continue;
            const std::wstring path = *temp + found.cFileName;
            // A folder is removed only when it is ours by owner SID and its recorded process is
            // certainly gone; a folder still in use by a live run is kept.
            if (!owned_by(path, sids) || !is_gone(*owner)) continue;
            remove_entry(path, found.dwFileAttributes);
            // Counted only when the folder really disappeared, since remove_entry() ignores
            // failures.
            if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) ++removed;
        } while (FindNextFileW(search.get(), &found));
        return removed;
    } catch (...) {
        return 0;
    }
}

}  // namespace corvessa
