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
    static std::expected<WebView2Loader, std::string> load();

    WebView2Loader(WebView2Loader&& other) noexcept;
    WebView2Loader& operator=(WebView2Loader&&) = delete;
    WebView2Loader(const WebView2Loader&) = delete;
    ~WebView2Loader();

    // The installed runtime's version; an error when no runtime is found.
    std::expected<std::wstring, HRESULT> runtime_version() const;

    HRESULT create_environment(const std::wstring& user_data_folder,
                               ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) const;

private:
    using VersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
    using CreateFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                              ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
    WebView2Loader(HMODULE module, VersionFn version, CreateFn create)
        : module_(module), version_(version), create_(create) {}

    HMODULE module_;
    VersionFn version_;
    CreateFn create_;
};

}  // namespace corvessa::win32
