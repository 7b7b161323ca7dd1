/*
 * Loads the WebView2 loader library by full path, looks up its exported functions and wraps them
 * in a move-only object that frees the library when it goes. load() builds the path beside the
 * program and hands it to load_from(). load_from() fails with readable text when the library will
 * not load or lacks the version or environment function; the comparison function is optional.
 * runtime_version() treats a success without a string as no runtime, and compare_versions()
 * compares numerically when the loader has no comparison of its own.
 */
#include "main/toolkit/webview2_loader_win32.hpp"

#include "WebView2.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <utility>
#include <vector>

#include "main/toolkit/com_win32.hpp"
#include "platform/system_win32.hpp"
#include "platform/text_win32.hpp"

namespace corvessa::win32 {

namespace {

// The folder of the running program, with a trailing backslash.
std::wstring program_folder() {
    // When module_folder() yields nothing the result is empty, and load() passes the bare file
    // name.
    const auto folder = module_folder();
    return folder ? *folder + L"\\" : std::wstring();
}

// Null when the module has no such export; callers check before use.
template <typename Fn>
Fn function(HMODULE module, const char* name) {
    // The loader exports plain C functions; the cast is how GetProcAddress is used.
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

std::expected<WebView2Loader, std::string> WebView2Loader::load() {
    return load_from(program_folder() + L"WebView2Loader.dll");
}

std::expected<WebView2Loader, std::string> WebView2Loader::load_from(const std::wstring& path) {
    // Its own dependencies come from the system folders, never the current one.
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        return std::unexpected("cannot load " + narrow(path) + ": " + system_error_text(GetLastError()));
    }
    // Both of these are required, while CompareBrowserVersions may be absent and then stays null
    // in compare_.
    auto version = function<VersionFn>(module, "GetAvailableCoreWebView2BrowserVersionString");
    auto create = function<CreateFn>(module, "CreateCoreWebView2EnvironmentWithOptions");
    if (version == nullptr || create == nullptr) {
        FreeLibrary(module);
        return std::unexpected(narrow(path) + " is not the WebView2 loader");
    }
    return WebView2Loader(module, version, create, function<CompareFn>(module, "CompareBrowserVersions"));
}

// Exchanging the module leaves the source null, so only one destructor frees the library.
WebView2Loader::WebView2Loader(WebView2Loader&& other) noexcept
    : module_(std::exchange(other.module_, nullptr)),
      version_(other.version_),
      create_(other.create_),
      compare_(other.compare_) {}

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

std::expected<int, HRESULT> WebView2Loader::compare_versions(const std::wstring& a,
                                                             const std::wstring& b) const {
    if (compare_ != nullptr) {
        int order = 0;
        if (const HRESULT hr = compare_(a.c_str(), b.c_str(), &order); FAILED(hr)) {
            return std::unexpected(hr);
        }
        return order;
    }
    // Dotted numbers, compared part by part; a channel suffix (" beta") ends them.
    auto parts = [](const std::wstring& version) {
        std::vector<unsigned long> out;
        std::size_t at = 0;
        while (at < version.size() && iswdigit(version[at])) {
            std::size_t end = at;
            while (end < version.size() && iswdigit(version[end])) ++end;
            out.push_back(std::wcstoul(version.substr(at, end - at).c_str(), nullptr, 10));
            if (end >= version.size() || version[end] != L'.') break;
            at = end + 1;
        }
        return out;
    };
    const auto left = parts(a);
    const auto right = parts(b);
    // A version that does not start with a digit, such as "" or "beta", yields no parts.
    if (left.empty() || right.empty()) {
        return std::unexpected(E_INVALIDARG);
    }
    // The shorter list counts as zeros: "1.2" equals "1.2.0", and "1.10" is newer than "1.9"
    // because 10 > 9.
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        const unsigned long l = i < left.size() ? left[i] : 0;
        const unsigned long r = i < right.size() ? right[i] : 0;
        if (l != r) return l < r ? -1 : 1;
    }
    return 0;
}

HRESULT WebView2Loader::create_environment(
    const std::wstring& user_data_folder,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) const {
    // Null browser folder and options: the installed runtime with default options. The environment
    // itself arrives through done.
    return create_(nullptr, user_data_folder.c_str(), nullptr, done);
}

}  // namespace corvessa::win32
