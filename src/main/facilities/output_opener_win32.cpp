/*
 * Opens a conversion's output on Windows through the shell, which is reached only through a
 * ShellLaunch, so either the system's own functions or a test's recorders can stand behind it.
 * Win32OutputOpener widens the UTF-8 path, then open_file runs the "open" verb on it, and
 * show_in_folder selects the file in its folder or, when no item ID list can be made, opens the
 * parent folder. Each call answers done before returning, with nothing or with a line made of the
 * page's label and the system's reason. make_output_opener without arguments wires in
 * system_shell_launch.
 */
#include "main/facilities/output_opener_win32.hpp"

#include <shellapi.h>

#include <string>
#include <utility>

#include "platform/system_win32.hpp"
#include "platform/text_win32.hpp"

namespace corvessa {

namespace {

// Owns an item ID list made by ILCreateFromPathW.
class ItemIdList {
public:
    // A null list, when the path cannot be turned into one, is what show tests before falling back
    // to opening the folder.
    explicit ItemIdList(const std::wstring& path) : list_(ILCreateFromPathW(path.c_str())) {}
    // Copying is deleted so that the list is freed exactly once, by the one owner.
    ItemIdList(const ItemIdList&) = delete;
    ItemIdList& operator=(const ItemIdList&) = delete;
    ~ItemIdList() { ILFree(list_); }
    PCIDLIST_ABSOLUTE get() const { return list_; }

private:
    PIDLIST_ABSOLUTE list_;
};

// The page's failure line: the label followed directly by the detail, such as the path or the
// system's text.
std::string text(std::string_view label, std::string detail) {
    return std::string(label) + std::move(detail);
}

class Win32OutputOpener final : public OutputOpener {
public:
    explicit Win32OutputOpener(ShellLaunch launch) : launch_(std::move(launch)) {}

    void open_file(const std::string& path, Done done) override { done(open(path)); }
    void show_in_folder(const std::string& path, Done done) override { done(show(path)); }

private:
    std::expected<void, std::string> open(const std::string& path) {
        const auto wide = win32::widen(path);
        if (!wide) return std::unexpected(text(kCannotOpenFile, path));
        // Clearing the last error lets failure_text tell whether ShellExecuteW set a reason; a
        // stale code from an earlier call would otherwise be reported.
        SetLastError(ERROR_SUCCESS);
        const auto result = reinterpret_cast<INT_PTR>(launch_.execute(L"open", wide->c_str()));
        if (result <= 32) {
            return std::unexpected(text(kCannotOpenFile, failure_text(result)));
        }
        return {};
    }

    std::expected<void, std::string> show(const std::string& path) {
        const auto wide = win32::widen(path);
        if (!wide) return std::unexpected(text(kCannotOpenFolder, path));
        // The file selected in its folder; when it is gone, its folder opened.
        ItemIdList item(*wide);
        if (item.get() != nullptr) {
            const HRESULT result = launch_.open_folder_and_select(item.get());
            if (FAILED(result)) {
                return std::unexpected(
                    text(kCannotOpenFolder, win32::system_error_text(static_cast<DWORD>(result))));
            }
            return {};
        }
        // Either separator counts, since the path may arrive with forward slashes.
        const auto slash = wide->find_last_of(L"\\/");
        if (slash == std::wstring::npos) {
            return std::unexpected(text(kCannotOpenFolder, path));
        }
        // "C:\" keeps its separator: "C:" alone is the drive's current folder.
        const std::wstring folder = wide->substr(0, slash == 2 && (*wide)[1] == L':' ? 3 : slash);
        SetLastError(ERROR_SUCCESS);
        const auto result = reinterpret_cast<INT_PTR>(launch_.execute(L"open", folder.c_str()));
        if (result <= 32) {
            return std::unexpected(text(kCannotOpenFolder, failure_text(result)));
        }
        return {};
    }

    // ShellExecuteW's answer of 32 or less, as the system words it; a
    // missing association in the page's own words.
    static std::string failure_text(INT_PTR result) {
        // The last error is preferred; when none was set, the result itself becomes the code, with
        // SE_ERR_NOASSOC mapped to ERROR_NO_ASSOCIATION so that the system's text names the
        // missing association.
        DWORD code = GetLastError();
        if (code == ERROR_SUCCESS) {
            code = result == SE_ERR_NOASSOC ? ERROR_NO_ASSOCIATION : static_cast<DWORD>(result);
        }
        // Either form of a missing association leads to the page's kNoApplication wording, with
        // the system's text in parentheses.
        if (code == ERROR_NO_ASSOCIATION || result == SE_ERR_NOASSOC) {
            return std::string(kNoApplication) + " (" + win32::system_error_text(code) + ")";
        }
        return win32::system_error_text(code);
    }

    ShellLaunch launch_;
};

}  // namespace

// The lambdas capture nothing, so every copy of this ShellLaunch calls the shell directly.
ShellLaunch system_shell_launch() {
    return {
        .execute = [](const wchar_t* verb, const wchar_t* file) {
            return ShellExecuteW(nullptr, verb, file, nullptr, nullptr, SW_SHOWNORMAL);
        },
        .open_folder_and_select = [](PCIDLIST_ABSOLUTE item) {
            return SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
        },
    };
}

std::unique_ptr<OutputOpener> make_output_opener(ShellLaunch launch) {
    return std::make_unique<Win32OutputOpener>(std::move(launch));
}

std::unique_ptr<OutputOpener> make_output_opener() {
    return make_output_opener(system_shell_launch());
}

}  // namespace corvessa
