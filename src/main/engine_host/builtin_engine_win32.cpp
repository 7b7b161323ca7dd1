#include "main/engine_host/builtin_engine_win32.hpp"

#include "WebView2.h"

#include <shlwapi.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "conversion/convert.hpp"
#include "main/bridge/bridge.hpp"
#include "main/bridge/bridge_scripts.hpp"
#include "main/bridge/web_message.hpp"
#include "main/engine_host/builtin_engine_protocol.hpp"
#include "main/engine_host/engine_jobs.hpp"
#include "main/engine_host/engine_page_files.hpp"
#include "main/testing/test_hooks.hpp"
#include "main/toolkit/com_win32.hpp"
#include "main/toolkit/hidden_web_view_win32.hpp"
#include "platform/system_win32.hpp"
#include "platform/text_win32.hpp"

namespace corvessa {

namespace {

using namespace engine_protocol;
using win32::Callback;
using win32::ComPtr;
using win32::CoTaskString;
using win32::narrow;
using win32::widen;

constexpr wchar_t kEngineWindowClass[] = L"CorvessaEngineView";
constexpr UINT_PTR kIdleTimer = 1;
constexpr std::string_view kNotReady = "内置转换引擎尚未就绪";
constexpr std::string_view kCannotStart = kEngineCannotStart;
constexpr std::string_view kPageNotLoaded = "内置转换引擎的页面无法载入";
constexpr std::string_view kEngineExited = "内置转换引擎意外退出";

std::string origin_text() { return narrow(std::wstring(kEngineOrigin)); }

std::string hresult_text(HRESULT result) {
    return win32::system_error_text(static_cast<DWORD>(result));
}

UINT engine_idle_seconds() {
    return test_hooks::engine_idle_seconds().value_or(idle_seconds(nullptr));
}

// The engine's view and its files; the jobs are engine_jobs'. The view is
// touched on its own thread only.
class EngineCore final : public engine_jobs::EngineView, public std::enable_shared_from_this<EngineCore> {
public:
    EngineCore(std::filesystem::path folder, win32::PostToMain post) : folder_(std::move(folder)), post_(std::move(post)) {}
    ~EngineCore() override { jobs.tear_down(); }

    engine_jobs::EngineJobs jobs{*this};

    // View thread side.
    void attach(ICoreWebView2Environment* environment) {
        environment_ = ComPtr<ICoreWebView2Environment>(environment);
    }
    bool attached() const { return static_cast<bool>(environment_); }
    void post(std::move_only_function<void()> task) override {
        post_([core = shared_from_this(), task = std::move(task)]() mutable { task(); });
    }
    void open() override;
    void close() override;
    bool is_open() const override { return view_.window() != nullptr; }
    bool arm_timer() override;
    void disarm_timer() override;

private:
    class Call;
    // The view's callbacks end here; the jobs answer error.
    void fail(const std::string& error);
    void controller_created(HRESULT result, ICoreWebView2Controller* controller);
    void configure();
    void reply(std::uint64_t call, const std::string& reply_json);
    HRESULT serve(ICoreWebView2WebResourceRequestedEventArgs* args);
    struct Reading;
    void answer_reading(Reading& reading);
    void respond(ICoreWebView2WebResourceRequestedEventArgs* args, int status, const wchar_t* reason,
                 const std::wstring& headers, IStream* body);
    HRESULT message(ICoreWebView2WebMessageReceivedEventArgs* args);
    HRESULT navigation_starting(ICoreWebView2NavigationStartingEventArgs* args);
    HRESULT navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args);
    HRESULT process_failed(ICoreWebView2ProcessFailedEventArgs* args);
    static void CALLBACK idle_elapsed(HWND window, UINT, UINT_PTR timer, DWORD);

    // A function that reaches this core while the view it was made for is
    // the current one, and does nothing after.
    template <typename Function>
    auto guarded(Function function) {
        return [weak = weak_from_this(), generation = generation_, function](auto... args) -> HRESULT {
            const auto self = weak.lock();
            if (!self || self->generation_ != generation || self->view_.window() == nullptr) return S_OK;
            return std::invoke(function, *self, args...);
        };
    }
    template <typename Handler, typename... Args>
    ComPtr<Handler> handler(REFIID iid,
                            std::type_identity_t<std::function<HRESULT(EngineCore&, Args...)>> function) {
        return Callback<Handler>::make(iid, guarded(std::move(function)));
    }

    const std::filesystem::path folder_;
    const win32::PostToMain post_;
    ComPtr<ICoreWebView2Environment> environment_;
    win32::HiddenWebView view_;
    unsigned generation_ = 0;                // which view the callbacks belong to
    std::optional<UINT64> page_navigation_;  // the engine page's own navigation
};

// One message of the page's, answered by a message back with its call id.
class EngineCore::Call final : public engine_jobs::PageCall {
public:
    Call(EngineCore& core, std::uint64_t id) : core_(core), id_(id) {}
    void reply(const std::string& reply_json) override { core_.reply(id_, reply_json); }
    void settle(const std::string& reply_json) override { core_.reply(id_, reply_json); }

private:
    EngineCore& core_;
    std::uint64_t id_;
};

void EngineCore::open() {
    if (!environment_) {
        fail(std::string(kNotReady));
        return;
    }
    // Never shown: the page only computes.
    if (auto opened = view_.open_window(kEngineWindowClass, 640, 480); !opened) {
        fail(std::string(kCannotStart) + opened.error());
        return;
    }
    SetWindowLongPtrW(view_.window(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    ++generation_;
    auto done = handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                        ICoreWebView2Controller*>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [](EngineCore& self, HRESULT result, ICoreWebView2Controller* controller) {
            self.controller_created(result, controller);
            return S_OK;
        });
    if (auto started = view_.create(*environment_.get(), done.get()); !started) {
        fail(std::string(kCannotStart) + started.error());
    }
}

void EngineCore::controller_created(HRESULT result, ICoreWebView2Controller* controller) {
    if (auto taken = view_.take(result, controller); !taken) {
        fail(std::string(kCannotStart) + taken.error());
        return;
    }
    configure();
}

void EngineCore::configure() {
    ICoreWebView2* const web_view = view_.view().get();
    // Every request passes here: the engine's origin is served from the page
    // folder, any other web address is refused, so the page reaches no network.
    view_.listen({.serve = guarded(&EngineCore::serve),
                  .navigation_starting = guarded(&EngineCore::navigation_starting),
                  .navigation_completed = guarded(&EngineCore::navigation_completed),
                  .process_failed = guarded(&EngineCore::process_failed)});
    EventRegistrationToken token{};
    web_view->add_WebMessageReceived(
        handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                ICoreWebView2WebMessageReceivedEventArgs*>(
            IID_ICoreWebView2WebMessageReceivedEventHandler,
            [](EngineCore& self, ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                return self.message(args);
            })
            .get(),
        &token);

    // The page opens once the bridge script is in place.
    web_view->AddScriptToExecuteOnDocumentCreated(
        web_message_bridge_script().data(),
        handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>(
            IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
            [](EngineCore& self, HRESULT added, LPCWSTR) {
                if (FAILED(added)) {
                    self.fail(std::string(kCannotStart) + hresult_text(added));
                    return S_OK;
                }
                const std::wstring start = std::wstring(kEngineOrigin) + L"/engine.html";
                if (const HRESULT opened = self.view_.view()->Navigate(start.c_str()); FAILED(opened)) {
                    self.fail(std::string(kCannotStart) + hresult_text(opened));
                }
                return S_OK;
            })
            .get());
}

void EngineCore::close() {
    ++generation_;
    page_navigation_.reset();
    view_.close();  // the view and its page go with it
}

void EngineCore::fail(const std::string& error) {
    ++generation_;
    jobs.view_failed(error);
}

void EngineCore::reply(std::uint64_t call, const std::string& reply_json) {
    // Only a view that still shows the engine page gets it.
    CoTaskString now;
    if (!view_.view() || FAILED(view_.view()->get_Source(now.put())) ||
        !answers_web_message(narrow(now.get()), origin_text())) {
        return;
    }
    if (auto wide = widen(web_answer(call, reply_json))) {
        view_.view()->PostWebMessageAsString(wide->c_str());
    }
}

bool EngineCore::arm_timer() {
    return SetTimer(view_.window(), kIdleTimer, engine_idle_seconds() * 1000, &EngineCore::idle_elapsed) != 0;
}

void EngineCore::disarm_timer() {
    if (view_.window() != nullptr) KillTimer(view_.window(), kIdleTimer);
}

void CALLBACK EngineCore::idle_elapsed(HWND window, UINT, UINT_PTR, DWORD) {
    auto* self = reinterpret_cast<EngineCore*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr || self->view_.window() != window) return;
    self->jobs.idle_elapsed();
}

// The response body: a stream holding a copy of the bytes.
ComPtr<IStream> body_stream(const std::string& bytes) {
    ComPtr<IStream> stream;
    *stream.put() = SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<UINT>(bytes.size()));
    return stream;
}

constexpr const wchar_t* kPlainText = L"Content-Type: text/plain; charset=utf-8";

void EngineCore::respond(ICoreWebView2WebResourceRequestedEventArgs* args, int status, const wchar_t* reason,
                         const std::wstring& headers, IStream* body) {
    ComPtr<ICoreWebView2WebResourceResponse> response;
    if (body != nullptr &&
        SUCCEEDED(environment_->CreateWebResourceResponse(body, status, reason, headers.c_str(), response.put()))) {
        args->put_Response(response.get());
    }
}

// A file of the page being read, and the request that waits for it.
struct EngineCore::Reading {
    std::weak_ptr<EngineCore> core;
    unsigned generation = 0;
    std::filesystem::path folder;
    std::string relative;
    ComPtr<ICoreWebView2WebResourceRequestedEventArgs> args;
    ComPtr<ICoreWebView2Deferral> deferral;
    // Made by the reading: the body (empty when there is no such file) and its type.
    ComPtr<IStream> body;
    std::wstring type;

    void read() {
        auto file = read_engine_page_file(folder, relative);
        if (!file) return;
        body = body_stream(file->bytes);
        type = widen(file->content_type).value_or(L"application/octet-stream");
    }
};

void EngineCore::answer_reading(Reading& reading) {
    // A view ended meanwhile gets nothing.
    if (reading.generation == generation_ && view_.window() != nullptr) {
        if (reading.body) {
            respond(reading.args.get(), 200, L"OK", L"Content-Type: " + reading.type, reading.body.get());
        } else {
            respond(reading.args.get(), 404, L"Not Found", kPlainText, body_stream({}).get());
        }
    }
    if (reading.deferral) reading.deferral->Complete();
}

HRESULT EngineCore::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    CoTaskString uri;
    if (FAILED(args->get_Request(request.put())) || FAILED(request->get_Uri(uri.put()))) return S_OK;
    const std::string url = narrow(uri.get());
    const std::string origin = origin_of_uri(url);
    if (origin.empty() && !url.starts_with("http:") && !url.starts_with("https:")) {
        return S_OK;  // data: and blob: addresses the page makes itself
    }
    if (origin != origin_text()) {
        respond(args, 403, L"Forbidden", kPlainText, body_stream({}).get());
        return S_OK;
    }
    std::string_view rest(url);
    rest.remove_prefix(std::min(rest.size(), rest.find("//") + 2));
    const auto path_start = rest.find('/');
    std::string_view path = path_start == std::string_view::npos ? "/" : rest.substr(path_start);
    path = path.substr(0, path.find_first_of("?#"));
    // Escapes are not undone, so a name with one is no file of the page.
    if (!path.starts_with('/') || path.find('%') != std::string_view::npos) {
        respond(args, 404, L"Not Found", kPlainText, body_stream({}).get());
        return S_OK;
    }
    auto reading = std::make_unique<Reading>();
    reading->core = weak_from_this();
    reading->generation = generation_;
    reading->folder = folder_;
    reading->relative = std::string(path.substr(1));
    reading->args = ComPtr<ICoreWebView2WebResourceRequestedEventArgs>(args);
    if (FAILED(args->GetDeferral(reading->deferral.put())) || !reading->deferral) {
        reading->deferral.reset();
        reading->read();
        answer_reading(*reading);
        return S_OK;
    }
    // The module is tens of MB stored compressed: it is read and decoded on
    // a pool thread and the request answered back on this one, so that the
    // window stays responsive while the engine starts.
    const auto work = [](PTP_CALLBACK_INSTANCE, void* context) {
        std::unique_ptr<Reading> reading(static_cast<Reading*>(context));
        reading->read();
        const auto core = reading->core.lock();
        if (!core) return;
        // Back on the view's thread, unless the engine was shut down meanwhile.
        core->jobs.post_unless_closed([core, reading = std::move(reading)] { core->answer_reading(*reading); });
    };
    if (!TrySubmitThreadpoolCallback(work, reading.get(), nullptr)) {
        // No pool thread to be had: read here.
        reading->read();
        answer_reading(*reading);
        return S_OK;
    }
    reading.release();  // the pool's now
    return S_OK;
}

HRESULT EngineCore::message(ICoreWebView2WebMessageReceivedEventArgs* args) {
    CoTaskString source;
    CoTaskString text;
    if (FAILED(args->get_Source(source.put())) || FAILED(args->TryGetWebMessageAsString(text.put()))) {
        return S_OK;
    }
    // Only the engine page, and it only gets the engine's commands.
    if (!answers_web_message(narrow(source.get()), origin_text())) return S_OK;
    const std::string body = narrow(text.get());
    const auto call = web_call_id(body);
    if (!call) return S_OK;
    jobs.message(body, std::make_unique<Call>(*this, *call));
    return S_OK;
}

HRESULT EngineCore::navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
    // The engine page never leaves its origin.
    CoTaskString uri;
    UINT64 id = 0;
    if (FAILED(args->get_Uri(uri.put())) || origin_of_uri(narrow(uri.get())) != origin_text() ||
        FAILED(args->get_NavigationId(&id))) {
        args->put_Cancel(TRUE);
        return S_OK;
    }
    page_navigation_ = id;
    return S_OK;
}

HRESULT EngineCore::navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) {
    UINT64 id = 0;
    if (FAILED(args->get_NavigationId(&id)) || page_navigation_ != id) return S_OK;  // one that was refused
    BOOL success = FALSE;
    if (SUCCEEDED(args->get_IsSuccess(&success)) && success) return S_OK;
    COREWEBVIEW2_WEB_ERROR_STATUS status{};
    args->get_WebErrorStatus(&status);
    fail(std::string(kPageNotLoaded) + " (web error " + std::to_string(static_cast<int>(status)) + ")");
    return S_OK;
}

HRESULT EngineCore::process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
    if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
    if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED &&
        kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE &&
        kind != COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
        return S_OK;  // a helper process the page does not depend on
    }
    // The running job fails; waiting ones start afresh in a new view.
    ++generation_;
    jobs.page_died(std::string(kEngineExited));
    return S_OK;
}

class Win32BuiltinEngine final : public WindowBuiltinEngine {
public:
    Win32BuiltinEngine(std::filesystem::path folder, win32::PostToMain post)
        : core_(std::make_shared<EngineCore>(std::move(folder), std::move(post))) {}
    ~Win32BuiltinEngine() override { core_->jobs.shut_down(); }

    void attach(ICoreWebView2Environment* environment) override { core_->attach(environment); }
    void shut_down() override { core_->jobs.shut_down(); }

    std::expected<EngineOutcome, std::string> run(const EngineJob& job, std::stop_token stop,
                                                  const EnginePhaseReport& report) override {
        return core_->jobs.run(job, stop, report);
    }

    void prepare() override {
        core_->post([core = core_.get()] {
            // Without the window's runtime the job itself will say so.
            if (core->attached()) core->jobs.prepare();
        });
    }

private:
    std::shared_ptr<EngineCore> core_;
};

}  // namespace

std::filesystem::path win32_engine_page_folder() {
    if (auto given = win32::environment_variable(L"CORVESSA_ENGINE_PAGE")) return std::filesystem::path(*given);
    return engine_page_folder();
}

std::unique_ptr<WindowBuiltinEngine> make_win32_builtin_engine(const std::filesystem::path& page_folder,
                                                               win32::PostToMain post) {
    std::error_code error;
    if (page_folder.empty() || !std::filesystem::is_regular_file(page_folder / L"engine.html", error)) {
        return nullptr;
    }
    return std::make_unique<Win32BuiltinEngine>(page_folder, std::move(post));
}

}  // namespace corvessa
