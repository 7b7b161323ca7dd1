// The WebView2 loader (WebView2Loader.dll from the SDK), loaded from the
// program's own folder. mingw-w64 cannot link the SDK's static loader (an
// MSVC library), so the DLL ships beside corvessa.exe; loading it by its full
// path at run time keeps the search order out of it and lets a missing or
// broken loader end start-up with our own error instead of the system's.
#pragma once

#include <windows.h>

#include <expected>
#include <string>

// From WebView2.h, which only the files that use the web view include.
struct ICoreWebView2EnvironmentOptions;
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;

namespace corvessa::win32 {

class WebView2Loader {
public:
    // The loader beside the running program.
    static std::expected<WebView2Loader, std::string> load();
    // The loader at path (a full path).
    static std::expected<WebView2Loader, std::string> load_from(const std::wstring& path);

    WebView2Loader(WebView2Loader&& other) noexcept;
    WebView2Loader& operator=(WebView2Loader&&) = delete;
    WebView2Loader(const WebView2Loader&) = delete;
    ~WebView2Loader();

    // The installed runtime's version; an error when no runtime is found.
    // Safe to call from any thread.
    std::expected<std::wstring, HRESULT> runtime_version() const;

    // Negative, zero or positive as version a is older than, the same as or
    // newer than b (the loader's CompareBrowserVersions, which knows the
    // channel suffixes; a plain numeric comparison where it has none).
    std::expected<int, HRESULT> compare_versions(const std::wstring& a, const std::wstring& b) const;

    HRESULT create_environment(const std::wstring& user_data_folder,
                               ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) const;

private:
    using VersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
    using CreateFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                              ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
    using CompareFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, int*);
    WebView2Loader(HMODULE module, VersionFn version, CreateFn create, CompareFn compare)
        : module_(module), version_(version), create_(create), compare_(compare) {}

    HMODULE module_;
    VersionFn version_;
    CreateFn create_;
    CompareFn compare_;  // may be null
};

}  // namespace corvessa::win32
