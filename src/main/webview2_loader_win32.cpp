/*
 * Loads WebView2Loader.dll from the running program's folder, checks that it exports the version
 * and environment functions, and wraps the library and those two functions in a move-only object
 * that frees the library on destruction. runtime_version() reports a missing runtime as an error,
 * and create_environment() starts the environment's creation.
 */
#include "webview2_loader_win32.hpp"

#include "WebView2.h"

#include <utility>

#include "com_win32.hpp"
#include "conversion/process_win32.hpp"
#include "conversion/text_win32.hpp"

namespace corvessa::win32 {

namespace {

// The folder of the running program, with a trailing backslash.
std::wstring program_folder() {
    // The path may exceed MAX_PATH, so the buffer grows until the whole name fits.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        // Zero is failure; the empty folder leaves load() with the bare file name.
        if (length == 0) {
            return {};
        }
        // GetModuleFileNameW fills the buffer when it truncates. A 300-character path in 260
        // returns 260, so the buffer doubles to 520 and the call repeats.
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    // The +1 keeps the trailing separator; with no separator, npos + 1 wraps to 0 and the result
    // is empty.
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

template <typename Fn>
Fn function(HMODULE module, const char* name) {
    // The loader exports plain C functions; the cast is how GetProcAddress is used.
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

std::expected<WebView2Loader, std::string> WebView2Loader::load() {
    const std::wstring path = program_folder() + L"WebView2Loader.dll";
    // Its own dependencies come from the system folders, never the current one.
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        return std::unexpected("cannot load " + narrow(path) + ": " + system_error_text(GetLastError()));
    }
    auto version = function<VersionFn>(module, "GetAvailableCoreWebView2BrowserVersionString");
    auto create = function<CreateFn>(module, "CreateCoreWebView2EnvironmentWithOptions");
    // Either export missing means some other library, which is released before the error.
    if (version == nullptr || create == nullptr) {
        FreeLibrary(module);
        return std::unexpected(narrow(path) + " is not the WebView2 loader");
    }
    return WebView2Loader(module, version, create);
}

// Exchanging the module leaves the source null, so only one destructor frees the library.
WebView2Loader::WebView2Loader(WebView2Loader&& other) noexcept
    : module_(std::exchange(other.module_, nullptr)), version_(other.version_), create_(other.create_) {}

WebView2Loader::~WebView2Loader() {
    if (module_ != nullptr) {
        FreeLibrary(module_);
    }
}

std::expected<std::wstring, HRESULT> WebView2Loader::runtime_version() const {
    CoTaskString version;
    // A null first argument asks about the installed runtime rather than one in a given folder.
    const HRESULT hr = version_(nullptr, version.put());
    if (FAILED(hr)) {
        return std::unexpected(hr);
    }
    // Success without a version also means that no runtime is installed.
    if (!version || *version.get() == L'\0') {
        return std::unexpected(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    }
    return std::wstring(version.get());
}

HRESULT WebView2Loader::create_environment(
    const std::wstring& user_data_folder,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) const {
    // The environment arrives through done; the result only tells whether the call started.
    return create_(nullptr, user_data_folder.c_str(), nullptr, done);
}

}  // namespace corvessa::win32
