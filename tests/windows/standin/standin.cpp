// A stand-in for the WebView2 runtime, for tests only: a WebView2Loader.dll
// that the program loads from beside itself as it loads the real one. It
// implements, against the SDK's own interfaces, what the program calls;
// completions and events arrive later through the calling thread's messages,
// as the runtime delivers them. Every call is written to a log the test reads
// (standin_api.hpp), and every object handed out is counted until released.
#include <windows.h>
#include <objidl.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "standin_api.hpp"
#include "standin_stubs.hpp"

namespace standin {
namespace {

using Json = nlohmann::ordered_json;

// Null gives an empty string. The size query counts the terminator, so the string holds size - 1
// characters; a failed query (0) or empty input (1) skips the second call.
std::string utf8(const wchar_t* text) {
    if (text == nullptr) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? static_cast<std::size_t>(size - 1) : 0, '\0');
    if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

// The reverse of utf8, with the same sizing: size - 1 characters, and no second call for empty or
// unconvertible text.
std::wstring wide(const std::string& text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(size > 0 ? static_cast<std::size_t>(size - 1) : 0, L'\0');
    if (size > 1) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
    return out;
}

// A task-allocated copy, as the runtime hands out strings.
LPWSTR task_copy(const std::wstring& text) {
    // Allocated with CoTaskMemAlloc, so the receiver frees it with CoTaskMemFree as with the
    // runtime's own strings. The copy includes the terminator; null comes back when allocation
    // fails.
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (out != nullptr) std::copy(text.c_str(), text.c_str() + text.size() + 1, out);
    return out;
}

// One reference to a COM object.
template <typename T>
class Ref {
public:
    Ref() = default;
    // Adds its own reference, so the caller keeps whatever reference it already had.
    explicit Ref(T* p) : p_(p) {
        if (p_ != nullptr) p_->AddRef();
    }
    Ref(const Ref& other) : Ref(other.p_) {}
    template <typename U>
    Ref(const Ref<U>& other) : Ref(static_cast<T*>(other.get())) {}
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    // Copy-and-swap: the parameter is a copy or a moved value, and the old pointer is released
    // when that parameter goes, which also makes self-assignment harmless.
    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() { reset(); }
    void reset() {
        // The member is cleared before Release runs, so anything Release triggers finds this Ref
        // already empty.
        if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Hands the caller one reference of its own.
    T* handed_out() const {
        // For COM out-parameters, which must carry a reference of their own; null passes through
        // as null.
        if (p_ != nullptr) p_->AddRef();
        return p_;
    }

private:
    T* p_ = nullptr;
};

// Owns a new object's first reference.
template <typename T>
Ref<T> adopt(T* p) {
    // A new Object starts with one reference. The Ref constructor raises it to 2 and Release
    // brings it back to 1, now owned by the returned Ref alone.
    Ref<T> out(p);
    p->Release();
    return out;
}

struct Tracked;

// The private message that carries a posted task; it lies in the WM_APP range, which is reserved
// for a program's own messages.
constexpr UINT kRunTask = WM_APP + 7;

// Everything the stand-in knows, for the whole process; used on the UI thread.
struct Runtime {
    // The test's JSON settings, such as which steps fail, the log file, version and print
    // behaviour.
    Json config = Json::object();
    bool configured = false;  // by a test's reset, or from the environment
    // Every recorded call, in order, as JSON objects the test reads back.
    Json log = Json::array();
    // Wrong uses of the objects: use after release, releasing too often, completing twice, calls
    // off the UI thread.
    Json misuse = Json::array();
    // Per type, how many objects still have references; the "live" command reports the types that
    // are not zero.
    std::map<std::string, int> live;
    // Objects whose last reference went; they stay in memory until reset deletes them.
    std::vector<Tracked*> graveyard;
    // The thread that created the environment; zero until then, which turns off the off-thread
    // check.
    DWORD ui_thread = 0;
    // Message-only window whose queue runs posted tasks; created by the first post.
    HWND queue = nullptr;
    // Callbacks from StandInWhenLoaded, posted once the main view's first navigation completes.
    std::vector<std::function<void()>> loaded_hooks;
    bool loaded = false;
    // Every controller made, first the main window's; not references, so
    // that they go when the program lets them go (the memory stays till reset).
    std::vector<void*> controllers;
    // Holds the last command's JSON answer, so the pointer StandInCommand returns stays valid
    // until the next command.
    std::string answer;
    // Print completions held back by {"hold_print": true} until "release_print".
    std::vector<std::function<void()>> held_prints;

    // The log is the one thing written from another thread (the loader's
    // version query), so it has a lock.
    std::mutex log_lock;

    // any_thread skips the off-thread check for calls that may come from any thread. With a
    // "log_file" string in the config, each entry is also appended there as one JSON line.
    void record(Json entry, bool any_thread = false) {
        std::scoped_lock lock(log_lock);
        if (!any_thread && ui_thread != 0 && GetCurrentThreadId() != ui_thread) {
            misuse.push_back({{"off_ui_thread", entry.value("call", "")}});
        }
        if (config.is_object() && config.contains("log_file") && config["log_file"].is_string()) {
            append_line(config["log_file"].get<std::string>(), entry.dump());
        }
        log.push_back(std::move(entry));
    }
    // For a program of its own, whose log the test cannot ask for.
    static void append_line(const std::string& file, const std::string& line) {
        const int size = MultiByteToWideChar(CP_UTF8, 0, file.c_str(), -1, nullptr, 0);
        std::wstring path(size > 0 ? static_cast<std::size_t>(size - 1) : 0, L'\0');
        if (size > 1) MultiByteToWideChar(CP_UTF8, 0, file.c_str(), -1, path.data(), size);
        HANDLE out = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out == INVALID_HANDLE_VALUE) return;
        const std::string text = line + "\n";
        DWORD written = 0;
        WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        CloseHandle(out);
    }
    // A copy taken under the lock, since another thread may append meanwhile.
    Json log_copy() {
        std::scoped_lock lock(log_lock);
        return log;
    }
    // A config such as {"fail": {"print": <HRESULT as an unsigned number>}} makes that named step
    // return that HRESULT; any step not listed gives S_OK.
    HRESULT failure(const char* step) const {
        if (config.contains("fail") && config["fail"].contains(step)) {
            return static_cast<HRESULT>(config["fail"][step].get<std::uint32_t>());
        }
        return S_OK;
    }
};

// One Runtime per process, built on first use.
Runtime& runtime() {
    static Runtime instance;
    return instance;
}

void record(Json entry) {
    runtime().record(std::move(entry));
}

LRESULT CALLBACK queue_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kRunTask) {
        // Takes ownership of the heap function that post attached, runs it and deletes it when it
        // returns.
        const std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lparam));
        (*task)();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// Later, on the UI thread's messages.
void post(std::function<void()> task) {
    // The window is created on the thread of the first post, so every task runs on that thread's
    // message loop.
    Runtime& rt = runtime();
    if (rt.queue == nullptr) {
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof(window_class);
        window_class.lpfnWndProc = &queue_procedure;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"StandInWebView2Queue";
        RegisterClassExW(&window_class);
        rt.queue = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                   nullptr, window_class.hInstance, nullptr);
    }
    // The heap copy belongs to the message until queue_procedure runs and deletes it.
    PostMessageW(rt.queue, kRunTask, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(task))));
}

void drain() {
    MSG msg;
    Runtime& rt = runtime();
    // Only task messages for the queue window are taken, so other messages wait; tasks posted by a
    // running task are also run before drain returns.
    while (rt.queue != nullptr && PeekMessageW(&msg, rt.queue, kRunTask, kRunTask, PM_REMOVE)) {
        DispatchMessageW(&msg);
    }
}

// A common base with a virtual destructor, so the graveyard can delete objects of any stub type
// through one pointer type.
struct Tracked {
    virtual ~Tracked() = default;
};

// The IUnknown of every stand-in object. An object whose last reference goes
// releases what it holds but stays in memory, so that a later use of it is
// recorded instead of crashing the test.
template <typename Stub>
class Object : public Stub, public Tracked {
public:
    // Counts the object as live under its type name from the moment it is made.
    explicit Object(const char* type) : type_(type) { ++runtime().live[type_]; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        // Answers IUnknown and each IID the stub lists in kInterfaces, always with the same stub
        // pointer and one added reference.
        bool known = IsEqualIID(iid, IID_IUnknown);
        for (const IID* answered : Stub::kInterfaces) known = known || IsEqualIID(iid, *answered);
        if (!known) return E_NOINTERFACE;
        *out = static_cast<Stub*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        // A count of zero means the object was already released; that is logged, yet the count
        // still rises.
        if (references_ == 0) runtime().misuse.push_back({{"used_after_release", type_}});
        return ++references_;
    }
    ULONG STDMETHODCALLTYPE Release() override {
        // A release beyond zero is logged and changes nothing.
        if (references_ == 0) {
            runtime().misuse.push_back({{"released_too_often", type_}});
            return 0;
        }
        // The last release frees what the object holds, counts it as no longer live and parks it
        // in the graveyard instead of deleting it.
        if (--references_ == 0) {
            --runtime().live[type_];
            dispose();
            runtime().graveyard.push_back(this);
        }
        return references_;
    }
    void not_implemented(const char* method) override {
        // Logged as a call, so a test sees which unimplemented method the program reached.
        record({{"call", "not_implemented"}, {"method", method}});
    }

protected:
    // Releases what the object holds.
    virtual void dispose() {}
    const char* type_;

private:
    // The creator holds the first reference, through adopt or by handing the object straight out
    // as an out-parameter.
    ULONG references_ = 1;
};

// Handlers of one event, in the order added.
template <typename Handler>
class Handlers {
public:
    HRESULT add(Handler* handler, EventRegistrationToken* token) {
        if (handler == nullptr || token == nullptr) return E_POINTER;
        // Tokens count up from 1 in each list and are never reused.
        token->value = ++next_;
        list_.emplace_back(token->value, Ref<Handler>(handler));
        return S_OK;
    }
    HRESULT remove(EventRegistrationToken token) {
        // An unknown token is ignored and still gives S_OK.
        std::erase_if(list_, [&](const auto& entry) { return entry.first == token.value; });
        return S_OK;
    }
    template <typename... Args>
    void raise(Args... args) {
        // A handler may remove itself (or others) while it runs.
        auto copy = list_;
        // The copy holds its own references, so a handler removed during this raise still runs
        // once and stays alive until the loop ends.
        for (auto& [token, handler] : copy) handler->Invoke(args...);
    }
    void clear() { list_.clear(); }
    bool empty() const { return list_.empty(); }

private:
    std::int64_t next_ = 0;
    std::vector<std::pair<std::int64_t, Ref<Handler>>> list_;
};

// --- Event arguments and small objects ---------------------------------------

class Settings final : public Object<Stub_ICoreWebView2Settings5> {
public:
    Settings() : Object("Settings") {}
// Each put logs the call and stores the value; a get answers the stored value, or TRUE for a
// setting never put.
#define STANDIN_BOOL_SETTING(Name)                                        \
    HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {           \
        record({{"call", "Settings.put_" #Name}, {"value", value != FALSE}}); \
        values_[#Name] = value;                                           \
        return S_OK;                                                      \
    }                                                                     \
    HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override {          \
        if (value == nullptr) return E_POINTER;                           \
        *value = values_.contains(#Name) ? values_[#Name] : TRUE;         \
        return S_OK;                                                      \
    }
    STANDIN_BOOL_SETTING(IsScriptEnabled)
    STANDIN_BOOL_SETTING(IsWebMessageEnabled)
    STANDIN_BOOL_SETTING(AreDefaultScriptDialogsEnabled)
    STANDIN_BOOL_SETTING(IsStatusBarEnabled)
    STANDIN_BOOL_SETTING(AreDevToolsEnabled)
    STANDIN_BOOL_SETTING(AreDefaultContextMenusEnabled)
    STANDIN_BOOL_SETTING(IsZoomControlEnabled)
    STANDIN_BOOL_SETTING(IsBuiltInErrorPageEnabled)
    STANDIN_BOOL_SETTING(AreHostObjectsAllowed)
    STANDIN_BOOL_SETTING(AreBrowserAcceleratorKeysEnabled)
    STANDIN_BOOL_SETTING(IsPasswordAutosaveEnabled)
    STANDIN_BOOL_SETTING(IsGeneralAutofillEnabled)
    STANDIN_BOOL_SETTING(IsPinchZoomEnabled)
#undef STANDIN_BOOL_SETTING

private:
    std::map<std::string, BOOL> values_;
};

class Request final : public Object<Stub_ICoreWebView2WebResourceRequest> {
public:
    explicit Request(std::wstring uri) : Object("WebResourceRequest"), uri_(std::move(uri)) {}
    // The URI given when the event was raised.
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        if (uri == nullptr) return E_POINTER;
        *uri = task_copy(uri_);
        return S_OK;
    }
    // Every request is a GET with no body.
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
        if (method == nullptr) return E_POINTER;
        *method = task_copy(L"GET");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
        if (content == nullptr) return E_POINTER;
        *content = nullptr;
        return S_OK;
    }

private:
    std::wstring uri_;
};

class Response final : public Object<Stub_ICoreWebView2WebResourceResponse> {
public:
    // content_ adds its own reference to the stream the program passes in.
    Response(IStream* content, int status, std::wstring reason, std::wstring headers)
        : Object("WebResourceResponse"), content_(content), status_(status), reason_(std::move(reason)),
          headers_(std::move(headers)) {}
    HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
        if (content == nullptr) return E_POINTER;
        *content = content_.handed_out();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override {
        if (status == nullptr) return E_POINTER;
        *status = status_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reason) override {
        if (reason == nullptr) return E_POINTER;
        *reason = task_copy(reason_);
        return S_OK;
    }

    // What the page would receive.
    Json describe() {
        std::string body;
        if (content_) {
            LARGE_INTEGER start{};
            // Rewinds first, so a stream the program already read still yields its whole body; it
            // then reads in 16 KiB chunks until a read gives nothing.
            content_->Seek(start, STREAM_SEEK_SET, nullptr);
            char buffer[16384];
            ULONG got = 0;
            while (SUCCEEDED(content_->Read(buffer, sizeof buffer, &got)) && got > 0) body.append(buffer, got);
        }
        std::string hex;
        hex.reserve(body.size() * 2);
        // Lower-case hex, two digits per byte: the body "Hi" becomes "4869".
        for (unsigned char c : body) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", c);
            hex += pair;
        }
        return {{"status", status_}, {"reason", utf8(reason_.c_str())}, {"headers", utf8(headers_.c_str())},
                {"has_content", static_cast<bool>(content_)}, {"body_hex", hex}};
    }

protected:
    // Releases the stream when the last reference to the response goes.
    void dispose() override { content_.reset(); }

private:
    Ref<IStream> content_;
    int status_;
    std::wstring reason_;
    std::wstring headers_;
};

// A response the program gives later: done once Complete is called.
class Deferral final : public Object<Stub_ICoreWebView2Deferral> {
public:
    Deferral() : Object("Deferral") {}
    // A second Complete is logged as misuse and refused with E_UNEXPECTED.
    HRESULT STDMETHODCALLTYPE Complete() override {
        if (completed_) {
            runtime().misuse.push_back({{"completed_twice", type_}});
            return E_UNEXPECTED;
        }
        completed_ = true;
        return S_OK;
    }
    bool completed() const { return completed_; }

private:
    bool completed_ = false;
};

class ResourceRequestedArgs final : public Object<Stub_ICoreWebView2WebResourceRequestedEventArgs> {
public:
    ResourceRequestedArgs(const std::wstring& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
        : Object("WebResourceRequestedEventArgs"), request_(adopt(new Request(uri))), context_(context) {}
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
        if (request == nullptr) return E_POINTER;
        *request = request_.handed_out();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override {
        if (response == nullptr) return E_POINTER;
        *response = response_.handed_out();
        return S_OK;
    }
    // Replaces any earlier response; a null pointer clears it.
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
        response_ = Ref<ICoreWebView2WebResourceResponse>(response);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override {
        if (context == nullptr) return E_POINTER;
        *context = context_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
        if (deferral == nullptr) return E_POINTER;
        // The first call makes the deferral; later calls hand out the same one.
        if (!deferral_) deferral_ = adopt(new Deferral());
        *deferral = deferral_.handed_out();
        return S_OK;
    }
    Ref<ICoreWebView2WebResourceResponse> response() const { return response_; }
    // The program took a deferral and has not completed it yet.
    bool deferred() const { return deferral_ && !static_cast<Deferral*>(deferral_.get())->completed(); }
    bool was_deferred() const { return static_cast<bool>(deferral_); }

protected:
    // Frees the request, response and deferral when the last reference to the arguments goes.
    void dispose() override {
        request_.reset();
        response_.reset();
        deferral_.reset();
    }

private:
    Ref<ICoreWebView2WebResourceRequest> request_;
    Ref<ICoreWebView2WebResourceResponse> response_;
    Ref<ICoreWebView2Deferral> deferral_;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_;
};

class MessageArgs final : public Object<Stub_ICoreWebView2WebMessageReceivedEventArgs> {
public:
    MessageArgs(std::wstring source, std::string text, bool as_json)
        : Object("WebMessageReceivedEventArgs"), source_(std::move(source)), text_(std::move(text)),
          as_json_(as_json) {}
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override {
        if (value == nullptr) return E_POINTER;
        *value = task_copy(source_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* value) override {
        if (value == nullptr) return E_POINTER;
        // A string message arrives as its JSON string literal.
        *value = task_copy(wide(as_json_ ? text_ : Json(text_).dump()));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* value) override {
        if (value == nullptr) return E_POINTER;
        // Only a message the page posted as a string is one.
        if (as_json_) {
            *value = nullptr;
            return E_INVALIDARG;
        }
        *value = task_copy(wide(text_));
        return S_OK;
    }

private:
    std::wstring source_;
    std::string text_;
    bool as_json_;
};

class NavigationStartingArgs final : public Object<Stub_ICoreWebView2NavigationStartingEventArgs> {
public:
    NavigationStartingArgs(std::wstring uri, bool user, UINT64 id)
        : Object("NavigationStartingEventArgs"), uri_(std::move(uri)), user_(user), id_(id) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        if (uri == nullptr) return E_POINTER;
        *uri = task_copy(uri_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
        if (user == nullptr) return E_POINTER;
        *user = user_ ? TRUE : FALSE;
        return S_OK;
    }
    // Navigations here are never redirects.
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* redirected) override {
        if (redirected == nullptr) return E_POINTER;
        *redirected = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
        if (cancel == nullptr) return E_POINTER;
        *cancel = cancel_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
        // Kept for the view, which reads it through cancelled() after raising the event.
        cancel_ = cancel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
        if (id == nullptr) return E_POINTER;
        *id = id_;
        return S_OK;
    }
    bool cancelled() const { return cancel_ != FALSE; }

private:
    std::wstring uri_;
    bool user_;
    UINT64 id_;
    BOOL cancel_ = FALSE;
};

class NavigationCompletedArgs final : public Object<Stub_ICoreWebView2NavigationCompletedEventArgs> {
public:
    NavigationCompletedArgs(bool success, UINT64 id) : Object("NavigationCompletedEventArgs"), success_(success), id_(id) {}
    HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) override {
        if (success == nullptr) return E_POINTER;
        *success = success_ ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* status) override {
        if (status == nullptr) return E_POINTER;
        *status = success_ ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN
                           : COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
        if (id == nullptr) return E_POINTER;
        *id = id_;
        return S_OK;
    }

private:
    bool success_;
    UINT64 id_;
};

class NewWindowArgs final : public Object<Stub_ICoreWebView2NewWindowRequestedEventArgs> {
public:
    NewWindowArgs(std::wstring uri, bool user) : Object("NewWindowRequestedEventArgs"), uri_(std::move(uri)), user_(user) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        if (uri == nullptr) return E_POINTER;
        *uri = task_copy(uri_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) override {
        new_window_ = Ref<ICoreWebView2>(window);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** window) override {
        if (window == nullptr) return E_POINTER;
        *window = new_window_.handed_out();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
        handled_ = handled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
        if (handled == nullptr) return E_POINTER;
        *handled = handled_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
        if (user == nullptr) return E_POINTER;
        *user = user_ ? TRUE : FALSE;
        return S_OK;
    }
    // What the handlers decided, returned to the test by the "new_window" command.
    Json outcome() const { return {{"handled", handled_ != FALSE}, {"new_window", static_cast<bool>(new_window_)}}; }

protected:
    void dispose() override { new_window_.reset(); }

private:
    std::wstring uri_;
    bool user_;
    BOOL handled_ = FALSE;
    Ref<ICoreWebView2> new_window_;
};

class ProcessFailedArgs final : public Object<Stub_ICoreWebView2ProcessFailedEventArgs> {
public:
    // The kind comes from the test's command.
    explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : Object("ProcessFailedEventArgs"), kind_(kind) {}
    HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
        if (kind == nullptr) return E_POINTER;
        *kind = kind_;
        return S_OK;
    }

private:
    COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

class PrintSettings final : public Object<Stub_ICoreWebView2PrintSettings2> {
public:
    PrintSettings() : Object("PrintSettings") {}
    Json values = Json::object();

#define STANDIN_PRINT_SETTING(Type, Name)                         \
    HRESULT STDMETHODCALLTYPE put_##Name(Type value) override {   \
        values[#Name] = value;                                    \
        return S_OK;                                              \
    }                                                             \
    HRESULT STDMETHODCALLTYPE get_##Name(Type* value) override {  \
        if (value == nullptr) return E_POINTER;                   \
        *value = values.contains(#Name) ? values[#Name].get<Type>() : Type{}; \
        return S_OK;                                              \
    }
    STANDIN_PRINT_SETTING(double, ScaleFactor)
    STANDIN_PRINT_SETTING(double, PageWidth)
    STANDIN_PRINT_SETTING(double, PageHeight)
    STANDIN_PRINT_SETTING(double, MarginTop)
    STANDIN_PRINT_SETTING(double, MarginBottom)
    STANDIN_PRINT_SETTING(double, MarginLeft)
    STANDIN_PRINT_SETTING(double, MarginRight)
    STANDIN_PRINT_SETTING(BOOL, ShouldPrintBackgrounds)
    STANDIN_PRINT_SETTING(BOOL, ShouldPrintSelectionOnly)
    STANDIN_PRINT_SETTING(BOOL, ShouldPrintHeaderAndFooter)
    STANDIN_PRINT_SETTING(INT32, Copies)
    STANDIN_PRINT_SETTING(INT32, PagesPerSide)
#undef STANDIN_PRINT_SETTING
    HRESULT STDMETHODCALLTYPE put_Orientation(COREWEBVIEW2_PRINT_ORIENTATION value) override {
        // Kept as a plain number in the JSON values.
        values["Orientation"] = static_cast<int>(value);
        return S_OK;
    }
    // Stored as UTF-8 text; a null title is stored as an empty string.
    HRESULT STDMETHODCALLTYPE put_HeaderTitle(LPCWSTR value) override {
        values["HeaderTitle"] = utf8(value);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_FooterUri(LPCWSTR value) override {
        values["FooterUri"] = utf8(value);
        return S_OK;
    }
};

// --- The web view, its controller and the environment -----------------------

bool matches(std::wstring_view pattern, std::wstring_view text) {
    // The runtime's filters: '*' stands for any run of characters.
    if (pattern.empty()) return text.empty();
    // '*' tries every suffix, the empty one included. "*.html" against "a.html" fails at skip 0
    // and matches at skip 1.
    if (pattern.front() == L'*') {
        for (std::size_t skip = 0; skip <= text.size(); ++skip) {
            if (matches(pattern.substr(1), text.substr(skip))) return true;
        }
        return false;
    }
    // Characters compare case-insensitively through towlower; the pattern must use up the text
    // exactly.
    return !text.empty() && towlower(pattern.front()) == towlower(text.front()) &&
           matches(pattern.substr(1), text.substr(1));
}

class Environment;

class WebView final : public Object<Stub_ICoreWebView2_19> {
public:
    WebView(Environment* environment, int index);

    bool closed() const { return closed_; }
    // Marks the view closed and drops every handler, so none runs again and the references they
    // held are released.
    void close() {
        closed_ = true;
        resource_requested_.clear();
        message_received_.clear();
        navigation_starting_.clear();
        navigation_completed_.clear();
        new_window_requested_.clear();
        process_failed_.clear();
        frame_navigation_starting_.clear();
        permission_requested_.clear();
        download_starting_.clear();
        context_menu_requested_.clear();
    }
    // Is the view still there to receive a call? Records the call either way.
    bool usable(Json call) {
        call["view"] = index_;
        if (closed_) call["after_close"] = true;
        record(std::move(call));
        return !closed_;
    }

    // Each call through usable is logged with the view's index; once closed, the call is refused
    // with ERROR_INVALID_STATE.
    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
        if (!usable({{"call", "get_Settings"}})) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        if (settings == nullptr) return E_POINTER;
        *settings = settings_.handed_out();
        return S_OK;
    }
    // Read without logging, so polling the source leaves no log entries.
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
        if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        if (uri == nullptr) return E_POINTER;
        *uri = task_copy(source_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        // Logged first; then the "navigate" failure, if configured, is returned directly.
        // Otherwise the navigation runs later from the queue, not user-initiated.
        if (!usable({{"call", "Navigate"}, {"uri", utf8(uri)}})) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        if (const HRESULT failed = runtime().failure("navigate"); FAILED(failed)) return failed;
        post_navigation(uri, false);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
        // Only the length of the HTML is logged; the view then navigates to about:blank.
        if (!usable({{"call", "NavigateToString"}, {"length", std::wstring_view(html).size()}})) {
            return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        }
        post_navigation(L"about:blank", false);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reload() override {
        if (!usable({{"call", "Reload"}})) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        // Navigates again to the current source.
        post_navigation(source_, false);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override {
        return usable({{"call", "Stop"}}) ? S_OK : HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    }
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri,
                                                            COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
        if (!usable({{"call", "AddWebResourceRequestedFilter"}, {"uri", utf8(uri)}, {"context", static_cast<int>(context)}})) {
            return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        }
        // Filters accumulate; none is ever removed.
        filters_.emplace_back(uri, context);
        return S_OK;
    }
// add_ is refused once the view is closed. remove_ is always logged and always allowed, even after
// close.
#define STANDIN_EVENT(Name, Handler, list)                                                   \
    HRESULT STDMETHODCALLTYPE add_##Name(Handler* handler, EventRegistrationToken* token) override { \
        if (!usable({{"call", "add_" #Name}})) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);       \
        return list.add(handler, token);                                                     \
    }                                                                                        \
    HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken token) override {         \
        record({{"call", "remove_" #Name}, {"view", index_}});                               \
        return list.remove(token);                                                           \
    }
    STANDIN_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler, resource_requested_)
    STANDIN_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler, message_received_)
    STANDIN_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler, navigation_starting_)
    STANDIN_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler, navigation_completed_)
    STANDIN_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler, new_window_requested_)
    STANDIN_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler, process_failed_)
    STANDIN_EVENT(FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler, frame_navigation_starting_)
    STANDIN_EVENT(PermissionRequested, ICoreWebView2PermissionRequestedEventHandler, permission_requested_)
    STANDIN_EVENT(DownloadStarting, ICoreWebView2DownloadStartingEventHandler, download_starting_)
    STANDIN_EVENT(ContextMenuRequested, ICoreWebView2ContextMenuRequestedEventHandler, context_menu_requested_)
#undef STANDIN_EVENT

    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
        if (!usable({{"call", "AddScriptToExecuteOnDocumentCreated"}, {"script", utf8(script)}})) {
            return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        }
        // Each script gets as its id its position counted from 1, as text: "1" for the first, "2"
        // for the second.
        scripts_.push_back(script);
        const std::wstring id = std::to_wstring(scripts_.size());
        // The "script" failure is read now, at call time, and reported later through the handler,
        // with no id when it fails.
        later(handler, [id, failed = runtime().failure("script")](auto* done) {
            record({{"call", "script_added"}, {"result", static_cast<std::uint32_t>(failed)}});
            done->Invoke(failed, FAILED(failed) ? nullptr : id.c_str());
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
        if (!usable({{"call", "ExecuteScript"}, {"script", utf8(script)}})) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        // Every script completes with the result "0".
        later(handler, [](auto* done) { done->Invoke(S_OK, L"0"); });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR message) override {
        if (!usable({{"call", "PostWebMessageAsString"}, {"message", utf8(message)}, {"source", utf8(source_.c_str())}})) {
            return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        }
        // A view playing the engine page answers the program's job messages itself.
        if (scripted_engine_page()) play_engine_page(utf8(message));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR message) override {
        if (!usable({{"call", "PostWebMessageAsJson"}, {"message", utf8(message)}, {"source", utf8(source_.c_str())}})) {
            return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        }
        // JSON messages are only logged; nothing answers them.
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_MemoryUsageTargetLevel(COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL level) override {
        // Logged as "LOW" or "NORMAL"; the stored level is what the getter returns.
        if (!usable({{"call", "put_MemoryUsageTargetLevel"},
                     {"level", level == COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_LOW ? "LOW" : "NORMAL"}})) {
            return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        }
        memory_level_ = level;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_MemoryUsageTargetLevel(COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL* level) override {
        if (level == nullptr) return E_POINTER;
        *level = memory_level_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PrintToPdf(LPCWSTR path, ICoreWebView2PrintSettings* settings,
                                         ICoreWebView2PrintToPdfCompletedHandler* handler) override;

    // Driven by the test (or by the stand-in itself): the page's side.
    void navigation(const std::wstring& uri, bool user, Json& outcome);
    Json request(const std::wstring& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context);
    void message(const std::wstring& source, const std::string& text, bool as_json) {
        auto args = adopt(new MessageArgs(source, text, as_json));
        // Raised at once, on the caller's thread, to the view's top-level handlers.
        message_received_.raise(static_cast<ICoreWebView2*>(this), args.get());
    }
    Json new_window(const std::wstring& uri, bool user) {
        auto args = adopt(new NewWindowArgs(uri, user));
        new_window_requested_.raise(static_cast<ICoreWebView2*>(this), args.get());
        // The handlers run first, so the outcome reflects what they set.
        return args->outcome();
    }
    // Changes the source without any event, as after a navigation the program was not told about.
    void show(std::wstring uri) { source_ = std::move(uri); }
    std::string source() const { return utf8(source_.c_str()); }
    void process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
        auto args = adopt(new ProcessFailedArgs(kind));
        process_failed_.raise(static_cast<ICoreWebView2*>(this), args.get());
    }

    // {"engine_page": {"output": text}} in the config: a view showing an
    // engine.html plays the engine page by itself, for a program run on its
    // own: it says it is ready, takes jobs and answers each with that text
    // (a listing pass with an empty document).
    bool scripted_engine_page() const {
        const Json& config = runtime().config;
        // Only with an "engine_page" object in the config and a source ending in "/engine.html".
        return config.is_object() && config.contains("engine_page") && source().ends_with("/engine.html");
    }
    void page_says(const std::string& cmd, const Json& args) {
        // Calls are numbered from 1 per view. The message is posted, capturing the source at this
        // moment, and dropped if the view has closed by the time it runs.
        const Json call{{"id", ++page_calls_}, {"cmd", cmd}, {"args", args}};
        post([self = Ref<WebView>(this), source = source_, text = call.dump()] {
            if (!self->closed()) self->message(source, text, false);
        });
    }
    void start_engine_page() {
        // Announces readiness, then asks for the first job.
        page_says("engine:state", {{"state", "ready"}});
        page_says("engine:take", Json::object());
    }
    void play_engine_page(const std::string& posted) {
        // Parsed without exceptions: text that is not JSON, or lacks value.job, is ignored.
        const Json answer = Json::parse(posted, nullptr, false);
        if (!answer.is_object() || !answer.contains("value") || !answer["value"].is_object() ||
            !answer["value"].contains("job")) {
            return;
        }
        const Json& job = answer["value"]["job"];
        // A job asking for JSON output is a listing pass and gets a fixed empty document; any
        // other job gets the configured output text.
        const bool listing = job["request"]["options"].value("to", "") == "json";
        const std::string output = listing ? R"({"pandoc-api-version":[1,23],"meta":{},"blocks":[]})"
                                           : runtime().config["engine_page"].value("output", "");
        record({{"call", "engine_page_job"}, {"view", index_}, {"request", job["request"]}});
        // The answer marks the job as done under the job's own id, with the output base64-encoded;
        // a new take follows so the program can send the next job.
        page_says("engine:done", {{"id", job["id"]}, {"success", true}, {"output", base64(output)},
                                  {"media", Json::array()}, {"stderr", ""}, {"warnings", Json::array()},
                                  {"error", nullptr}});
        page_says("engine:take", Json::object());
    }
    static std::string base64(const std::string& bytes) {
        static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        std::size_t i = 0;
        // Each full group of three bytes gives four characters: "Man" becomes "TWFu".
        for (; i + 2 < bytes.size(); i += 3) {
            const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                               (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
            for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
        }
        // A tail of one byte gets two '=' signs ("M" becomes "TQ=="), a tail of two bytes one
        // ("Ma" becomes "TWE=").
        if (i < bytes.size()) {
            unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
            if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
            out.push_back(kAlphabet[(v >> 18) & 63]);
            out.push_back(kAlphabet[(v >> 12) & 63]);
            out.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
            out.push_back('=');
        }
        return out;
    }

protected:
    void dispose() override;

private:
    // Calls handler later on the UI thread's messages, unless the view has closed meanwhile.
    template <typename Handler, typename Call>
    void later(Handler* handler, Call call) {
        // A null handler means nobody waits, so nothing is posted. Otherwise the view and the
        // handler each keep a reference until the task runs.
        if (handler == nullptr) return;
        post([self = Ref<WebView>(this), done = Ref<Handler>(handler), call] {
            if (self->closed()) {
                record({{"call", "completion_dropped_after_close"}, {"view", self->index_}});
                return;
            }
            call(done.get());
        });
    }
    void post_navigation(std::wstring uri, bool user) {
        post([self = Ref<WebView>(this), uri, user] {
            // Dropped without a log entry if the view closed before the task ran.
            if (self->closed()) return;
            Json outcome;
            self->navigation(uri, user, outcome);
        });
    }

    // Keeps the environment alive as long as the view lives.
    Ref<Environment> environment_;
    // Counts the view's messages for page_says.
    std::uint64_t page_calls_ = 0;  // the scripted engine page's calls
    // The same as the controller's position in Runtime::controllers; every log entry of the view
    // carries it.
    int index_;
    Ref<Settings> settings_;
    std::wstring source_ = L"about:blank";
    std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> filters_;
    std::vector<std::wstring> scripts_;
    COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL memory_level_ = COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_NORMAL;
    // The last navigation id handed out; ids start at 1.
    UINT64 navigations_ = 0;
    bool closed_ = false;
    Handlers<ICoreWebView2WebResourceRequestedEventHandler> resource_requested_;
    Handlers<ICoreWebView2WebMessageReceivedEventHandler> message_received_;
    Handlers<ICoreWebView2NavigationStartingEventHandler> navigation_starting_;
    Handlers<ICoreWebView2NavigationCompletedEventHandler> navigation_completed_;
    Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_window_requested_;
    Handlers<ICoreWebView2ProcessFailedEventHandler> process_failed_;
    // Held, never raised: no frames, permissions, downloads or menus here.
    Handlers<ICoreWebView2NavigationStartingEventHandler> frame_navigation_starting_;
    Handlers<ICoreWebView2PermissionRequestedEventHandler> permission_requested_;
    Handlers<ICoreWebView2DownloadStartingEventHandler> download_starting_;
    Handlers<ICoreWebView2ContextMenuRequestedEventHandler> context_menu_requested_;
};

class Controller final : public Object<Stub_ICoreWebView2Controller4> {
public:
    Controller(Environment* environment, HWND parent, int index)
        : Object("Controller"), parent_(parent), index_(index), web_view_(adopt(new WebView(environment, index))) {}

    bool usable(Json call) {
        call["view"] = index_;
        if (closed_) call["after_close"] = true;
        record(std::move(call));
        return !closed_;
    }
    WebView* web_view() const { return web_view_.get(); }
    HWND parent() const { return parent_; }
    bool closed() const { return closed_; }
    // parent_visible asks the real window; once closed, the source is left empty.
    Json describe() const {
        return {{"view", index_},
                {"parent", reinterpret_cast<std::uintptr_t>(parent_)},
                {"parent_visible", parent_ != nullptr && IsWindowVisible(parent_) != FALSE},
                {"visible", visible_ != FALSE},
                {"closed", closed_},
                {"source", closed_ ? std::string() : web_view_->source()}};
    }

    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) override {
        if (visible == nullptr) return E_POINTER;
        *visible = visible_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
        if (!usable({{"call", "Controller.put_IsVisible"}, {"value", visible != FALSE}})) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        visible_ = visible;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override {
        if (bounds == nullptr) return E_POINTER;
        *bounds = bounds_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
        if (!usable({{"call", "Controller.put_Bounds"},
                     {"bounds", {bounds.left, bounds.top, bounds.right, bounds.bottom}}})) {
            return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        }
        bounds_ = bounds;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
        return usable({{"call", "Controller.MoveFocus"}, {"reason", static_cast<int>(reason)}})
                   ? S_OK
                   : HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
        return usable({{"call", "Controller.NotifyParentWindowPositionChanged"}})
                   ? S_OK
                   : HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    }
    HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override {
        if (parent == nullptr) return E_POINTER;
        *parent = parent_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override {
        // Logged even when the controller is already closed; closing again changes nothing.
        usable({{"call", "Controller.Close"}});
        closed_ = true;
        // The view is closed but still held, so later calls on it are logged as after close.
        web_view_->close();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** web_view) override {
        if (!usable({{"call", "Controller.get_CoreWebView2"}})) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        // Refused after close, or failed by the "webview" step; otherwise each call hands out a
        // new reference to the same view.
        if (const HRESULT failed = runtime().failure("webview"); FAILED(failed)) return failed;
        if (web_view == nullptr) return E_POINTER;
        *web_view = Ref<ICoreWebView2>(web_view_.get()).handed_out();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL allow) override {
        if (!usable({{"call", "Controller.put_AllowExternalDrop"}, {"value", allow != FALSE}})) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        allow_drop_ = allow;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_AllowExternalDrop(BOOL* allow) override {
        if (allow == nullptr) return E_POINTER;
        *allow = allow_drop_;
        return S_OK;
    }

protected:
    void dispose() override {
        // A controller the program drops without Close is closed here first, which also closes its
        // view.
        if (!closed_) {
            // The runtime closes a controller whose last reference goes.
            closed_ = true;
            web_view_->close();
        }
        web_view_.reset();
    }

private:
    HWND parent_;
    int index_;
    Ref<WebView> web_view_;
    BOOL visible_ = TRUE;
    BOOL allow_drop_ = TRUE;
    RECT bounds_{};
    bool closed_ = false;
};

class Environment final : public Object<Stub_ICoreWebView2Environment6> {
public:
    Environment() : Object("Environment") {}

    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        // The "controller_call" failure comes back from the call itself; the "controller" failure
        // comes later through the handler.
        record({{"call", "CreateCoreWebView2Controller"}, {"parent", reinterpret_cast<std::uintptr_t>(parent)}});
        if (const HRESULT failed = runtime().failure("controller_call"); FAILED(failed)) return failed;
        if (handler == nullptr) return E_POINTER;
        post([self = Ref<Environment>(this), done = Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(handler), parent] {
            if (const HRESULT failed = runtime().failure("controller"); FAILED(failed)) {
                done->Invoke(failed, nullptr);
                return;
            }
            Runtime& rt = runtime();
            // The index is the count of controllers made since the last reset, so the first
            // controller, 0, belongs to the main window.
            auto controller = adopt(new Controller(self.get(), parent, static_cast<int>(rt.controllers.size())));
            // A raw pointer: the list adds no reference, and the memory stays valid through the
            // graveyard until reset.
            rt.controllers.push_back(controller.get());
            done->Invoke(S_OK, controller.get());
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                        ICoreWebView2WebResourceResponse** response) override {
        // The new object's first reference goes straight to the caller, so no extra AddRef is
        // taken.
        record({{"call", "CreateWebResourceResponse"}, {"status", status}});
        if (response == nullptr) return E_POINTER;
        *response = new Response(content, status, reason != nullptr ? reason : L"",
                                 headers != nullptr ? headers : L"");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
        if (version == nullptr) return E_POINTER;
        *version = task_copy(L"0.0.0.0 stand-in");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreatePrintSettings(ICoreWebView2PrintSettings** settings) override {
        record({{"call", "CreatePrintSettings"}});
        if (settings == nullptr) return E_POINTER;
        *settings = new PrintSettings();
        return S_OK;
    }
};

WebView::WebView(Environment* environment, int index)
    : Object("WebView"), environment_(environment), index_(index), settings_(adopt(new Settings())) {}

void WebView::dispose() {
    // Closing drops the handlers before the settings and environment are released.
    close();
    settings_.reset();
    environment_.reset();
}

Json WebView::request(const std::wstring& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
    // Intercepted only if some filter matches the URI (with '*' wildcards) and either covers all
    // contexts or names this one, and a handler is registered.
    const bool filtered = std::ranges::any_of(filters_, [&](const auto& filter) {
        return matches(filter.first, uri) &&
               (filter.second == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || filter.second == context);
    });
    if (!filtered || resource_requested_.empty()) {
        return {{"intercepted", false}};
    }
    auto args = adopt(new ResourceRequestedArgs(uri, context));
    resource_requested_.raise(static_cast<ICoreWebView2*>(this), args.get());
    // A deferred response is awaited as the runtime does, the thread's
    // messages running meanwhile.
    const auto deadline = GetTickCount64() + 30000;
    bool quit = false;
    while (!quit && args->deferred() && GetTickCount64() < deadline) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        MSG msg;
        while (args->deferred() && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            // A quit request is posted again for the outer loop to see, and waiting stops.
            if (msg.message == WM_QUIT) {
                PostQuitMessage(static_cast<int>(msg.wParam));
                quit = true;
                break;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    Json out = {{"intercepted", true}, {"responded", false}, {"deferred", args->was_deferred()}};
    // A deferral still open after the wait is reported as never completed.
    if (args->deferred()) out["never_completed"] = true;
    // The cast is only valid for responses made by CreateWebResourceResponse here.
    if (auto response = args->response()) {
        out["responded"] = true;
        // Only the stand-in's own responses can be read back.
        out.update(static_cast<Response*>(response.get())->describe());
    }
    return out;
}

void WebView::navigation(const std::wstring& uri, bool user, Json& outcome) {
    // Each navigation of this view gets the next id.
    const UINT64 id = ++navigations_;
    auto starting = adopt(new NavigationStartingArgs(uri, user, id));
    // Raised at once: handlers see the starting event before anything else happens.
    navigation_starting_.raise(static_cast<ICoreWebView2*>(this), starting.get());
    outcome["cancelled"] = starting->cancelled();
    record({{"call", "navigation"}, {"view", index_}, {"uri", utf8(uri.c_str())}, {"user", user},
            {"cancelled", starting->cancelled()}});
    // A cancelled navigation completes at once as a failure, and the source stays as it was.
    if (starting->cancelled()) {
        auto completed = adopt(new NavigationCompletedArgs(false, id));
        navigation_completed_.raise(static_cast<ICoreWebView2*>(this), completed.get());
        return;
    }
    source_ = uri;
    // The document itself comes through the resource filters like any other request.
    Json document = request(uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT);
    // Success unless the document was intercepted with a status other than 200; intercepted
    // without a response means status 0 and failure.
    const bool success = !document.value("intercepted", false) || document.value("status", 0) == 200;
    // The document's end only: enough to see what was added to a page.
    if (const std::string hex = document.value("body_hex", std::string()); !hex.empty()) {
        // 1024 hex characters, the last 512 bytes of the body.
        document["body_tail_hex"] = hex.substr(hex.size() > 1024 ? hex.size() - 1024 : 0);
    }
    document.erase("body_hex");
    record({{"call", "document"}, {"view", index_}, {"uri", utf8(uri.c_str())}, {"response", document}});
    // Completion comes later from the queue, as the runtime reports it, and not at all if the view
    // closes first.
    post([self = Ref<WebView>(this), id, success] {
        if (self->closed()) return;
        auto completed = adopt(new NavigationCompletedArgs(success, id));
        self->navigation_completed_.raise(static_cast<ICoreWebView2*>(self.get()), completed.get());
        record({{"call", "navigation_completed"}, {"view", self->index_}, {"success", success}});
        if (success && self->scripted_engine_page()) self->start_engine_page();
        Runtime& rt = runtime();
        // The first completed navigation of view 0, successful or not, releases the load hooks
        // once each; they are posted, not run inline.
        if (!rt.loaded && self->index_ == 0) {
            rt.loaded = true;
            for (auto& hook : std::exchange(rt.loaded_hooks, {})) post(hook);
        }
    });
}

void complete_print(ICoreWebView2PrintToPdfCompletedHandler* done, HRESULT failed, bool unsuccessful,
                    const std::wstring& file);

HRESULT WebView::PrintToPdf(LPCWSTR path, ICoreWebView2PrintSettings* settings,
                            ICoreWebView2PrintToPdfCompletedHandler* handler) {
    Json values = nullptr;
    if (settings != nullptr) {
        // Only the stand-in's own settings objects can be read back.
        values = static_cast<PrintSettings*>(settings)->values;
    }
    if (!usable({{"call", "PrintToPdf"}, {"path", utf8(path)}, {"settings", values}, {"source", utf8(source_.c_str())}})) {
        return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    }
    // The failure and the unsuccessful flag are fixed at call time and reported at completion.
    const HRESULT failed = runtime().failure("print");
    const bool unsuccessful = runtime().config.value("print_unsuccessful", false);
    const std::wstring file = path != nullptr ? path : L"";
    // With "hold_print", the completion waits in held_prints until the test sends "release_print".
    if (runtime().config.value("hold_print", false)) {
        // Completed only when the test lets it; by then the view may have closed.
        runtime().held_prints.push_back([self = Ref<WebView>(this), done = Ref<ICoreWebView2PrintToPdfCompletedHandler>(handler), failed, unsuccessful, file] {
            // Released completions still go through later, so a view closed meanwhile drops them.
            self->later(done.get(), [failed, unsuccessful, file](auto* held) {
                complete_print(held, failed, unsuccessful, file);
            });
        });
        record({{"call", "print_held"}, {"view", index_}});
        return S_OK;
    }
    later(handler, [failed, unsuccessful, file](auto* done) { complete_print(done, failed, unsuccessful, file); });
    return S_OK;
}

void complete_print(ICoreWebView2PrintToPdfCompletedHandler* done, HRESULT failed, bool unsuccessful,
                    const std::wstring& file) {
    if (SUCCEEDED(failed) && !unsuccessful) {
        // A small PDF where the runtime would write the page.
        HANDLE out = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out != INVALID_HANDLE_VALUE) {
            static constexpr char kPdf[] = "%PDF-1.4\n% stand-in\n%%EOF\n";
            DWORD written = 0;
            WriteFile(out, kPdf, sizeof kPdf - 1, &written, nullptr);
            CloseHandle(out);
        }
    }
    // The handler gets the configured HRESULT and TRUE only when the file was meant to be written.
    done->Invoke(failed, SUCCEEDED(failed) && !unsuccessful ? TRUE : FALSE);
}

// The first controller made since reset, even if it is closed.
Controller* main_controller() {
    Runtime& rt = runtime();
    if (rt.controllers.empty()) return nullptr;
    return static_cast<Controller*>(rt.controllers.front());
}

void reset(Json config) {
    Runtime& rt = runtime();
    // Tasks still queued run under the old state before anything is forgotten.
    drain();
    rt.controllers.clear();
    // Only released objects are deleted; objects the program still holds stay alive.
    for (Tracked* dead : std::exchange(rt.graveyard, {})) delete dead;
    rt.config = std::move(config);
    rt.configured = true;
    rt.log = Json::array();
    rt.misuse = Json::array();
    rt.live.clear();
    rt.loaded = false;
    rt.loaded_hooks.clear();
    rt.held_prints.clear();
}

// Dispatches on "cmd"; a missing name is empty and ends as an unknown command.
Json command(const Json& in) {
    Runtime& rt = runtime();
    const std::string name = in.value("cmd", "");
    if (name == "reset") {
        // A missing config resets to an empty object.
        reset(in.value("config", Json::object()));
        return {{"ok", true}};
    }
    if (name == "log") return {{"log", rt.log_copy()}};
    if (name == "drain") {
        drain();
        return {{"ok", true}};
    }
    if (name == "live") {
        int total = 0;
        Json live = Json::object();
        for (const auto& [type, count] : rt.live) {
            if (count != 0) live[type] = count;
            // The total sums every count, while only types with a nonzero count are listed.
            total += count;
        }
        return {{"total", total}, {"live", live}, {"misuse", rt.misuse}};
    }
    if (name == "views") {
        Json views = Json::array();
        for (void* made : rt.controllers) views.push_back(static_cast<Controller*>(made)->describe());
        return {{"views", views}};
    }
    if (name == "release_print") {
        // Taken out first, so a completion that holds a print again waits for the next release.
        const auto held = std::exchange(rt.held_prints, {});
        for (const auto& complete : held) complete();
        return {{"released", held.size()}};
    }
    // The main window's view unless "view" names another by index; an index out of range means
    // none.
    Controller* controller = main_controller();
    if (in.contains("view")) {
        // Another view than the main window's, by the order it was made in.
        const auto index = in["view"].get<std::size_t>();
        controller = index < rt.controllers.size() ? static_cast<Controller*>(rt.controllers[index]) : nullptr;
    }
    if (name == "window") {
        // Answered even for a closed view; 0 when there is no controller.
        return {{"hwnd", controller != nullptr ? reinterpret_cast<std::uintptr_t>(controller->parent()) : 0}};
    }
    // Every remaining command needs a view that is open.
    if (controller == nullptr || controller->web_view() == nullptr || controller->web_view()->closed()) {
        return {{"error", "no open web view"}};
    }
    WebView* view = controller->web_view();
    const std::wstring uri = wide(in.value("uri", ""));
    if (name == "request") {
        // The context defaults to SCRIPT when the command does not give one.
        return view->request(uri, static_cast<COREWEBVIEW2_WEB_RESOURCE_CONTEXT>(
                                      in.value("context", static_cast<int>(COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT))));
    }
    if (name == "message") {
        // Only "top", the default, delivers to the view.
        if (in.value("frame", "top") != "top") {
            // A frame's messages go to that frame's own handlers, never the view's.
            record({{"call", "frame_message_not_delivered"}, {"source", in.value("source", "")}});
            return {{"delivered", false}};
        }
        view->message(wide(in.value("source", "")), in.value("text", ""), in.value("as_json", false));
        return {{"delivered", true}};
    }
    if (name == "navigate") {
        Json outcome;
        // Runs at once, unlike Navigate, so the outcome shows whether handlers cancelled it.
        view->navigation(uri, in.value("user", false), outcome);
        return outcome;
    }
    if (name == "source") {
        // The view shows another document, as after a navigation nobody asked about.
        view->show(uri);
        return {{"ok", true}};
    }
    if (name == "new_window") return view->new_window(uri, in.value("user", false));
    if (name == "process_failed") {
        // Without a kind, the render process is reported as exited.
        view->process_failed(static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(
            in.value("kind", static_cast<int>(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED))));
        return {{"ok", true}};
    }
    return {{"error", "unknown command " + name}};
}

Json config_from_environment() {
    wchar_t value[4096];
    // A variable that is missing or too long for the buffer gives an empty config; text that does
    // not parse gives a discarded value instead of an exception.
    const DWORD length = GetEnvironmentVariableW(L"CORVESSA_STANDIN", value, static_cast<DWORD>(std::size(value)));
    if (length == 0 || length >= std::size(value)) return Json::object();
    return Json::parse(utf8(value), nullptr, false);
}

}  // namespace
}  // namespace standin

using standin::Json;

extern "C" {

__declspec(dllexport) HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR folder, LPWSTR* version) {
    auto& rt = standin::runtime();
    // Configuration happens on the first exported call, unless a test's reset came first.
    if (!rt.configured) {
        // A program of its own: configured by its environment.
        rt.config = standin::config_from_environment();
        rt.configured = true;
    }
    // A plain function of the loader, for any thread (the printer asks from a conversion's).
    rt.record({{"call", "GetAvailableCoreWebView2BrowserVersionString"}, {"folder", standin::utf8(folder)}}, true);
    if (version == nullptr) return E_POINTER;
    // The configured "version" or a default; an empty configured version makes the out-parameter
    // null with S_OK.
    const std::string configured = rt.config.value("version", "130.0.2849.80");
    *version = configured.empty() ? nullptr : standin::task_copy(standin::wide(configured));
    return S_OK;
}

// As the real loader's: dotted numbers compared part by part.
__declspec(dllexport) HRESULT STDAPICALLTYPE CompareBrowserVersions(PCWSTR a, PCWSTR b, int* result) {
    // All three pointers are required.
    if (a == nullptr || b == nullptr || result == nullptr) return E_INVALIDARG;
    // Leading digits only: a part not followed by '.' ends the list, and text not starting with a
    // digit gives no parts.
    auto parts = [](PCWSTR text) {
        std::vector<unsigned long> out;
        for (const wchar_t* at = text; iswdigit(*at);) {
            wchar_t* end = nullptr;
            out.push_back(std::wcstoul(at, &end, 10));
            if (*end != L'.') break;
            at = end + 1;
        }
        return out;
    };
    const auto left = parts(a);
    const auto right = parts(b);
    *result = 0;
    // Missing parts count as 0, so "1.2" equals "1.2.0"; "1.10" is above "1.9" because 10 > 9.
    for (std::size_t i = 0; i < std::max(left.size(), right.size()) && *result == 0; ++i) {
        const unsigned long l = i < left.size() ? left[i] : 0;
        const unsigned long r = i < right.size() ? right[i] : 0;
        *result = l < r ? -1 : (l > r ? 1 : 0);
    }
    return S_OK;
}

#ifndef STANDIN_WITHOUT_CREATE
__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    auto& rt = standin::runtime();
    if (!rt.configured) {
        // A program of its own: configured by its environment.
        rt.config = standin::config_from_environment();
        rt.configured = true;
    }
    // The thread creating the environment becomes the UI thread for the off-thread checks.
    rt.ui_thread = GetCurrentThreadId();
    standin::record({{"call", "CreateCoreWebView2EnvironmentWithOptions"},
                     {"browser_folder", browser_folder == nullptr ? Json(nullptr) : Json(standin::utf8(browser_folder))},
                     {"user_data_folder", user_data_folder == nullptr ? Json(nullptr) : Json(standin::utf8(user_data_folder))},
                     {"options", options != nullptr}});
    // The "create" failure comes back from the call itself; the "environment" failure comes later
    // through the handler.
    if (const HRESULT failed = rt.failure("create"); FAILED(failed)) return failed;
    if (handler == nullptr) return E_POINTER;
    standin::post([done = standin::Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(handler)] {
        if (const HRESULT failed = standin::runtime().failure("environment"); FAILED(failed)) {
            done->Invoke(failed, nullptr);
            return;
        }
        // The task owns the first reference; the handler adds its own if it keeps the environment.
        auto environment = standin::adopt(new standin::Environment());
        done->Invoke(S_OK, environment.get());
    });
    return S_OK;
}
#endif

__declspec(dllexport) const char* StandInCommand(const char* json) {
    auto& rt = standin::runtime();
    // Parsed without exceptions; null, invalid text or anything but an object gives an error
    // answer.
    const Json in = Json::parse(json != nullptr ? json : "", nullptr, false);
    rt.answer = (in.is_object() ? standin::command(in) : Json{{"error", "not a JSON object"}}).dump();
    // Valid until the next command replaces the answer.
    return rt.answer.c_str();
}

__declspec(dllexport) void StandInWhenLoaded(void (*fn)(void*), void* context) {
    // Each hook runs once, posted after view 0's first completed navigation; one added after that
    // waits until reset clears the list.
    standin::runtime().loaded_hooks.push_back([fn, context] { fn(context); });
}

}  // extern "C"
