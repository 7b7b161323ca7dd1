/*
 * Embeds a WebView2 view in a window and builds it as a chain of asynchronous steps. start asks
 * the loader for an environment, environment_created asks for a controller, controller_created
 * fetches the view and calls configure, and configure's script-added callback navigates to the
 * start URL. Each step either calls fail, which records error_ and sets finished_, or hands on to
 * the next one. create pumps the thread's messages until finished_ is set or the window is gone.
 * Once running, the host serves the page's requests from the configured assets, relays web
 * messages to the bridge, keeps navigation on the app's origin and reloads a crashed page within
 * page_restarts_.
 */
#include "main/window/webview_host_win32.hpp"

#include "WebView2.h"

#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>

#include "main/bridge/bridge_scripts.hpp"
#include "main/bridge/web_message.hpp"
#include "main/toolkit/com_win32.hpp"
#include "main/window/reload_limit.hpp"
#include "platform/text_win32.hpp"

namespace corvessa {

namespace {

using win32::Callback;
using win32::ComPtr;
using win32::CoTaskString;
using win32::narrow;
using win32::widen;


}  // namespace

// Joins the local app data folder and the widened identifier with a backslash: a local folder
// C:\Local and identifier app give C:\Local\app. Returns nullopt when the folder lookup fails or
// yields an empty path, or when identifier cannot be widened.
std::optional<std::wstring> web_view_data_folder(std::string_view identifier) {
    wchar_t* raw = nullptr;
    const HRESULT found = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &raw);
    std::optional<std::wstring> local;
    if (SUCCEEDED(found) && raw != nullptr && *raw != L'\0') local = raw;
    // Freed on every path, including a failed lookup; local already holds its own copy of the
    // text.
    CoTaskMemFree(raw);
    const auto name = widen(identifier);
    if (!local || !name) return std::nullopt;
    return *local + L"\\" + *name;
}

namespace {

std::string text_of(const CoTaskString& text) {
    return narrow(text.get());
}

// A URI that cannot be widened is dropped silently, and ShellExecuteW's result is not checked, so
// a failed launch goes unreported.
void open_in_browser(HWND window, const std::string& uri) {
    if (auto wide = widen(uri)) {
        ShellExecuteW(window, L"open", wide->c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    }
}

// The WebViewHost behind create: holds the COM objects of one view, built in steps by start and
// the completion handlers, and answers the view's events through member functions registered in
// configure.
class Host final : public WebViewHost {
public:
    // config and bridge are kept by reference, so both must outlive the host and every callback
    // that reaches it through this.
    Host(HWND window, const AppConfig& config, Bridge& bridge)
        : window_(window), config_(config), bridge_(bridge) {}

    // Creation steps; each ends in failed() or the next step.
    HRESULT start(const win32::WebView2Loader& loader, const std::wstring& user_data_folder);
    // Set by fail, or once navigation has been started; create's message loop stops on it.
    bool finished() const { return finished_; }
    const std::string& error() const { return error_; }

    void resized(bool minimized) override;
    void moved() override {
        if (controller_) controller_->NotifyParentWindowPositionChanged();
    }
    void focus() override {
        if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    }
    void after_page_caught_up(std::function<void()> then) override;
    void push_event(std::string_view name, std::string_view detail_json) override;
    ICoreWebView2Environment* environment() const override { return environment_.get(); }
    // Closes the controller before dropping both references; the environment is kept, so
    // environment() still answers after close.
    void close() override {
        if (controller_) controller_->Close();
        controller_.reset();
        web_view_.reset();
    }

private:
    HRESULT environment_created(HRESULT result, ICoreWebView2Environment* environment);
    HRESULT controller_created(HRESULT result, ICoreWebView2Controller* controller);
    void configure();
    // Records the failure and ends the wait in create. The code is printed as eight hex digits, so
    // E_FAIL (0x80004005) gives what followed by " (HRESULT 0x80004005)".
    void fail(std::string what, HRESULT result) {
        error_ = what + " (HRESULT 0x" + [&] {
            char hex[9];
            std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(result));
            return std::string(hex);
        }() + ")";
        finished_ = true;
    }

    // Subscribes one of this host's handlers to an event of the web view
    // for the view's lifetime.
    template <typename Handler, typename Args>
    void on(HRESULT (STDMETHODCALLTYPE ICoreWebView2::*add)(Handler*, EventRegistrationToken*),
            REFIID iid, HRESULT (Host::*handler)(Args*)) {
        EventRegistrationToken token{};
        // The handler calls the member through this, so the host must stay alive for as long as
        // the view can raise the event.
        auto callback = Callback<Handler>::make(
            iid, [this, handler](ICoreWebView2*, Args* args) { return (this->*handler)(args); });
        (web_view_.get()->*add)(callback.get(), &token);
    }

    HRESULT serve(ICoreWebView2WebResourceRequestedEventArgs* args);
    HRESULT message(ICoreWebView2WebMessageReceivedEventArgs* args);
    HRESULT navigation_starting(ICoreWebView2NavigationStartingEventArgs* args);
    HRESULT new_window(ICoreWebView2NewWindowRequestedEventArgs* args);
    HRESULT process_failed(ICoreWebView2ProcessFailedEventArgs* args);

    HWND window_;
    const AppConfig& config_;
    Bridge& bridge_;
    // Kept after creation for building responses in serve and for environment().
    ComPtr<ICoreWebView2Environment> environment_;
    ComPtr<ICoreWebView2Controller> controller_;
    ComPtr<ICoreWebView2> web_view_;
    // Holds the filter pattern added in configure, derived from config_.origin.
    std::wstring origin_filter_;
    // Decides in process_failed whether another reload after a crash is allowed.
    ReloadLimit page_restarts_;
    bool finished_ = false;
    // Empty unless fail ran; create returns it as the error.
    std::string error_;
};

// Starts the chain. A synchronous failure from the loader is recorded here and returned, and
// create then returns the error without pumping messages.
HRESULT Host::start(const win32::WebView2Loader& loader, const std::wstring& user_data_folder) {
    auto done = Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::make(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [this](HRESULT result, ICoreWebView2Environment* environment) {
            return environment_created(result, environment);
        });
    const HRESULT result = loader.create_environment(user_data_folder, done.get());
    if (FAILED(result)) {
        fail("cannot create the web view's environment", result);
    }
    return result;
}

// Completion of the environment: keeps it and asks for a controller for window_. Failures are
// recorded through fail rather than returned, and S_OK goes back to the runtime on every path.
HRESULT Host::environment_created(HRESULT result, ICoreWebView2Environment* environment) {
    if (FAILED(result) || environment == nullptr) {
        fail("cannot create the web view's environment", result);
        return S_OK;
    }
    // Kept for building responses in serve and for handing out through environment().
    environment_ = ComPtr<ICoreWebView2Environment>(environment);
    auto done = Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::make(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [this](HRESULT created, ICoreWebView2Controller* controller) {
            return controller_created(created, controller);
        });
    if (const HRESULT started = environment_->CreateCoreWebView2Controller(window_, done.get());
        FAILED(started)) {
        fail("cannot create the web view", started);
    }
    return S_OK;
}

// Completion of the controller: keeps it, fetches the view it hosts and configures that view.
// Every path returns S_OK, and failures are recorded through fail.
HRESULT Host::controller_created(HRESULT result, ICoreWebView2Controller* controller) {
    if (FAILED(result) || controller == nullptr) {
        fail("cannot create the web view", result);
        return S_OK;
    }
    controller_ = ComPtr<ICoreWebView2Controller>(controller);
    if (const HRESULT got = controller_->get_CoreWebView2(web_view_.put()); FAILED(got)) {
        fail("cannot reach the web view", got);
        return S_OK;
    }
    configure();
    return S_OK;
}

namespace {

// Strips the context menu down to its copy item. Items are visited from the last index down, so
// removing item i-1 never shifts one not yet checked: with three items it checks 2, then 1, then
// 0. An item whose name cannot be read is removed too. If the items cannot be read at all, the
// menu is marked handled and nothing appears.
HRESULT only_copy(ICoreWebView2ContextMenuRequestedEventArgs* args) {
    ComPtr<ICoreWebView2ContextMenuItemCollection> items;
    if (FAILED(args->get_MenuItems(items.put()))) {
        return args->put_Handled(TRUE);
    }
    UINT32 count = 0;
    // If get_Count fails, count stays 0 and the loop removes nothing.
    items->get_Count(&count);
    for (UINT32 i = count; i > 0; --i) {
        ComPtr<ICoreWebView2ContextMenuItem> item;
        CoTaskString name;
        const bool copy = SUCCEEDED(items->GetValueAtIndex(i - 1, item.put())) &&
                          SUCCEEDED(item->get_Name(name.put())) && std::wstring_view(name.get()) == L"copy";
        if (!copy) items->RemoveValueAtIndex(i - 1);
    }
    items->get_Count(&count);
    // Handled with nothing shown: no menu at all.
    if (count == 0) args->put_Handled(TRUE);
    return S_OK;
}

}  // namespace

// Runs once the view exists. Settings come first, then the context menu, drops, the request filter
// and the event handlers, then the first size, and last the bridge script, whose completion
// navigates. Optional interfaces the installed runtime does not offer are skipped without error.
// finished_ is set only in the script's completion, so create keeps pumping messages until the
// page has been asked for.
void Host::configure() {
    ComPtr<ICoreWebView2Settings> settings;
    if (SUCCEEDED(web_view_->get_Settings(settings.put()))) {
        settings->put_IsZoomControlEnabled(FALSE);  // ctrl +/-/0 and ctrl+wheel
        settings->put_IsStatusBarEnabled(FALSE);
        settings->put_AreDevToolsEnabled(FALSE);
        // Reload, back, forward, find and print by key; copying and editing keys stay.
        if (auto settings3 = settings.query<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3)) {
            settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
        }
        if (auto settings5 = settings.query<ICoreWebView2Settings5>(IID_ICoreWebView2Settings5)) {
            settings5->put_IsPinchZoomEnabled(FALSE);
        }
    }
    // The view's own menu offers back, forward and reload, and a reload would
    // lose the page of a running conversion: only copying a selection is left.
    if (auto web_view11 = web_view_.query<ICoreWebView2_11>(IID_ICoreWebView2_11)) {
        EventRegistrationToken token{};
        auto callback = Callback<ICoreWebView2ContextMenuRequestedEventHandler>::make(
            IID_ICoreWebView2ContextMenuRequestedEventHandler,
            [](ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args) { return only_copy(args); });
        web_view11->add_ContextMenuRequested(callback.get(), &token);
    }
    // Files dropped on the window are not handed to the page (and would
    // otherwise navigate the view to them).
    if (auto controller4 = controller_.query<ICoreWebView2Controller4>(IID_ICoreWebView2Controller4)) {
        controller4->put_AllowExternalDrop(FALSE);
    }

    // The embedded page's origin only; a development build loads its page
    // from the development server instead.
    if (!kUseDevServer) {
        origin_filter_ = widen(config_.origin).value_or(L"") + L"/*";
        web_view_->AddWebResourceRequestedFilter(origin_filter_.c_str(),
                                                 COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    }
    on(&ICoreWebView2::add_WebResourceRequested, IID_ICoreWebView2WebResourceRequestedEventHandler,
       &Host::serve);
    on(&ICoreWebView2::add_WebMessageReceived, IID_ICoreWebView2WebMessageReceivedEventHandler,
       &Host::message);
    on(&ICoreWebView2::add_NavigationStarting, IID_ICoreWebView2NavigationStartingEventHandler,
       &Host::navigation_starting);
    on(&ICoreWebView2::add_NewWindowRequested, IID_ICoreWebView2NewWindowRequestedEventHandler,
       &Host::new_window);
    on(&ICoreWebView2::add_ProcessFailed, IID_ICoreWebView2ProcessFailedEventHandler,
       &Host::process_failed);

    // Gives the view its first bounds and visibility now, matching a window that may already be
    // minimized.
    resized(IsIconic(window_) != FALSE);
    // The page is opened once the bridge script is in place, so it runs
    // before the page's own scripts from the first document on.
    web_view_->AddScriptToExecuteOnDocumentCreated(
        web_message_bridge_script().data(),
        Callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>::make(
            IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
            [this](HRESULT added, LPCWSTR) {
                // A failed script leads to no navigation, so the page never runs without the
                // bridge.
                if (FAILED(added)) {
                    fail("cannot add the bridge script", added);
                    return S_OK;
                }
                // A start URL that cannot be widened becomes an empty string, which goes to
                // Navigate as it is.
                const std::wstring url = widen(config_.start_url).value_or(L"");
                if (const HRESULT opened = web_view_->Navigate(url.c_str()); FAILED(opened)) {
                    fail("cannot open the page", opened);
                    return S_OK;
                }
                // Reached only after Navigate accepted the URL; this ends create's wait with
                // error_ still empty.
                finished_ = true;
                return S_OK;
            })
            .get());
}

// Answers an intercepted request from config_.assets. Only a URI whose origin is the app's is
// looked up; any other URI, and a path with no asset, gets an empty 404 with a plain-text type. An
// asset that is found but cannot be decoded gets a 500. If the request or its URI cannot be read,
// no response is set.
HRESULT Host::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    CoTaskString uri;
    if (FAILED(args->get_Request(request.put())) || FAILED(request->get_Uri(uri.put()))) {
        return S_OK;
    }
    const std::string url = text_of(uri);
    const PageAsset* asset = nullptr;
    if (origin_of_uri(url) == config_.origin) {
        // The path after the origin, without query or fragment.
        std::string_view rest(url);
        rest.remove_prefix(std::min(rest.size(), rest.find("//") + 2));
        const auto path_start = rest.find('/');
        std::string_view path = path_start == std::string_view::npos ? "/" : rest.substr(path_start);
        path = path.substr(0, path.find_first_of("?#"));
        asset = find_page_asset(config_.assets, path);
    }
    int status = 404;
    const wchar_t* reason = L"Not Found";
    std::wstring headers = L"Content-Type: text/plain; charset=utf-8";
    std::string body;
    if (asset != nullptr) {
        auto bytes = decode_page_asset(*asset);
        if (bytes) {
            status = 200;
            reason = L"OK";
            headers = L"Content-Type: " + widen(asset->content_type).value_or(L"");
            body = std::move(*bytes);
        } else {
            status = 500;
            reason = L"Internal Server Error";
        }
    }
    ComPtr<IStream> stream;
    // The stream holds a copy of the bytes.
    *stream.put() = SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()),
                                      static_cast<UINT>(body.size()));
    ComPtr<ICoreWebView2WebResourceResponse> response;
    // When the stream or the response cannot be made, no response is set on the request.
    if (stream && SUCCEEDED(environment_->CreateWebResourceResponse(
                      stream.get(), status, reason, headers.c_str(), response.put()))) {
        args->put_Response(response.get());
    }
    return S_OK;
}

// Passes a string message from the app's page to the bridge. A message is dropped without reply
// when its source or text cannot be read, when it comes from another origin, or when it carries no
// call id.
HRESULT Host::message(ICoreWebView2WebMessageReceivedEventArgs* args) {
    CoTaskString source;
    CoTaskString text;
    if (FAILED(args->get_Source(source.put())) || FAILED(args->TryGetWebMessageAsString(text.put()))) {
        return S_OK;
    }
    const std::string source_uri = text_of(source);
    // Only the app's own page is answered; this handler hears the top frame only.
    if (!answers_web_message(source_uri, config_.origin)) {
        return S_OK;
    }
    const std::string body = text_of(text);
    const auto id = web_call_id(body);
    if (!id) {
        return S_OK;
    }
    const std::string origin = origin_of_uri(source_uri);
    // The caller's origin comes from the message's source, and the window label comes from the
    // configuration.
    const CallContext caller{.window_label = config_.window.label, .origin = origin};
    // The reply callback captures the view pointer, the id and the app origin by value rather than
    // this, and checks the view's current source again before posting.
    bridge_.handle(caller, body,
                   [web_view = web_view_, id = *id, app_origin = config_.origin](std::string reply) {
                       // The answer goes only to a page that still is the app's.
                       CoTaskString now;
                       if (!web_view || FAILED(web_view->get_Source(now.put())) ||
                           !answers_web_message(text_of(now), app_origin)) {
                           return;
                       }
                       // The posted text is built by web_answer from the call's id and the reply;
                       // a result that cannot be widened is dropped.
                       if (auto wide = widen(web_answer(id, reply))) {
                           web_view->PostWebMessageAsString(wide->c_str());
                       }
                   });
    return S_OK;
}

// Lets a navigation proceed only when allows_navigation accepts its target for the app's origin; a
// navigation whose target cannot be read is cancelled.
HRESULT Host::navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
    CoTaskString uri;
    if (FAILED(args->get_Uri(uri.put()))) {
        args->put_Cancel(TRUE);
        return S_OK;
    }
    const std::string target = text_of(uri);
    if (allows_navigation(target, config_.origin)) {
        return S_OK;
    }
    // The view never leaves the app's origin; a link the user followed opens
    // in the default browser instead.
    args->put_Cancel(TRUE);
    BOOL user = FALSE;
    // Only a user-initiated navigation that opens_in_browser accepts goes to the browser; any
    // other is just cancelled.
    if (SUCCEEDED(args->get_IsUserInitiated(&user)) && user && opens_in_browser(target)) {
        open_in_browser(window_, target);
    }
    return S_OK;
}

HRESULT Host::new_window(ICoreWebView2NewWindowRequestedEventArgs* args) {
    // No second window: handled without a new view, so the page's
    // window.open() gets null.
    args->put_Handled(TRUE);
    CoTaskString uri;
    BOOL user = FALSE;
    // The URI goes to the browser only when it can be read, the request came from the user and
    // opens_in_browser accepts it; the request counts as handled either way.
    if (SUCCEEDED(args->get_Uri(uri.put())) && SUCCEEDED(args->get_IsUserInitiated(&user)) && user &&
        opens_in_browser(text_of(uri))) {
        open_in_browser(window_, text_of(uri));
    }
    return S_OK;
}

// Acts only on an exited render process; other failure kinds, or a kind that cannot be read, are
// left alone.
HRESULT Host::process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
    if (SUCCEEDED(args->get_ProcessFailedKind(&kind)) &&
        kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED && web_view_) {
        // A crashed page would leave a blank window; start it afresh, unless
        // it keeps dying, which would only loop: then say so and close as the
        // user would (a running conversion still answers first).
        if (page_restarts_.allow(ReloadLimit::Clock::now())) {
            web_view_->Reload();
            return S_OK;
        }
        const std::wstring text = widen(page_failure_text(PageFailure::crashed)).value_or(L"");
        const std::wstring title = widen(config_.identity.product_name).value_or(L"");
        MessageBoxW(window_, text.c_str(), title.c_str(), MB_OK | MB_ICONERROR);
        // Posted after the modal message box returns, so the close goes through the window's own
        // WM_CLOSE handling from the message loop.
        PostMessageW(window_, WM_CLOSE, 0, 0);
    }
    return S_OK;
}

// Does nothing before the controller exists; configure calls it once the controller is there.
void Host::resized(bool minimized) {
    if (!controller_) {
        return;
    }
    // Hidden while minimized, with a low memory target; the system may then
    // trim the view's memory.
    controller_->put_IsVisible(minimized ? FALSE : TRUE);
    if (auto web_view19 = web_view_.query<ICoreWebView2_19>(IID_ICoreWebView2_19)) {
        web_view19->put_MemoryUsageTargetLevel(minimized ? COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_LOW
                                                         : COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_NORMAL);
    }
    // Bounds follow the client area only while the window is shown, so a minimized window leaves
    // the view at its last size.
    if (!minimized) {
        RECT bounds{};
        GetClientRect(window_, &bounds);
        controller_->put_Bounds(bounds);
    }
}

// Posts the event only while the view's current source passes answers_web_message for the app's
// origin, the same test the bridge's replies make. With no view, or on another page, the event is
// dropped.
void Host::push_event(std::string_view name, std::string_view detail_json) {
    CoTaskString now;
    if (!web_view_ || FAILED(web_view_->get_Source(now.put())) || !answers_web_message(text_of(now), config_.origin)) {
        return;
    }
    if (auto wide = widen(page_event_message(name, detail_json))) {
        web_view_->PostWebMessageAsString(wide->c_str());
    }
}

// With no view there is nothing to wait for, so then runs at once.
void Host::after_page_caught_up(std::function<void()> then) {
    if (!web_view_) {
        then();
        return;
    }
    // A script sent after the answer runs after it, so its completion means
    // the page has the answer. It completes (with an error) even when the
    // page cannot run it.
    auto done = Callback<ICoreWebView2ExecuteScriptCompletedHandler>::make(
        IID_ICoreWebView2ExecuteScriptCompletedHandler,
        [then](HRESULT, LPCWSTR) {
            then();
            return S_OK;
        });
    // If the script cannot even be queued, then runs at once instead of from the completion.
    if (FAILED(web_view_->ExecuteScript(L"0", done.get()))) {
        then();
    }
}

}  // namespace

// Builds the host, starts creation and pumps this thread's messages until the chain finishes. A
// destroyed window or a quit message ends the wait early; if no error was recorded by then, the
// host is returned anyway.
std::expected<std::unique_ptr<WebViewHost>, std::string> WebViewHost::create(
    const win32::WebView2Loader& loader, HWND window, const AppConfig& config, Bridge& bridge,
    const std::wstring& user_data_folder) {
    auto host = std::make_unique<Host>(window, config, bridge);
    if (FAILED(host->start(loader, user_data_folder))) {
        return std::unexpected(host->error());
    }
    // The environment and the view are created asynchronously, on this
    // thread's messages.
    MSG msg;
    while (!host->finished() && IsWindow(window)) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        // GetMessageW answers 0 for WM_QUIT and -1 on error; both stop this loop.
        if (got <= 0) {
            // WM_QUIT belongs to the outer loop.
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    if (!host->error().empty()) {
        return std::unexpected(host->error());
    }
    return std::unique_ptr<WebViewHost>(std::move(host));
}

}  // namespace corvessa
