// The web engine's PDF printer on Windows: a hidden second WebView2 view in
// the main window's environment loads the page from the scratch folder only
// (no script, no network, no other navigation, no dialog) and prints it with
// PrintToPdf. Conversions call it on their worker thread; the view lives on
// the main thread, reached through posted functions.
#pragma once

#include <windows.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "conversion/routes/pdf_printer.hpp"
#include "main/toolkit/main_thread_win32.hpp"
#include "main/toolkit/webview2_loader_win32.hpp"

struct ICoreWebView2Environment;

namespace corvessa {

// The oldest runtime with PrintToPdf and CreatePrintSettings.
inline constexpr std::wstring_view kMinimumPrintRuntime = L"95.0.1020.30";

// The answer when the runtime cannot print, as when no PDF engine is found at
// all: both ways out.
inline constexpr std::string_view kNoPdfEngineMessage =
    "未找到 wkhtmltopdf，且 WebView2 运行时缺失或早于 95.0.1020.30，无法用内置网页引擎生成 PDF。"
    "请安装 wkhtmltopdf，或安装或更新 WebView2 运行时";

// A print that failed: one of these labels, then what went wrong.
inline constexpr std::string_view kLoadFailedLabel = "网页引擎无法载入待打印的页面: ";
inline constexpr std::string_view kPrintFailedLabel = "网页引擎打印 PDF 失败: ";

// The private origin the printed page is served under; nothing else answers.
inline constexpr std::wstring_view kPrintOrigin = L"https://corvessa-print.localhost";

// Whether the installed runtime can print: nothing, or kNoPdfEngineMessage.
std::expected<void, std::string> check_print_runtime(const win32::WebView2Loader& loader);

// The file below scope that a request path of the print origin names
// ("/media/a%20b.png"): percent-decoded, each part a plain name (no ".", "..",
// empty part, '\', ':' or control character). nullopt when it names none.
std::optional<std::wstring> print_scope_file(const std::wstring& scope, std::string_view url_path);

// Reads a file named by print_scope_file: an ordinary file on a disk (no
// device, folder or link), whose final path lies below scope, of at most
// limit bytes. The error is a system error code.
std::expected<std::string, DWORD> read_print_scope_file(const std::wstring& scope,
                                                        const std::wstring& file,
                                                        std::uint64_t limit);

// The request path of the print origin for a page below scope: its parts
// percent-encoded. nullopt when page is not below scope.
std::optional<std::string> print_url_path(const std::wstring& scope, const std::wstring& page);

class WindowPdfPrinter : public PdfPrinter {
public:
    // Main thread: the environment of the window's web view, once it exists;
    // prints fail until then.
    virtual void attach(ICoreWebView2Environment* environment) = 0;
    // Main thread, before the worker that calls print() is stopped: fails a
    // print in progress, refuses every later one and closes the view.
    virtual void shut_down() = 0;
};

// Main thread. loader tells the runtime's version, checked here once; post
// queues a function on the main thread from any thread.
std::unique_ptr<WindowPdfPrinter> make_win32_pdf_printer(const win32::WebView2Loader& loader, win32::PostToMain post);
// The same, attached to environment at once.
std::unique_ptr<WindowPdfPrinter> make_win32_pdf_printer(const win32::WebView2Loader& loader,
                                                         ICoreWebView2Environment* environment, win32::PostToMain post);

}  // namespace corvessa
