/*
 * Prints a scratch folder's HTML page to PDF on Windows through a hidden WebView2 view. A worker
 * thread calls print(), which resolves the scratch folder and the page to final paths, turns the
 * page into a URL path, posts a PrintTask to the main thread and blocks on a PrintWait. There
 * MainSide keeps at most one PrintSession, which opens a hidden window and view, turns script off,
 * answers every request through serve, lets only the page's own navigation through, and then calls
 * PrintToPdf into a file inside the scratch folder. Whichever side finishes the PrintWait first
 * decides the outcome; the worker then moves the finished PDF to its target or deletes it.
 * shut_down and stop requests close the session and answer as closing or stopped.
 */
#include "main/printer/pdf_printer_win32.hpp"

#include "WebView2.h"

#include <shlwapi.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "conversion/convert.hpp"
#include "main/printer/pdf_printer.hpp"
#include "main/toolkit/com_win32.hpp"
#include "main/toolkit/hidden_web_view_win32.hpp"
#include "platform/content_types.hpp"
#include "platform/system_win32.hpp"
#include "platform/text_win32.hpp"

namespace corvessa {

namespace {

using win32::Callback;
using win32::ComPtr;
using win32::CoTaskString;
using win32::narrow;
using win32::PostToMain;
using win32::widen;

using Outcome = std::expected<void, std::string>;

constexpr wchar_t kHiddenWindowClass[] = L"CorvessaPrintView";
// The hidden view's size: a desktop layout, so the page does not take its
// small-screen form; the printed pages have their own A4 layout.
constexpr int kViewWidth = 1024;
constexpr int kViewHeight = 1400;
// A4 in inches, and margins of 20 mm.
constexpr double kPageWidth = 8.27;
constexpr double kPageHeight = 11.69;
// The print settings take inches, so 20 mm is divided by 25.4 mm per inch, giving about 0.787 in.
constexpr double kMargin = 20.0 / 25.4;
// Largest file served to the printed page; pictures beyond it are left out.
constexpr std::uint64_t kMaxServedFile = 512ull * 1024 * 1024;
// The printed page may show its own pictures, styles and fonts, nothing else.
constexpr const wchar_t* kPageHeaders =
    L"Content-Security-Policy: default-src 'none'; img-src 'self' data:; style-src 'self' "
    L"'unsafe-inline'; font-src 'self' data:; media-src 'self' data:\r\n"
    L"Cache-Control: no-store\r\n"
    L"X-Content-Type-Options: nosniff";

// Prefixes the shared failure label, so failed("x") yields kPrintFailedLabel followed by "x".
Outcome failed(std::string detail) {
    return std::unexpected(std::string(kPrintFailedLabel) + detail);
}

// The HRESULT's bits are handed unchanged, as a DWORD, to the system's message lookup.
std::string hresult_text(HRESULT result) {
    return win32::system_error_text(static_cast<DWORD>(result));
}

// Gives 0 to 15 for a hex digit of either case and -1 otherwise; print_scope_file rejects an
// escape when either digit gives -1.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The final path of an open handle, without the "\\?\" prefix.
std::optional<std::wstring> final_path(HANDLE handle) {
    // Starts with MAX_PATH characters; when the buffer is too small the call returns the size it
    // needs, so the loop grows to that size plus one and asks again. A 300-character path: first
    // call returns more than 260, the buffer grows, the second call returns 300 and the string is
    // cut to it.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return std::nullopt;
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(length + 1);
    }
    if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + path.substr(8);
    // A local path loses its 4-character prefix, so \\?\C:\tmp becomes C:\tmp.
    if (path.starts_with(L"\\\\?\\")) return path.substr(4);
    return path;
}

std::optional<std::wstring> final_folder_path(const std::wstring& folder) {
    // Access 0 with backup semantics is what lets a folder be opened at all; full sharing keeps
    // other users of the folder unblocked. Links on the way are followed, so the result is the
    // folder's real location, or nullopt when it cannot be opened.
    const win32::UniqueHandle handle(CreateFileW(folder.c_str(), 0,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle) return std::nullopt;
    return final_path(handle.get());
}

// True only for paths strictly inside folder, compared without case: C:\a holds C:\a\b.txt, but
// neither C:\a itself nor C:\ab\x, whose character after the prefix is not a separator. A folder
// ending in a backslash, such as a drive root, needs no separator after it.
bool below(const std::wstring& folder, const std::wstring& path) {
    return path.size() > folder.size() + 1 &&
           CompareStringOrdinal(path.c_str(), static_cast<int>(folder.size()), folder.c_str(),
                                static_cast<int>(folder.size()), TRUE) == CSTR_EQUAL &&
           (path[folder.size()] == L'\\' || folder.ends_with(L'\\'));
}

std::wstring without_trailing_separator(std::wstring path) {
    while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    return path;
}

// What the conversion's worker waits for; set once, from either thread.
struct PrintWait {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::optional<Outcome> outcome;

    void finish(Outcome result) {
        {
            std::scoped_lock lock(mutex);
            // Only the first outcome counts: a later finish, such as a stop or shutdown after the
            // PDF was written, is ignored.
            if (outcome) return;
            outcome = std::move(result);
        }
        // Waiters are woken after the lock is released; print() rechecks outcome under the mutex.
        changed.notify_all();
    }
};

struct PrintTask {
    std::wstring scope;      // the scratch folder, final path
    std::string url_path;    // the page below it
    std::wstring pdf_path;   // where the engine writes, inside the scratch folder
};

// One print on the main thread: a hidden window, its view, and the steps from
// the page's load to the PDF. Ends by finishing its wait and closing the view.
class PrintSession : public std::enable_shared_from_this<PrintSession> {
public:
    PrintSession(ComPtr<ICoreWebView2Environment> environment, PrintTask task,
                 std::shared_ptr<PrintWait> wait, PostToMain post)
        : environment_(std::move(environment)),
          task_(std::move(task)),
          wait_(std::move(wait)),
          post_(std::move(post)) {}
    PrintSession(const PrintSession&) = delete;
    PrintSession& operator=(const PrintSession&) = delete;
    // Destruction closes the view unless end or close already did.
    ~PrintSession() { close(); }

    void start();
    // Ends the print with outcome (when none was given yet). The view is
    // closed by a posted function, as this may run inside one of its events.
    void end(Outcome outcome) {
        // The wait is finished before the closed_ check, so a session closed earlier still passes
        // on an outcome if none was set yet.
        wait_->finish(std::move(outcome));
        if (closed_) return;
        closed_ = true;
        // closed_ makes every guarded handler a no-op from here on; the view is moved into the
        // posted closure, so it is closed later even if this session is gone by then.
        post_([view = std::move(view_)]() mutable { view.close(); });
    }
    // Closes the view now; never from inside one of its events.
    void close();
    const std::shared_ptr<PrintWait>& wait() const { return wait_; }

private:
    HRESULT controller_created(HRESULT result, ICoreWebView2Controller* controller);
    void configure();
    void print();
    HRESULT serve(ICoreWebView2WebResourceRequestedEventArgs* args);
    HRESULT navigation_starting(ICoreWebView2NavigationStartingEventArgs* args);
    HRESULT navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args);

    // A function that reaches this session while it lives, and does nothing after.
    template <typename Function>
    auto guarded(Function function) {
        // The weak pointer keeps handlers held by the view from keeping the session alive; once it
        // is gone or closed they answer S_OK and do nothing.
        return [weak = weak_from_this(), function](auto... args) -> HRESULT {
            const auto self = weak.lock();
            if (!self || self->closed_) return S_OK;
            return std::invoke(function, *self, args...);
        };
    }
    // type_identity_t stops Args being deduced from the lambda, so callers name the handler's
    // argument types explicitly, as start and print do.
    template <typename Handler, typename... Args>
    ComPtr<Handler> handler(REFIID iid,
                            std::type_identity_t<std::function<HRESULT(PrintSession&, Args...)>> function) {
        return Callback<Handler>::make(iid, guarded(std::move(function)));
    }

    ComPtr<ICoreWebView2Environment> environment_;
    PrintTask task_;
    std::shared_ptr<PrintWait> wait_;
    PostToMain post_;
    win32::HiddenWebView view_;
    // The exact URL navigated to; navigation_starting lets only this URL through.
    std::wstring page_url_;
    // The id of the one navigation allowed; empty until it starts.
    std::optional<UINT64> navigation_;
    // Set when printing begins, so a repeated completion cannot start a second print.
    bool printing_ = false;
    bool closed_ = false;
};

// The window is opened, then the controller is created asynchronously; controller_created carries
// on from there.
void PrintSession::start() {
    // Never shown: the view renders for the printer only.
    if (auto opened = view_.open_window(kHiddenWindowClass, kViewWidth, kViewHeight); !opened) {
        end(failed(opened.error()));
        return;
    }
    auto done = handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                        ICoreWebView2Controller*>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [](PrintSession& self, HRESULT result, ICoreWebView2Controller* controller) {
            return self.controller_created(result, controller);
        });
    // A synchronous failure to start creation ends the print here, since no completion will
    // arrive.
    if (auto started = view_.create(*environment_.get(), done.get()); !started) end(failed(started.error()));
}

void PrintSession::close() {
    if (closed_) return;
    closed_ = true;
    view_.close();
}

HRESULT PrintSession::controller_created(HRESULT result, ICoreWebView2Controller* controller) {
    // take checks the creation result and keeps the controller; errors go out through end, so the
    // handler itself answers S_OK.
    if (auto taken = view_.take(result, controller); !taken) {
        end(failed(taken.error()));
        return S_OK;
    }
    configure();
    return S_OK;
}

void PrintSession::configure() {
    ICoreWebView2* const web_view = view_.view().get();
    ComPtr<ICoreWebView2Settings> settings;
    if (FAILED(web_view->get_Settings(settings.put())) || FAILED(settings->put_IsScriptEnabled(FALSE))) {
        // Without script turned off the page is not printed at all.
        end(failed("无法关闭页面的脚本"));
        return;
    }
    // A failure to turn web messages off is not checked; only the script setting is required.
    settings->put_IsWebMessageEnabled(FALSE);

    // Every request passes here: the print origin is served from the scratch
    // folder, anything else is refused, so the page reaches no network.
    view_.listen({.serve = guarded(&PrintSession::serve),
                  .navigation_starting = guarded(&PrintSession::navigation_starting),
                  .navigation_completed = guarded(&PrintSession::navigation_completed),
                  .process_failed = guarded([](PrintSession& self, ICoreWebView2ProcessFailedEventArgs*) {
                      self.end(failed("网页引擎的进程已退出"));
                      return S_OK;
                  })});

    // The URL path is ASCII from print_url_path; if widening fails the view is sent to "/", which
    // serve answers with 404.
    page_url_ = std::wstring(kPrintOrigin) + widen(task_.url_path).value_or(L"/");
    if (const HRESULT opened = web_view->Navigate(page_url_.c_str()); FAILED(opened)) {
        end(failed(hresult_text(opened)));
    }
}

HRESULT PrintSession::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    CoTaskString uri;
    // Requests start as 403, so anything outside the print origin, or a request whose URL cannot
    // be read, is refused.
    int status = 403;
    const wchar_t* reason = L"Forbidden";
    std::wstring headers = L"Content-Type: text/plain; charset=utf-8\r\n";
    headers += kPageHeaders;
    std::string body;
    if (SUCCEEDED(args->get_Request(request.put())) && SUCCEEDED(request->get_Uri(uri.put()))) {
        const std::wstring url = uri.get();
        const std::wstring prefix = std::wstring(kPrintOrigin) + L"/";
        if (url.starts_with(prefix)) {
            // Cutting at prefix.size() - 1 keeps the prefix's final slash, so the path begins with
            // '/' as print_scope_file requires.
            std::string path = narrow(url.substr(prefix.size() - 1));
            // The query and fragment are dropped: ".../img/a.png?x#y" is looked up as
            // "/img/a.png"; with neither, the whole path is kept.
            path = path.substr(0, path.find_first_of("?#"));
            // Inside the origin, a path that does not decode or read answers 404, not 403.
            status = 404;
            reason = L"Not Found";
            // The path is still percent-encoded here; print_scope_file decodes it and
            // read_print_scope_file checks the file really lies inside the scope.
            if (auto file = print_scope_file(task_.scope, path)) {
                if (auto bytes = read_print_scope_file(task_.scope, *file, kMaxServedFile)) {
                    status = 200;
                    reason = L"OK";
                    const auto type = widen(content_type_for(narrow(*file))).value_or(L"application/octet-stream");
                    headers = L"Content-Type: " + type + L"\r\n" + kPageHeaders;
                    body = std::move(*bytes);
                    // Only the page itself, matched by its encoded path, gets the style appended
                    // after its bytes; pictures and styles are served unchanged.
                    if (path == task_.url_path) {
                        // Scripts are off here: the page's own style cannot be
                        // added to as on Linux, so the served page carries it.
                        body.append("<style>").append(kNoTrailingSpaceCss).append("</style>");
                    }
                }
            }
        }
    }
    ComPtr<IStream> stream;
    // The stream holds a copy of the bytes.
    *stream.put() = SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size()));
    ComPtr<ICoreWebView2WebResourceResponse> response;
    if (stream && SUCCEEDED(environment_->CreateWebResourceResponse(stream.get(), status, reason,
                                                                    headers.c_str(), response.put()))) {
        args->put_Response(response.get());
    }
    return S_OK;
}

HRESULT PrintSession::navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
    // The page itself, once; no redirect, refresh or link goes anywhere.
    CoTaskString uri;
    UINT64 id = 0;
    // Only the first navigation to exactly page_url_ is accepted and its id kept; a second
    // navigation to the same URL is cancelled as well.
    if (!navigation_ && SUCCEEDED(args->get_Uri(uri.put())) && page_url_ == uri.get() &&
        SUCCEEDED(args->get_NavigationId(&id))) {
        navigation_ = id;
        return S_OK;
    }
    args->put_Cancel(TRUE);
    return S_OK;
}

HRESULT PrintSession::navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) {
    UINT64 id = 0;
    // Completions of cancelled navigations, or any after printing began, are ignored.
    if (printing_ || !navigation_ || FAILED(args->get_NavigationId(&id)) || id != *navigation_) {
        return S_OK;  // a navigation that was refused
    }
    BOOL success = FALSE;
    // If the flag cannot be read, success stays FALSE and the load counts as failed.
    args->get_IsSuccess(&success);
    if (!success) {
        COREWEBVIEW2_WEB_ERROR_STATUS status{};
        args->get_WebErrorStatus(&status);
        // The numeric web error status is added to the message next to the page's URL path.
        end(std::unexpected(std::string(kLoadFailedLabel) + task_.url_path + " (web error " +
                            std::to_string(static_cast<int>(status)) + ")"));
        return S_OK;
    }
    print();
    return S_OK;
}

void PrintSession::print() {
    printing_ = true;
    // PrintToPdf and print settings need these newer interfaces; a runtime without them answers as
    // having no PDF engine.
    auto environment6 = environment_.query<ICoreWebView2Environment6>(IID_ICoreWebView2Environment6);
    auto web_view7 = view_.view().query<ICoreWebView2_7>(IID_ICoreWebView2_7);
    ComPtr<ICoreWebView2PrintSettings> settings;
    if (!environment6 || !web_view7 || FAILED(environment6->CreatePrintSettings(settings.put()))) {
        end(std::unexpected(std::string(kNoPdfEngineMessage)));
        return;
    }
    settings->put_Orientation(COREWEBVIEW2_PRINT_ORIENTATION_PORTRAIT);
    settings->put_ScaleFactor(1.0);
    settings->put_PageWidth(kPageWidth);
    settings->put_PageHeight(kPageHeight);
    settings->put_MarginTop(kMargin);
    settings->put_MarginBottom(kMargin);
    settings->put_MarginLeft(kMargin);
    settings->put_MarginRight(kMargin);
    settings->put_ShouldPrintBackgrounds(TRUE);
    settings->put_ShouldPrintSelectionOnly(FALSE);
    settings->put_ShouldPrintHeaderAndFooter(FALSE);
    auto done = handler<ICoreWebView2PrintToPdfCompletedHandler, HRESULT, BOOL>(
        IID_ICoreWebView2PrintToPdfCompletedHandler, [](PrintSession& self, HRESULT result, BOOL written) {
            // Success needs both a succeeded HRESULT and the written flag; a succeeded call that
            // wrote nothing is reported by its own message.
            if (SUCCEEDED(result) && written) {
                self.end({});
            } else {
                self.end(failed(FAILED(result) ? hresult_text(result) : "网页引擎没有写出 PDF"));
            }
            return S_OK;
        });
    // The engine writes into the scratch folder; print() moves the file to the target only after
    // success.
    if (const HRESULT started = web_view7->PrintToPdf(task_.pdf_path.c_str(), settings.get(), done.get());
        FAILED(started)) {
        end(failed(hresult_text(started)));
    }
}

// The main thread's side of the printer: the one session at a time.
struct MainSide {
    ComPtr<ICoreWebView2Environment> environment;
    PostToMain post;
    std::shared_ptr<PrintSession> session;
    bool shut = false;

    // Closing first makes any earlier session's wait answer as stopped before the new one starts.
    void start(PrintTask task, std::shared_ptr<PrintWait> wait) {
        close();
        if (shut) {
            wait->finish(failed("程序正在关闭"));
            return;
        }
        // The environment arrives through attach; until then every print fails here.
        if (!environment) {
            wait->finish(failed("网页引擎尚未就绪"));
            return;
        }
        session = std::make_shared<PrintSession>(environment, std::move(task), std::move(wait), post);
        session->start();
    }
    void cancel(const std::shared_ptr<PrintWait>& wait) {
        // Only the session serving this wait is closed, so a late cancel after a newer print
        // started does nothing.
        if (session && session->wait() == wait) close();
    }
    // Fails what is still waiting and closes the view.
    void close() {
        if (!session) return;
        // A session that already ended keeps its outcome, since finish ignores later results.
        session->wait()->finish(std::unexpected(std::string(kStoppedMessage)));
        session->close();
        session.reset();
    }
};

class Win32PdfPrinter final : public WindowPdfPrinter {
public:
    Win32PdfPrinter(const win32::WebView2Loader& loader, PostToMain post)
        // The loader's functions are called on the main thread only, so the
        // runtime is checked here, once.
        : runtime_(check_print_runtime(loader)), post_(std::move(post)), main_(std::make_shared<MainSide>()) {
        main_->post = post_;
    }

    void attach(ICoreWebView2Environment* environment) override {
        main_->environment = ComPtr<ICoreWebView2Environment>(environment);
    }
    ~Win32PdfPrinter() override { shut_down(); }

    Outcome print(const PdfPrintJob& job, std::stop_token stop) override;

    // Sets closed_ and fails the active wait under the lock so the blocked worker wakes and no new
    // print registers; then the main side is marked shut and its session closed.
    void shut_down() override {
        {
            std::scoped_lock lock(mutex_);
            closed_ = true;
            if (active_) active_->finish(failed("程序正在关闭"));
        }
        main_->shut = true;
        main_->close();
    }

private:
    const Outcome runtime_;
    PostToMain post_;
    std::shared_ptr<MainSide> main_;  // touched on the main thread only
    // Serializes print(); the engine PDF's name depends only on the process id, so two prints at
    // once would share one file.
    std::mutex one_at_a_time_;
    std::mutex mutex_;  // guards closed_ and active_
    bool closed_ = false;
    std::shared_ptr<PrintWait> active_;
};

Outcome Win32PdfPrinter::print(const PdfPrintJob& job, std::stop_token stop) {
    std::scoped_lock one(one_at_a_time_);
    if (stop.stop_requested()) return std::unexpected(std::string(kStoppedMessage));
    if (!runtime_) return runtime_;

    const auto scope_text = widen(job.read_scope);
    const auto page = widen(job.html_path);
    const auto target = widen(job.pdf_path);
    if (!scope_text || !page || !target) return failed("路径不是有效的 UTF-8");
    // The scope is resolved through links, so URL mapping and containment checks compare real
    // locations.
    const auto scope = final_folder_path(without_trailing_separator(*scope_text));
    if (!scope) return failed(win32::system_error_text(GetLastError()));
    const auto page_full = win32::full_path(*page);
    // The page's folder is resolved the same way and the file name put back:
    // C:\link\job\index.html whose folder really is D:\scratch\job becomes
    // D:\scratch\job\index.html.
    const auto page_folder = page_full ? final_folder_path(page_full->substr(0, page_full->find_last_of(L'\\')))
                                       : std::nullopt;
    if (!page_folder) return failed("页面不在临时文件夹中");
    const std::wstring page_in_scope = *page_folder + page_full->substr(page_full->find_last_of(L'\\'));
    auto url_path = print_url_path(*scope, page_in_scope);
    // Fails when the page is not strictly inside the scope.
    if (!url_path) return failed("页面不在临时文件夹中");

    // The engine writes into the scratch folder; the finished PDF alone is
    // moved to its place, so a print stopped late leaves nothing outside it.
    const std::wstring engine_pdf = *scope + L"\\print-" + std::to_wstring(GetCurrentProcessId()) + L".pdf";
    DeleteFileW(engine_pdf.c_str());

    auto wait = std::make_shared<PrintWait>();
    {
        std::scoped_lock lock(mutex_);
        if (closed_) return failed("程序正在关闭");
        // Registered so shut_down can fail this wait and wake the worker.
        active_ = wait;
    }
    post_([main = main_, task = PrintTask{*scope, std::move(*url_path), engine_pdf}, wait]() mutable {
        main->start(std::move(task), wait);
    });
    bool stopped = false;
    {
        std::unique_lock lock(wait->mutex);
        // Returns when an outcome is set or stop is requested; stopped is true only when no
        // outcome was set by then.
        wait->changed.wait(lock, stop, [&] { return wait->outcome.has_value(); });
        stopped = !wait->outcome.has_value();
    }
    {
        std::scoped_lock lock(mutex_);
        active_.reset();
    }
    if (stopped) {
        // Promptly: the view is closed on the main thread meanwhile.
        post_([main = main_, wait] { main->cancel(wait); });
        DeleteFileW(engine_pdf.c_str());
        return std::unexpected(std::string(kStoppedMessage));
    }
    Outcome outcome = std::move(*wait->outcome);
    // A print that succeeded after a stop was requested still answers as stopped, and its PDF is
    // never moved.
    if (outcome && stop.stop_requested()) {
        outcome = std::unexpected(std::string(kStoppedMessage));
    }
    // Copy is allowed so the target may be on another volume; on failure the target path is
    // deleted as well.
    if (outcome && !MoveFileExW(engine_pdf.c_str(), target->c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) {
        outcome = failed(win32::system_error_text(GetLastError()));
        DeleteFileW(target->c_str());
    }
    // Removes the engine's file on every remaining path; after a successful move it is already
    // gone.
    DeleteFileW(engine_pdf.c_str());
    return outcome;
}

}  // namespace

std::expected<void, std::string> check_print_runtime(const win32::WebView2Loader& loader) {
    const auto version = loader.runtime_version();
    if (!version) return std::unexpected(std::string(kNoPdfEngineMessage));
    const auto order = loader.compare_versions(*version, std::wstring(kMinimumPrintRuntime));
    // A version that cannot be compared counts the same as one older than kMinimumPrintRuntime.
    if (!order || *order < 0) return std::unexpected(std::string(kNoPdfEngineMessage));
    return {};
}

// Each slash-separated segment is percent-decoded and checked, then joined with backslashes under
// the scope: "/img/a%20b.png" becomes <scope>\img\a b.png. "/a//b" fails on its empty segment,
// "/%2e%2e" decodes to ".." and fails, and "%2F" decodes to '/' and fails.
std::optional<std::wstring> print_scope_file(const std::wstring& scope, std::string_view url_path) {
    if (!url_path.starts_with('/')) return std::nullopt;
    std::wstring relative;
    std::size_t at = 1;
    for (;;) {
        const auto slash = url_path.find('/', at);
        // With no further slash, npos as the count takes the rest of the path.
        const std::string_view encoded = url_path.substr(at, slash == std::string_view::npos ? slash : slash - at);
        std::string part;
        for (std::size_t i = 0; i < encoded.size(); ++i) {
            char c = encoded[i];
            if (c == '%') {
                // Two characters must follow '%': a trailing "%4" fails.
                if (i + 2 >= encoded.size()) return std::nullopt;
                const int high = hex_value(encoded[i + 1]);
                const int low = hex_value(encoded[i + 2]);
                if (high < 0 || low < 0) return std::nullopt;
                // "%41" gives 4 * 16 + 1 = 65, the letter A.
                c = static_cast<char>(high * 16 + low);
                i += 2;
            }
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\' || c == ':' || c == '/' ||
                c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|') {
                return std::nullopt;
            }
            part += c;
        }
        // Empty, dot and dot-dot segments, and names ending in a dot or space, which Windows would
        // alter, are refused.
        if (part.empty() || part == "." || part == ".." || part.ends_with('.') || part.ends_with(' ')) {
            return std::nullopt;
        }
        const auto wide = widen(part);
        if (!wide) return std::nullopt;
        if (!relative.empty()) relative += L'\\';
        relative += *wide;
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    // The result is only lexical; read_print_scope_file opens it and checks its real location.
    return without_trailing_separator(scope) + L"\\" + relative;
}

std::expected<std::string, DWORD> read_print_scope_file(const std::wstring& scope, const std::wstring& file,
                                                        std::uint64_t limit) {
    // The link itself is opened, never what it points to.
    const win32::UniqueHandle handle(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN,
                                                 nullptr));
    if (!handle) return std::unexpected(GetLastError());
    if (GetFileType(handle.get()) != FILE_TYPE_DISK) return std::unexpected(ERROR_ACCESS_DENIED);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle.get(), &info)) return std::unexpected(GetLastError());
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        return std::unexpected(ERROR_ACCESS_DENIED);
    }
    const auto scope_final = final_folder_path(without_trailing_separator(scope));
    const auto file_final = final_path(handle.get());
    // The opened file's real path must lie strictly inside the scope's real path.
    if (!scope_final || !file_final || !below(*scope_final, *file_final)) {
        return std::unexpected(ERROR_ACCESS_DENIED);
    }
    // The size is put together from its two 32-bit halves.
    const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > limit) return std::unexpected(ERROR_FILE_TOO_LARGE);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD got = 0;
        // Reads at most 1 << 30 bytes, 1 GiB, per call, since ReadFile takes a DWORD count.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        if (!ReadFile(handle.get(), bytes.data() + done, want, &got, nullptr)) return std::unexpected(GetLastError());
        // If the file shrank, reading stops at end of file and the string is cut to the bytes
        // read.
        if (got == 0) break;
        done += got;
    }
    bytes.resize(done);
    return bytes;
}

// The reverse of print_scope_file: the page's path inside the scope is split on backslashes and
// each segment percent-encoded, keeping only letters, digits and "-_.~". Scope C:\s and page
// C:\s\out\a b.html give "/out/a%20b.html".
std::optional<std::string> print_url_path(const std::wstring& scope, const std::wstring& page) {
    const std::wstring folder = without_trailing_separator(scope);
    if (!below(folder, page)) return std::nullopt;
    const std::string relative = narrow(page.substr(folder.size() + 1));
    std::string out;
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::size_t start = 0;
    for (;;) {
        const auto end = relative.find('\\', start);
        const std::string part = relative.substr(start, end == std::string::npos ? end : end - start);
        out += '/';
        for (const char c : part) {
            const auto byte = static_cast<unsigned char>(c);
            if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                byte == '-' || byte == '_' || byte == '.' || byte == '~') {
                out += c;
            } else {
                out += '%';
                // High nibble then low, in uppercase: byte 0x3F gives "%3F".
                out += kHex[byte >> 4];
                out += kHex[byte & 15];
            }
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// A printer made without an environment fails every print until attach is called.
std::unique_ptr<WindowPdfPrinter> make_win32_pdf_printer(const win32::WebView2Loader& loader, PostToMain post) {
    return std::make_unique<Win32PdfPrinter>(loader, std::move(post));
}

std::unique_ptr<WindowPdfPrinter> make_win32_pdf_printer(const win32::WebView2Loader& loader,
                                                         ICoreWebView2Environment* environment, PostToMain post) {
    auto printer = make_win32_pdf_printer(loader, std::move(post));
    printer->attach(environment);
    return printer;
}

}  // namespace corvessa
