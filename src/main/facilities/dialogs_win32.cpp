/*
 * Implements NativeDialogs on Windows. Each request is posted to the main thread as a task that
 * shows a modal common item dialog or message box, waits for it to close, and then passes its
 * result to `done`. show_file_dialog builds the COM dialog from the parsed options, with flags,
 * filters, title and proposed path, and turns its result into a path, an array of paths, null or
 * an error text. Separately, ask_stop_conversion shows the close-during-conversion question as a
 * task dialog whose timer can answer it by itself once the conversion ends.
 */
#include "main/facilities/dialogs_win32.hpp"

#include <commctrl.h>
#include <shobjidl.h>

#include <iterator>
#include <utility>
#include <vector>

#include "main/facilities/close_question.hpp"
#include "main/toolkit/com_win32.hpp"
#include "platform/text_win32.hpp"
#include "platform/utf8.hpp"

namespace corvessa {

namespace {

using win32::ComPtr;
using win32::narrow;
using win32::widen;

// The filters as the dialog takes them: "Markdown" / "*.md;*.markdown".
struct WideFilters {
    // The specs hold raw pointers into `names` and `patterns`, so those two vectors must outlive
    // the specs and must not change after the specs are built.
    std::vector<std::wstring> names;
    std::vector<std::wstring> patterns;
    std::vector<COMDLG_FILTERSPEC> specs;
};

WideFilters wide_filters(const std::vector<FileFilter>& filters) {
    WideFilters out;
    for (const auto& filter : filters) {
        std::wstring pattern;
        for (const auto& extension : filter.extensions) {
            if (!pattern.empty()) pattern += L';';
            // Extensions are joined with ';', so ["md","markdown"] becomes "*.md;*.markdown". An
            // extension that cannot be widened becomes a bare "*.".
            pattern += L"*." + widen(extension).value_or(L"");
        }
        out.names.push_back(widen(filter.name).value_or(L""));
        // A filter with no extensions matches every file ("*.*") and is not dropped.
        out.patterns.push_back(pattern.empty() ? L"*.*" : pattern);
    }
    // The specs are filled in a second pass, only after both vectors have stopped growing. A
    // push_back that reallocates would otherwise leave earlier c_str() pointers pointing at moved
    // strings.
    for (std::size_t i = 0; i < out.names.size(); ++i) {
        out.specs.push_back({out.names[i].c_str(), out.patterns[i].c_str()});
    }
    return out;
}

// Returns an empty pointer when the path cannot be parsed into a shell item. Callers test it and
// then skip setting the folder.
ComPtr<IShellItem> shell_item(const std::wstring& path) {
    ComPtr<IShellItem> item;
    if (FAILED(SHCreateItemFromParsingName(path.c_str(), nullptr, IID_IShellItem,
                                           reinterpret_cast<void**>(item.put())))) {
        item.reset();
    }
    return item;
}

// A proposed path: its folder opens, its name fills the name box. A path
// that is an existing folder only opens that folder.
void propose(IFileDialog* dialog, const std::optional<std::string>& default_path) {
    // Trace: "C:\docs\a.md" opens "C:\docs\" and puts "a.md" in the name box. "a.md" with no
    // separator only fills the name. An existing folder only opens that folder. The same rules
    // apply to open and save.
    if (!default_path || default_path->empty()) return;
    auto wide = widen(*default_path);
    if (!wide) return;
    const DWORD attributes = GetFileAttributesW(wide->c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        if (auto folder = shell_item(*wide)) dialog->SetFolder(folder.get());
        return;
    }
    const auto slash = wide->find_last_of(L"\\/");
    if (slash != std::wstring::npos) {
        if (auto folder = shell_item(wide->substr(0, slash + 1))) dialog->SetFolder(folder.get());
    }
    dialog->SetFileName(wide->substr(slash == std::wstring::npos ? 0 : slash + 1).c_str());
}

// SIGDN_FILESYSPATH fails for shell items that have no file-system path, such as virtual
// locations. Those give nullopt.
std::optional<std::string> item_path(IShellItem* item) {
    win32::CoTaskString path;
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, path.put())) || !path) return std::nullopt;
    return narrow(path.get());
}

// Shows an open or save dialog; the answer is a path, an array of paths
// (multiple), null when cancelled, or an error text.
Answer show_file_dialog(HWND owner, const CLSID& kind, const FileDialogOptions& options) {
    const bool save = IsEqualCLSID(kind, CLSID_FileSaveDialog);
    ComPtr<IFileDialog> dialog;
    HRESULT hr = CoCreateInstance(kind, nullptr, CLSCTX_INPROC_SERVER, IID_IFileDialog,
                                  reinterpret_cast<void**>(dialog.put()));
    if (FAILED(hr)) {
        return std::unexpected("cannot open the file dialog (HRESULT " + std::to_string(hr) + ")");
    }
    // The dialog's own default options are read first and then extended, so the defaults are kept.
    FILEOPENDIALOGOPTIONS flags = 0;
    dialog->GetOptions(&flags);
    // FOS_NOCHANGEDIR keeps the dialog from changing the process's current directory.
    // FOS_FORCEFILESYSTEM limits the choice to file-system items.
    flags |= FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_NOCHANGEDIR;
    flags |= save ? FOS_OVERWRITEPROMPT : FOS_FILEMUSTEXIST;
    if (!save && options.multiple) flags |= FOS_ALLOWMULTISELECT;
    dialog->SetOptions(flags);
    const WideFilters filters = wide_filters(options.filters);
    if (!filters.specs.empty()) {
        dialog->SetFileTypes(static_cast<UINT>(filters.specs.size()), filters.specs.data());
        // The file type index counts from 1, so this selects the first filter the page listed.
        dialog->SetFileTypeIndex(1);
    }
    if (options.title) {
        if (auto title = widen(*options.title)) dialog->SetTitle(title->c_str());
    }
    propose(dialog.get(), options.default_path);

    hr = dialog->Show(owner);
    // Cancelling answers null, as on the other platform. Every other failure becomes an error text
    // that carries the HRESULT number.
    if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return Json(nullptr);
    if (FAILED(hr)) {
        return std::unexpected("the file dialog failed (HRESULT " + std::to_string(hr) + ")");
    }
    if (!save && options.multiple) {
        auto open = dialog.query<IFileOpenDialog>(IID_IFileOpenDialog);
        ComPtr<IShellItemArray> items;
        DWORD count = 0;
        // The multi-select results are read only through IFileOpenDialog. Failing to get the
        // interface, the array or its count is one error.
        if (!open || FAILED(open->GetResults(items.put())) || FAILED(items->GetCount(&count))) {
            return std::unexpected(std::string("cannot read the chosen files"));
        }
        Json paths = Json::array();
        for (DWORD i = 0; i < count; ++i) {
            ComPtr<IShellItem> item;
            if (SUCCEEDED(items->GetItemAt(i, item.put()))) {
                // Items that cannot be read or have no file-system path are skipped without an
                // error, so the array can be shorter than the count.
                if (auto path = item_path(item.get())) paths.push_back(*path);
            }
        }
        return paths;
    }
    ComPtr<IShellItem> item;
    if (FAILED(dialog->GetResult(item.put()))) {
        return std::unexpected(std::string("cannot read the chosen file"));
    }
    auto path = item_path(item.get());
    if (!path) return std::unexpected(std::string("the chosen item is not a file-system path"));
    return Json(std::move(*path));
}

class Win32Dialogs final : public NativeDialogs {
public:
    Win32Dialogs(std::function<HWND()> owner, win32::PostToMain post, std::string title)
        : owner_(std::move(owner)), post_(std::move(post)), title_(std::move(title)) {}

    void open_file(FileDialogOptions options, AnswerFn done) override {
        // The task copies the owner getter, the options and `done`. The owner window is looked up
        // when the task runs, and `done` is called on the main thread after the dialog closes.
        post_([owner = owner_, options = std::move(options), done = std::move(done)]() mutable {
            done(show_file_dialog(owner(), CLSID_FileOpenDialog, options));
        });
    }

    void save_file(FileDialogOptions options, AnswerFn done) override {
        post_([owner = owner_, options = std::move(options), done = std::move(done)]() mutable {
            done(show_file_dialog(owner(), CLSID_FileSaveDialog, options));
        });
    }

    void message(MessageOptions options, AnswerFn done) override {
        post_([owner = owner_, title = title_, options = std::move(options),
               done = std::move(done)]() mutable {
            UINT icon = MB_ICONINFORMATION;
            if (options.kind == MessageKind::warning) icon = MB_ICONWARNING;
            if (options.kind == MessageKind::error) icon = MB_ICONERROR;
            // Text that is not UTF-8 still shows, with replacement characters.
            const std::wstring text = widen(decode_utf8_lossy(options.message)).value_or(L"");
            // The page's title wins, and the application title is the fallback. Title text that
            // cannot be widened leaves an empty caption.
            const std::wstring caption = widen(options.title.value_or(title)).value_or(L"");
            MessageBoxW(owner(), text.c_str(), caption.c_str(), MB_OK | icon);
            // A message box has only OK, so its answer is always null.
            done(Json(nullptr));
        });
    }

private:
    std::function<HWND()> owner_;
    win32::PostToMain post_;
    std::string title_;
};

}  // namespace

namespace {

// These command ids are chosen apart from the standard dialog ids such as IDCANCEL. A dismissed
// dialog can then never read as "stop and close".
constexpr int kStopId = 100;
constexpr int kKeepId = 101;

// Looks on each tick whether the conversion still runs; once it has ended,
// the close the user asked for goes ahead as if stopping had been chosen.
HRESULT CALLBACK follow_conversion(HWND dialog, UINT notification, WPARAM, LPARAM, LONG_PTR data) {
    // `data` points at ask_stop_conversion's own `still_running`. That stays valid because
    // TaskDialogIndirect does not return until the dialog closes. An empty function is never
    // called.
    const auto* still_running = reinterpret_cast<const std::function<bool()>*>(data);
    if (notification == TDN_TIMER && still_running != nullptr && *still_running && !(*still_running)()) {
        // Clicking the stop button programmatically closes the dialog with kStopId as the chosen
        // button. To the caller this looks the same as the user choosing to stop.
        SendMessageW(dialog, TDM_CLICK_BUTTON, kStopId, 0);
    }
    return S_OK;
}

}  // namespace

bool ask_stop_conversion(HWND owner, const std::string& title, std::function<bool()> still_running) {
    const std::wstring caption = widen(title).value_or(L"");
    const std::wstring question = widen(kCloseQuestion).value_or(L"");
    const std::wstring stop = widen(kStopAndClose).value_or(L"");
    const std::wstring keep = widen(kKeepConverting).value_or(L"");
    const TASKDIALOG_BUTTON buttons[] = {{kStopId, stop.c_str()}, {kKeepId, keep.c_str()}};
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof(config);
    config.hwndParent = owner;
    // Escape and the title bar's close button keep the conversion running.
    config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW | TDF_CALLBACK_TIMER;
    config.pfCallback = &follow_conversion;
    // Passes the parameter's address and not a copy. follow_conversion reads it through this
    // pointer while the dialog runs.
    config.lpCallbackData = reinterpret_cast<LONG_PTR>(&still_running);
    config.pszWindowTitle = caption.c_str();
    config.pszMainIcon = TD_WARNING_ICON;
    config.pszContent = question.c_str();
    config.cButtons = static_cast<UINT>(std::size(buttons));
    config.pButtons = buttons;
    // The safe answer is the default one: Enter does not throw the work away.
    config.nDefaultButton = kKeepId;
    int chosen = 0;
    // If the task dialog cannot be shown, the answer is to keep converting, the same as a
    // dismissal.
    if (FAILED(TaskDialogIndirect(&config, &chosen, nullptr, nullptr))) {
        return false;
    }
    // A dismissal returns the cancel id and not kStopId, so only a real or timer-driven stop click
    // gives true.
    return chosen == kStopId;
}

// The factory keeps Win32Dialogs private. The owner getter and the poster are stored and used only
// when a dialog is shown.
std::unique_ptr<NativeDialogs> make_win32_dialogs(std::function<HWND()> owner,
                                                  win32::PostToMain post,
                                                  std::string message_title) {
    return std::make_unique<Win32Dialogs>(std::move(owner), std::move(post),
                                          std::move(message_title));
}

}  // namespace corvessa
