// The program's start-up, window and web-view code run against a stand-in
// WebView2 runtime (tests/windows/standin/): the stand-in is the
// WebView2Loader.dll beside this suite, loaded by the program as it loads the
// real one. The suite drives the page's side through the stand-in and reads
// back every call the program made.
#include <gtest/gtest.h>
#include <windows.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_test_support.hpp"
#include "conversion/process/process_win32.hpp"
#include "main/assets/assets.hpp"
#include "main/engine_host/builtin_engine_protocol.hpp"
#include "main/engine_host/builtin_engine_win32.hpp"
#include "main/facilities/close_question.hpp"
#include "WebView2.h"
#include "conversion/pandoc/pandoc_runner.hpp"
#include "conversion/routes/pdf_printer.hpp"
#include "conversion/routes/pdf_two_step.hpp"
#include "main/facilities/fs_facility.hpp"
#include "main/printer/pdf_printer.hpp"
#include "main/printer/pdf_printer_win32.hpp"
#include "main/toolkit/com_win32.hpp"
#include "main/toolkit/main_thread_win32.hpp"
#include "main/window/reload_limit.hpp"
#include "main/window/shell.hpp"
#include "platform/base64.hpp"
#include "platform/text_win32.hpp"
#include "standin_api.hpp"

namespace corvessa::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kOrigin = "https://corvessa.localhost";

std::wstring own_folder() {
    wchar_t path[MAX_PATH * 2];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 2);
    std::wstring out(path, length);
    return out.substr(0, out.find_last_of(L"\\/") + 1);
}

// The stand-in as the program loads it: the same module, found by full path.
class StandIn {
public:
    static StandIn& get() {
        static StandIn instance;
        return instance;
    }
    Json call(const Json& in) const {
        return Json::parse(command_(in.dump().c_str()));
    }
    void when_loaded(void (*fn)(void*), void* context) const { when_loaded_(fn, context); }
    Json log() const { return call({{"cmd", "log"}})["log"]; }

private:
    StandIn() {
        module_ = LoadLibraryW((own_folder() + L"WebView2Loader.dll").c_str());
        if (module_ == nullptr) throw std::runtime_error("the stand-in WebView2Loader.dll is not beside the suite");
        command_ = reinterpret_cast<StandInCommandFn>(reinterpret_cast<void*>(GetProcAddress(module_, "StandInCommand")));
        when_loaded_ = reinterpret_cast<StandInWhenLoadedFn>(
            reinterpret_cast<void*>(GetProcAddress(module_, "StandInWhenLoaded")));
        if (command_ == nullptr || when_loaded_ == nullptr) throw std::runtime_error("not the stand-in loader");
    }
    HMODULE module_ = nullptr;
    StandInCommandFn command_ = nullptr;
    StandInWhenLoadedFn when_loaded_ = nullptr;
};

// Runs the window's messages until done() holds or a generous bound passes;
// the bound only keeps a broken case from hanging the suite.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds bound = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                PostQuitMessage(static_cast<int>(msg.wParam));
                return done();
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    return true;
}

// Runs whatever the window has queued now, and what that queues in turn.
void settle() {
    for (int round = 0; round < 20; ++round) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                PostQuitMessage(static_cast<int>(msg.wParam));
                return;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        Sleep(10);
    }
}

std::vector<Json> calls(const Json& log, std::string_view name) {
    std::vector<Json> out;
    for (const Json& entry : log) {
        if (entry.value("call", "") == name) out.push_back(entry);
    }
    return out;
}

// The position of the first record of name at or after from; -1 when none.
long position(const Json& log, std::string_view name, long from = 0) {
    for (long i = from; i < static_cast<long>(log.size()); ++i) {
        if (log[static_cast<std::size_t>(i)].value("call", "") == name) return i;
    }
    return -1;
}

// The page in one of the program's views (0 is the main page's), used on
// the program's UI thread: the answers the program posted to it.
class PageInView {
public:
    explicit PageInView(int view) : view_(view) {}

    const StandIn& standin = StandIn::get();

    // Every answer the program posted to this page so far, parsed.
    std::vector<Json> answers() const {
        std::vector<Json> out;
        for (const Json& posted : calls(standin.log(), "PostWebMessageAsString")) {
            if (posted.value("view", 0) != view_) continue;
            out.push_back(Json::parse(posted["message"].get<std::string>()));
        }
        return out;
    }
    std::vector<Json> answers_to(std::uint64_t id) const {
        std::vector<Json> out;
        for (Json& answer : answers()) {
            if (answer.value("id", std::uint64_t{0}) == id) out.push_back(std::move(answer));
        }
        return out;
    }
    // Waits for the answer to id; empty when none came.
    Json answer(std::uint64_t id) const {
        pump_until([&] { return !answers_to(id).empty(); });
        auto found = answers_to(id);
        return found.empty() ? Json() : found.front();
    }

protected:
    int view_;
};

// The main page's side of a running program.
class Page : public PageInView {
public:
    Page() : PageInView(0) {}

    HWND window() const {
        return reinterpret_cast<HWND>(standin.call({{"cmd", "window"}})["hwnd"].get<std::uintptr_t>());
    }
    Json request(const std::string& uri) const { return standin.call({{"cmd", "request"}, {"uri", uri}}); }
    Json navigate(const std::string& uri, bool user) const {
        return standin.call({{"cmd", "navigate"}, {"uri", uri}, {"user", user}});
    }
    Json new_window(const std::string& uri, bool user) const {
        return standin.call({{"cmd", "new_window"}, {"uri", uri}, {"user", user}});
    }
    void send(const std::string& text, const std::string& source = std::string(kOrigin) + "/index.html",
              const std::string& frame = "top", bool as_json = false) const {
        standin.call({{"cmd", "message"}, {"source", source}, {"text", text}, {"frame", frame}, {"as_json", as_json}});
    }
};

struct Outcome {
    int exit_code = -1;
    std::string error_output;
    Json log;
    Json live;
    bool scenario_ran = false;
};

// Starts the program in this process as its entry does, with the stand-in
// configured by config; scenario runs on the UI thread once the page has
// loaded, and the window is then closed as a user closes it.
Outcome run_program(const std::function<void(Page&)>& scenario, const Json& config = Json::object()) {
    const StandIn& standin = StandIn::get();
    standin.call({{"cmd", "reset"}, {"config", config}});
    struct Context {
        const std::function<void(Page&)>* scenario;
        bool ran = false;
    } context{&scenario};
    standin.when_loaded(
        [](void* raw) {
            auto* context = static_cast<Context*>(raw);
            context->ran = true;
            Page page;
            (*context->scenario)(page);
            if (HWND window = page.window(); window != nullptr && IsWindow(window)) {
                PostMessageW(window, WM_CLOSE, 0, 0);
            }
        },
        &context);

    // A run that never gets to its end is stopped, so the suite reports it.
    const DWORD ui_thread = GetCurrentThreadId();
    std::atomic<bool> finished = false;
    std::jthread watchdog([&](std::stop_token stop) {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        if (!finished) PostThreadMessageW(ui_thread, WM_QUIT, 99, 0);
    });

    Outcome out;
    std::ostringstream error_output;
    auto* const saved = std::cerr.rdbuf(error_output.rdbuf());
    {
        auto backend = make_platform_backend();
        out.exit_code = run_application(*backend);
    }
    std::cerr.rdbuf(saved);
    finished = true;
    watchdog.request_stop();
    // Completions the stand-in still had queued run (or are dropped) now.
    standin.call({{"cmd", "drain"}});
    out.error_output = error_output.str();
    out.log = standin.log();
    out.live = standin.call({{"cmd", "live"}});
    out.scenario_ran = context.ran;
    // Every object the stand-in handed out has been released, none too often,
    // and the program called nothing the stand-in leaves unimplemented.
    EXPECT_EQ(out.live["total"], 0) << out.live.dump();
    EXPECT_TRUE(out.live["misuse"].empty()) << out.live.dump();
    EXPECT_TRUE(calls(out.log, "not_implemented").empty()) << Json(calls(out.log, "not_implemented")).dump();
    return out;
}

std::string local_app_data() {
    return win32::narrow(win32::environment_variable(L"LOCALAPPDATA").value_or(L""));
}

TEST(StandInWebView, StartsInOrderAndOpensTheStartPageOnlyOnceTheBridgeIsIn) {
    const Outcome run = run_program([](Page&) {});
    ASSERT_TRUE(run.scenario_ran) << run.error_output << run.log.dump(1);
    EXPECT_EQ(run.exit_code, 0) << run.error_output;
    const Json& log = run.log;

    const long environment = position(log, "CreateCoreWebView2EnvironmentWithOptions");
    ASSERT_GE(environment, 0);
    const Json& created = log[static_cast<std::size_t>(environment)];
    EXPECT_TRUE(created["browser_folder"].is_null()) << "the installed runtime, not a fixed one";
    EXPECT_EQ(created["user_data_folder"], local_app_data() + "\\app.corvessa.converter");

    const long controller = position(log, "CreateCoreWebView2Controller", environment);
    ASSERT_GT(controller, environment);
    const long settings = position(log, "get_Settings", controller);
    ASSERT_GT(settings, controller);
    // Each setting once, off, before the page opens.
    const long navigate = position(log, "Navigate");
    ASSERT_GT(navigate, settings);
    for (const char* name : {"Settings.put_IsZoomControlEnabled", "Settings.put_IsPinchZoomEnabled",
                             "Settings.put_IsStatusBarEnabled", "Settings.put_AreDevToolsEnabled",
                             "Controller.put_AllowExternalDrop"}) {
        const auto set = calls(log, name);
        ASSERT_EQ(set.size(), 1u) << name;
        EXPECT_EQ(set[0]["value"], false) << name;
        EXPECT_LT(position(log, name), navigate) << name;
        EXPECT_GT(position(log, name), controller) << name;
    }
    const long filter = position(log, "AddWebResourceRequestedFilter");
    ASSERT_GT(filter, controller);
    const auto filters = calls(log, "AddWebResourceRequestedFilter");
    ASSERT_EQ(filters.size(), 1u) << "the app's origin only";
    EXPECT_EQ(filters[0]["uri"], std::string(kOrigin) + "/*");
    EXPECT_EQ(filters[0]["context"], 0 /* COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL */);
    const long serving = position(log, "add_WebResourceRequested");
    ASSERT_GT(serving, controller);
    EXPECT_LT(serving, navigate);
    EXPECT_LT(position(log, "add_WebMessageReceived"), navigate);
    EXPECT_LT(position(log, "add_NavigationStarting"), navigate);

    const long script = position(log, "AddScriptToExecuteOnDocumentCreated");
    ASSERT_GT(script, filter);
    EXPECT_NE(log[static_cast<std::size_t>(script)]["script"].get<std::string>().find("window.chrome.webview"),
              std::string::npos);
    // The page opens only after the runtime has confirmed the script.
    const long script_added = position(log, "script_added");
    ASSERT_GT(script_added, script);
    EXPECT_GT(navigate, script_added);
    EXPECT_EQ(calls(log, "Navigate").size(), 1u);
    EXPECT_EQ(log[static_cast<std::size_t>(navigate)]["uri"], std::string(kOrigin) + "/index.html");
    // ...and the document itself came from the embedded table.
    const auto documents = calls(log, "document");
    ASSERT_FALSE(documents.empty());
    EXPECT_EQ(documents[0]["response"]["status"], 200);

    // The view closed with the window.
    EXPECT_EQ(calls(log, "Controller.Close").size(), 1u);
}

std::string hex_of(const std::string& bytes) {
    std::string out;
    char pair[3];
    for (unsigned char c : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", c);
        out += pair;
    }
    return out;
}

TEST(StandInWebView, ServesEveryEmbeddedAssetWithItsBytesAndTypeAndNothingElse) {
    const Outcome run = run_program([](Page& page) {
        ASSERT_FALSE(page_assets().empty());
        for (const PageAsset& asset : page_assets()) {
            const std::string path(asset.path);
            const Json got = page.request(std::string(kOrigin) + path);
            ASSERT_TRUE(got["intercepted"].get<bool>()) << path;
            ASSERT_TRUE(got["responded"].get<bool>()) << path;
            EXPECT_EQ(got["status"], 200) << path;
            EXPECT_EQ(got["headers"], "Content-Type: " + std::string(asset.content_type)) << path;
            const auto bytes = decode_page_asset(asset);
            ASSERT_TRUE(bytes.has_value()) << path;
            EXPECT_EQ(got["body_hex"].get<std::string>(), hex_of(*bytes)) << path;
        }
        // A query does not change what is served.
        EXPECT_EQ(page.request(std::string(kOrigin) + "/index.html?x=1#top")["status"], 200);
        for (const char* missing : {"/nonesuch.js", "/assets/", "/index.html/x", "/../index.html"}) {
            const Json got = page.request(std::string(kOrigin) + missing);
            EXPECT_TRUE(got["responded"].get<bool>()) << missing;
            EXPECT_EQ(got["status"], 404) << missing;
            EXPECT_EQ(got["body_hex"], "") << missing;
        }
        // Other origins never reach the program's handler.
        for (const char* other : {"https://example.com/index.html", "https://corvessa.localhost.example.com/index.html",
                                  "http://corvessa.localhost/index.html"}) {
            EXPECT_FALSE(page.request(other)["intercepted"].get<bool>()) << other;
        }
    });
    EXPECT_TRUE(run.scenario_ran);
    EXPECT_EQ(run.exit_code, 0) << run.error_output;
}

// As the injected script writes it: the id first.
std::string convert_call(std::uint64_t id, const nlohmann::ordered_json& args) {
    return nlohmann::ordered_json{{"id", id}, {"cmd", "convert_file"}, {"args", args}}.dump();
}

TEST(StandInWebView, AnswersTheAppsTopFrameOnceAndRefusesEveryoneElse) {
    const Outcome run = run_program([](Page& page) {
        // convert_file from the app's own page: one answer, with the call's id.
        page.send(convert_call(7, {{"input", "C:\\docs\\a.docx"}, {"output", "C:\\docs\\a.out"},
                                   {"from", "docx"}, {"to", "nonesuch"}}));
        const Json answer = page.answer(7);
        ASSERT_FALSE(answer.is_null()) << "no answer to convert_file";
        EXPECT_EQ(answer["ok"], true) << answer.dump();
        EXPECT_EQ(answer["value"]["success"], false) << answer.dump();
        EXPECT_EQ(answer["value"]["message"], "不支持的格式: docx -> nonesuch") << answer.dump();
        EXPECT_EQ(answer["value"]["output_path"], "") << answer.dump();
        EXPECT_EQ(page.answers().front().dump().rfind(R"({"id":7,)", 0), 0u) << "the id first";

        // A relative path is refused with the bridge's own text, as on Linux.
        page.send(convert_call(8, {{"input", "a.docx"}, {"output", "C:\\docs\\a.html"}, {"from", "docx"}, {"to", "html"}}));
        const Json relative = page.answer(8);
        EXPECT_EQ(relative["ok"], false) << relative.dump();
        EXPECT_EQ(relative["error"], "invalid args `input` for command `convert_file`: expected an absolute path");
        // A malformed call that still carries its id is refused in words, as on Linux.
        page.send(R"({"id":9,"cmd":)");
        EXPECT_EQ(page.answer(9)["error"], "malformed bridge message: not JSON");
        page.send(R"({"id":10,"cmd":5,"args":{}})");
        EXPECT_EQ(page.answer(10)["error"], "malformed bridge message: cmd is not a string");

        // No answer at all: not the injected script's shape, another origin, a sub-frame.
        struct Refused {
            const char* what;
            std::string text;
            std::string source;
            std::string frame;
            bool as_json;
        };
        const std::string app_page = std::string(kOrigin) + "/index.html";
        const std::string valid = convert_call(20, {{"input", "C:\\a.md"}, {"output", "C:\\a.html"}, {"from", "markdown"}, {"to", "nonesuch"}});
        const std::vector<Refused> refused = {
            {"not JSON", "{\"cmd\":\"convert_file\",", app_page, "top", false},
            {"no id first", R"({"cmd":"convert_file","id":22,"args":{}})", app_page, "top", false},
            {"an object, not a string", valid, app_page, "top", true},
            {"another origin", valid, "https://example.com/index.html", "top", false},
            {"the origin as a sub-domain", valid, "https://corvessa.localhost.example.com/", "top", false},
            {"plain http", valid, "http://corvessa.localhost/index.html", "top", false},
            {"a sub-frame", valid, app_page, "sub", false},
        };
        for (const Refused& one : refused) {
            page.send(one.text, one.source, one.frame, one.as_json);
        }
        // An answered call after them: anything the refused ones caused would be there by now.
        page.send(R"({"id":30,"cmd":"nonesuch","args":{}})");
        const Json probe = page.answer(30);
        EXPECT_EQ(probe["error"], "Command nonesuch not found");
        settle();
        std::vector<std::uint64_t> ids;
        for (const Json& one : page.answers()) ids.push_back(one["id"].get<std::uint64_t>());
        EXPECT_EQ(ids, (std::vector<std::uint64_t>{7, 8, 9, 10, 30})) << "answered once each, the refused never";

        // A page that has gone elsewhere gets no answer meant for the app's page.
        page.standin.call({{"cmd", "source"}, {"uri", "https://example.com/"}});
        page.send(R"({"id":40,"cmd":"nonesuch","args":{}})");
        settle();
        page.standin.call({{"cmd", "source"}, {"uri", app_page}});
        page.send(R"({"id":41,"cmd":"nonesuch","args":{}})");
        EXPECT_FALSE(page.answer(41).is_null());
        EXPECT_TRUE(page.answers_to(40).empty()) << "answered a page of another origin";
    });
    EXPECT_TRUE(run.scenario_ran);
    EXPECT_EQ(run.exit_code, 0) << run.error_output;
}

// Where the default browser would be started from: a recorder in its place.
class BrowserRecorder {
public:
    BrowserRecorder() {
        log_ = std::filesystem::temp_directory_path() / ("corvessa-browser-" + std::to_string(GetCurrentProcessId()) + ".txt");
        std::filesystem::remove(log_);
        SetEnvironmentVariableW(L"CORVESSA_BROWSER_LOG", log_.c_str());
        // The machine-wide protocol handlers (Wine reads no per-user ones for
        // these), put back as they were afterwards.
        const std::wstring command = L"\"" + own_folder() + L"browser_recorder.exe\" \"%1\"";
        for (const wchar_t* scheme : kSchemes) {
            const std::wstring key = std::wstring(L"Software\\Classes\\") + scheme + L"\\shell\\open\\command";
            wchar_t old[2048] = {};
            DWORD size = sizeof old;
            saved_.push_back(RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, old,
                                          &size) == ERROR_SUCCESS
                                 ? std::optional<std::wstring>(old)
                                 : std::nullopt);
            set(key, command);
        }
    }
    ~BrowserRecorder() {
        for (std::size_t i = 0; i < std::size(kSchemes); ++i) {
            const std::wstring key = std::wstring(L"Software\\Classes\\") + kSchemes[i] + L"\\shell\\open\\command";
            if (saved_[i]) {
                set(key, *saved_[i]);
            } else {
                RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr);
            }
        }
        std::error_code ignored;
        std::filesystem::remove(log_, ignored);
    }
    BrowserRecorder(const BrowserRecorder&) = delete;
    BrowserRecorder& operator=(const BrowserRecorder&) = delete;
    std::string opened() const {
        std::ifstream in(log_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    static constexpr const wchar_t* kSchemes[] = {L"http", L"https", L"mailto"};
    static void set(const std::wstring& key, const std::wstring& value) {
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, REG_SZ, value.c_str(),
                                  static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }
    std::filesystem::path log_;
    std::vector<std::optional<std::wstring>> saved_;
};

TEST(StandInWebView, StaysOnItsOriginAndHandsUserLinksToTheBrowser) {
    BrowserRecorder browser;
    const Outcome run = run_program([&](Page& page) {
        // The app's own pages load; anything else is cancelled.
        EXPECT_FALSE(page.navigate(std::string(kOrigin) + "/index.html", false)["cancelled"].get<bool>());
        for (const char* elsewhere : {"https://example.com/", "file:///C:/docs/a.docx", "about:blank",
                                      "https://corvessa.localhost.example.com/"}) {
            EXPECT_TRUE(page.navigate(elsewhere, false)["cancelled"].get<bool>()) << elsewhere;
        }
        // A link the user followed opens in the browser, once; the view stays.
        EXPECT_TRUE(page.navigate("https://example.com/help", true)["cancelled"].get<bool>());
        EXPECT_TRUE(pump_until([&] { return browser.opened().find("https://example.com/help") != std::string::npos; }))
            << "the browser was not started with the link: " << browser.opened();
        // New windows: handled without a window, a user's link to the browser.
        const Json opened = page.new_window("https://example.com/new", true);
        EXPECT_TRUE(opened["handled"].get<bool>());
        EXPECT_FALSE(opened["new_window"].get<bool>());
        const Json scripted = page.new_window("https://example.com/popup", false);
        EXPECT_TRUE(scripted["handled"].get<bool>());
        EXPECT_FALSE(scripted["new_window"].get<bool>());
        EXPECT_TRUE(pump_until([&] { return browser.opened().find("https://example.com/new") != std::string::npos; }))
            << browser.opened();
        // Not a page of the web: never started.
        EXPECT_TRUE(page.navigate("file:///C:/Windows/notepad.exe", true)["cancelled"].get<bool>());
        settle();
        const std::string all = browser.opened();
        EXPECT_EQ(all.find("popup"), std::string::npos) << all;
        EXPECT_EQ(all.find("notepad"), std::string::npos) << all;
        EXPECT_EQ(all.find("https://example.com/"), all.find("https://example.com/help")) << all;
    });
    EXPECT_TRUE(run.scenario_ran);
    EXPECT_EQ(run.exit_code, 0) << run.error_output;
    // The program loaded nothing but its own pages meanwhile.
    for (const Json& loaded : calls(run.log, "document")) {
        EXPECT_EQ(loaded["uri"].get<std::string>().rfind(std::string(kOrigin) + "/", 0), 0u) << loaded.dump();
    }
}

TEST(StandInWebView, HidesTheViewWithALowMemoryTargetWhileMinimized) {
    const Outcome run = run_program([](Page& page) {
        HWND window = page.window();
        ASSERT_NE(window, nullptr);
        const auto before = page.standin.log().size();
        ShowWindow(window, SW_MINIMIZE);
        settle();
        Json log = page.standin.log();
        Json since(std::vector<Json>(log.begin() + static_cast<long>(before), log.end()));
        auto visible = calls(since, "Controller.put_IsVisible");
        auto memory = calls(since, "put_MemoryUsageTargetLevel");
        ASSERT_FALSE(visible.empty()) << since.dump(1);
        ASSERT_FALSE(memory.empty()) << since.dump(1);
        EXPECT_EQ(visible.back()["value"], false);
        EXPECT_EQ(memory.back()["level"], "LOW");

        const auto minimized = log.size();
        ShowWindow(window, SW_RESTORE);
        settle();
        log = page.standin.log();
        since = Json(std::vector<Json>(log.begin() + static_cast<long>(minimized), log.end()));
        visible = calls(since, "Controller.put_IsVisible");
        memory = calls(since, "put_MemoryUsageTargetLevel");
        const auto bounds = calls(since, "Controller.put_Bounds");
        ASSERT_FALSE(visible.empty()) << since.dump(1);
        ASSERT_FALSE(memory.empty()) << since.dump(1);
        ASSERT_FALSE(bounds.empty()) << since.dump(1);
        EXPECT_EQ(visible.back()["value"], true);
        EXPECT_EQ(memory.back()["level"], "NORMAL");
        RECT client{};
        GetClientRect(window, &client);
        EXPECT_EQ(bounds.back()["bounds"], Json({client.left, client.top, client.right, client.bottom}));
        EXPECT_GT(client.right, 0);
    });
    EXPECT_TRUE(run.scenario_ran);
    EXPECT_EQ(run.exit_code, 0) << run.error_output;
}

struct Box {
    std::string title;
    std::string text;
};

// Waits (on another thread) for the message box the UI thread shows, reads
// it and presses OK.
Box press_ok_on_message_box(DWORD ui_thread, std::stop_token stop) {
    Box box;
    while (!stop.stop_requested()) {
        HWND found = nullptr;
        EnumThreadWindows(
            ui_thread,
            [](HWND window, LPARAM param) -> BOOL {
                wchar_t name[64] = {};
                GetClassNameW(window, name, static_cast<int>(std::size(name)));
                if (std::wstring_view(name) == L"#32770" && IsWindowVisible(window)) {
                    *reinterpret_cast<HWND*>(param) = window;
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&found));
        if (found != nullptr) {
            wchar_t title[256] = {};
            GetWindowTextW(found, title, static_cast<int>(std::size(title)));
            box.title = win32::narrow(title);
            EnumChildWindows(
                found,
                [](HWND child, LPARAM param) -> BOOL {
                    wchar_t name[64] = {};
                    GetClassNameW(child, name, static_cast<int>(std::size(name)));
                    wchar_t text[1024] = {};
                    GetWindowTextW(child, text, static_cast<int>(std::size(text)));
                    if (std::wstring_view(name) == L"Static" && text[0] != L'\0') {
                        reinterpret_cast<Box*>(param)->text += win32::narrow(text);
                    }
                    return TRUE;
                },
                reinterpret_cast<LPARAM>(&box));
            PostMessageW(found, WM_COMMAND, IDOK, 0);
            return box;
        }
        std::this_thread::sleep_for(20ms);
    }
    return box;
}

TEST(StandInWebView, ReloadsAPageThatDiedThreeTimesThenSaysSoAndCloses) {
    Box box;
    const Outcome run = run_program([&](Page& page) {
        HWND window = page.window();
        for (std::size_t died = 1; died <= 3; ++died) {
            page.standin.call({{"cmd", "process_failed"}});
            // Started afresh, and the page was served again.
            EXPECT_TRUE(pump_until([&] { return calls(page.standin.log(), "document").size() == died + 1; }))
                << died;
            EXPECT_EQ(calls(page.standin.log(), "Reload").size(), died);
        }
        // The fourth time: the message box, then the window closes by itself.
        const DWORD ui_thread = GetCurrentThreadId();
        std::jthread watcher([&](std::stop_token stop) { box = press_ok_on_message_box(ui_thread, stop); });
        page.standin.call({{"cmd", "process_failed"}});
        watcher.request_stop();
        watcher.join();
        EXPECT_TRUE(pump_until([&] { return !IsWindow(window); })) << "the window stayed open";
    });
    EXPECT_TRUE(run.scenario_ran);
    EXPECT_EQ(run.exit_code, 0) << run.error_output;
    EXPECT_EQ(calls(run.log, "Reload").size(), 3u);
    EXPECT_EQ(box.title, "Corvessa 万能文档转换");
    EXPECT_EQ(box.text, page_failure_text(PageFailure::crashed));
}

// --- Long conversions: stopping one from the page, and closing during one ----

// A source document and the marker the slow converter (pandoc.exe beside the
// suite) creates once it runs.
class LongConversion {
public:
    LongConversion() {
        folder_ = std::filesystem::temp_directory_path() / (L"corvessa-long-" + std::to_wstring(GetCurrentProcessId()));
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        std::ofstream(folder_ / L"a.md") << "# a\n";
        SetEnvironmentVariableW(L"CORVESSA_STANDIN_CONVERTER_STARTED", (folder_ / L"started").c_str());
    }
    ~LongConversion() {
        SetEnvironmentVariableW(L"CORVESSA_STANDIN_CONVERTER_STARTED", nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    LongConversion(const LongConversion&) = delete;
    LongConversion& operator=(const LongConversion&) = delete;

    std::string call(std::uint64_t id) const {
        return convert_call(id, {{"input", win32::narrow((folder_ / L"a.md").native())},
                                 {"output", win32::narrow((folder_ / L"a.html").native())},
                                 {"from", "markdown"},
                                 {"to", "html"}});
    }
    bool running() const { return std::filesystem::exists(folder_ / L"started"); }
    bool output_exists() const { return std::filesystem::exists(folder_ / L"a.html"); }

private:
    std::filesystem::path folder_;
};

const Json kStopped = {{"success", false}, {"message", "已停止转换"}, {"output_path", ""}};

TEST(StandInWebView, CancelConversionStopsTheRunningOneAndBothCallsAreAnswered) {
    LongConversion conversion;
    const Outcome run = run_program([&](Page& page) {
        page.send(R"({"id":60,"cmd":"cancel_conversion","args":{}})");
        EXPECT_EQ(page.answer(60)["value"], false) << "nothing was running";
        page.send(conversion.call(61));
        ASSERT_TRUE(pump_until([&] { return conversion.running(); })) << "the converter never started";
        page.send(R"({"id":62,"cmd":"cancel_conversion","args":{}})");
        const Json cancelled = page.answer(62);
        EXPECT_EQ(cancelled["ok"], true) << cancelled.dump();
        EXPECT_EQ(cancelled["value"], true) << cancelled.dump();
        const Json stopped = page.answer(61);
        EXPECT_EQ(stopped["ok"], true) << stopped.dump();
        EXPECT_EQ(stopped["value"], kStopped) << stopped.dump();
        page.send(R"({"id":63,"cmd":"cancel_conversion","args":{}})");
        EXPECT_EQ(page.answer(63)["value"], false) << "stopped already";
        settle();
        EXPECT_EQ(page.answers_to(61).size(), 1u);
        EXPECT_FALSE(conversion.output_exists());
    });
    EXPECT_TRUE(run.scenario_ran);
    EXPECT_EQ(run.exit_code, 0) << run.error_output;
}

// Presses the button titled button on the window's owned dialog once it shows,
// and hands back the dialog's texts.
// seen is set once texts holds them.
std::jthread press_on_question(HWND owner, std::string button, std::string& texts, std::atomic<bool>& seen) {
    return std::jthread([owner, button = win32::widen(button).value(), &texts, &seen](std::stop_token stop) {
        while (!stop.stop_requested()) {
            struct Search {
                HWND owner;
                HWND found;
            } search{owner, nullptr};
            EnumThreadWindows(
                GetWindowThreadProcessId(owner, nullptr),
                [](HWND candidate, LPARAM param) -> BOOL {
                    auto* s = reinterpret_cast<Search*>(param);
                    if (candidate != s->owner && IsWindowVisible(candidate) &&
                        GetWindow(candidate, GW_OWNER) == s->owner) {
                        s->found = candidate;
                        return FALSE;
                    }
                    return TRUE;
                },
                reinterpret_cast<LPARAM>(&search));
            if (search.found != nullptr) {
                std::this_thread::sleep_for(200ms);  // laid out
                struct Found {
                    std::wstring button;
                    std::wstring texts;
                    HWND chosen = nullptr;
                } found{button, {}, nullptr};
                EnumChildWindows(
                    search.found,
                    [](HWND child, LPARAM param) -> BOOL {
                        auto* f = reinterpret_cast<Found*>(param);
                        wchar_t text[1024] = {};
                        SendMessageTimeoutW(child, WM_GETTEXT, std::size(text), reinterpret_cast<LPARAM>(text),
                                            SMTO_ABORTIFHUNG, 2000, nullptr);
                        f->texts += text;
                        f->texts += L"\n";
                        if (f->button == text) f->chosen = child;
                        return TRUE;
                    },
                    reinterpret_cast<LPARAM>(&found));
                texts = win32::narrow(found.texts);
                seen = true;
                if (found.chosen != nullptr) PostMessageW(found.chosen, BM_CLICK, 0, 0);
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
    });
}

TEST(StandInWebView, ClosingDuringAConversionAsksAndStopsItAnsweringThePageBeforeTheViewCloses) {
    LongConversion conversion;
    std::string kept_texts;
    std::string stopped_texts;
    const Outcome run = run_program([&](Page& page) {
        HWND window = page.window();
        page.send(conversion.call(70));
        ASSERT_TRUE(pump_until([&] { return conversion.running(); })) << "the converter never started";
        {
            // "Keep converting": the window stays and the conversion runs on.
            std::atomic<bool> seen = false;
            auto presser = press_on_question(window, std::string(kKeepConverting), kept_texts, seen);
            PostMessageW(window, WM_CLOSE, 0, 0);
            EXPECT_TRUE(pump_until([&] { return seen.load(); })) << "no question";
            settle();
        }
        EXPECT_TRUE(IsWindow(window));
        EXPECT_TRUE(page.answers_to(70).empty());
        {
            std::atomic<bool> seen = false;
            auto presser = press_on_question(window, std::string(kStopAndClose), stopped_texts, seen);
            PostMessageW(window, WM_CLOSE, 0, 0);
            EXPECT_TRUE(pump_until([&] { return !IsWindow(window); })) << "the window stayed";
        }
        // The window has closed: its view, controller and their objects are
        // released already (the environment stays for the program's printer).
        settle();
        const Json live = page.standin.call({{"cmd", "live"}})["live"];
        for (const char* type : {"Controller", "WebView", "Settings", "WebResourceResponse"}) {
            EXPECT_FALSE(live.contains(type)) << live.dump();
        }
    });
    EXPECT_TRUE(run.scenario_ran);
    EXPECT_EQ(run.exit_code, 0) << run.error_output;
    EXPECT_NE(kept_texts.find(kCloseQuestion), std::string::npos) << kept_texts;
    EXPECT_NE(stopped_texts.find(kCloseQuestion), std::string::npos) << stopped_texts;
    // The stopped conversion's answer reached the page, which then ran it,
    // before the view closed.
    const long answered = position(run.log, "PostWebMessageAsString");
    ASSERT_GE(answered, 0) << run.log.dump(1);
    EXPECT_EQ(Json::parse(run.log[static_cast<std::size_t>(answered)]["message"].get<std::string>())["value"], kStopped);
    const long caught_up = position(run.log, "ExecuteScript", answered);
    const long closed = position(run.log, "Controller.Close");
    EXPECT_GT(caught_up, answered);
    EXPECT_GT(closed, caught_up);
    EXPECT_FALSE(conversion.output_exists());
}

// --- The built-in engine: the engine page in a hidden view of its own --------

const std::string kEngineOriginText = "https://corvessa-engine.localhost";
const std::string kEnginePage = kEngineOriginText + "/engine.html";

// `bytes` as a brotli stream of stored (uncompressed) meta-blocks: enough to
// put a page file in its ".br" form without an encoder.
std::string brotli_stored(const std::string& bytes) {
    std::string out;
    std::size_t at = 0;
    bool first = true;
    while (at < bytes.size()) {
        const std::size_t length = std::min<std::size_t>(bytes.size() - at, 65536);
        // Bits, lowest first: [WBITS 0 = 16, first block only] ISLAST 0,
        // MNIBBLES 0 = four, MLEN-1 (16 bits), ISUNCOMPRESSED 1; then byte aligned.
        const int at_length = first ? 4 : 3;  // after WBITS, ISLAST and MNIBBLES
        const std::uint32_t bits = static_cast<std::uint32_t>(length - 1) << at_length | 1u << (at_length + 16);
        const int count = at_length + 17;
        for (int i = 0; i < (count + 7) / 8; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
        out.append(bytes, at, length);
        at += length;
        first = false;
    }
    // The last, empty meta-block: ISLAST 1, ISLASTEMPTY 1 (after WBITS 0 if nothing came before).
    out.push_back(static_cast<char>(first ? 0x06 : 0x03));
    return out;
}

// An engine page in a folder of its own (CORVESSA_ENGINE_PAGE), a source
// document, and no converter to be found: the stand-in pandoc.exe beside the
// suite is moved aside meanwhile.
class EngineSetup {
public:
    explicit EngineSetup(int idle_seconds = 0) {
        const std::wstring pid = std::to_wstring(GetCurrentProcessId());
        page_ = std::filesystem::temp_directory_path() / (L"corvessa-engine-page-" + pid);
        docs_ = std::filesystem::temp_directory_path() / (L"corvessa-engine-docs-" + pid);
        for (const auto& folder : {page_, docs_}) {
            std::filesystem::remove_all(folder);
            std::filesystem::create_directories(folder);
        }
        std::filesystem::create_directories(page_ / L"assets");
        files_ = {
            {"engine.html", "<!doctype html><script type=\"module\" src=\"/assets/engine.js\"></script>",
             "text/html; charset=utf-8"},
            {"assets/engine.js", "import './worker.js';\n", "text/javascript; charset=utf-8"},
            {"assets/worker.js", "self.onmessage = () => {};\n", "text/javascript; charset=utf-8"},
            {"assets/pandoc.wasm", std::string("\0asm\1\0\0\0\xff\x80", 10), "application/wasm"},
            // As shipped: the module stored compressed only, served decoded.
            {"assets/pandoc-Ab12.wasm", std::string("\0asm\1\0\0\0", 8) + module_body(), "application/wasm", true},
        };
        for (const auto& file : files_) {
            if (file.stored_compressed) {
                std::ofstream(page_ / win32::widen(file.path + ".br").value(), std::ios::binary)
                    << brotli_stored(file.bytes);
            } else {
                std::ofstream(page_ / win32::widen(file.path).value(), std::ios::binary) << file.bytes;
            }
        }
        std::ofstream(docs_ / L"a.md", std::ios::binary) << source();
        SetEnvironmentVariableW(L"CORVESSA_ENGINE_PAGE", page_.c_str());
        if (idle_seconds > 0) {
            SetEnvironmentVariableW(L"CORVESSA_TEST_ENGINE_IDLE_SECONDS", std::to_wstring(idle_seconds).c_str());
        }
        converter_ = own_folder() + L"pandoc.exe";
        aside_ = converter_ + L".aside";
        if (!std::filesystem::exists(converter_) && std::filesystem::exists(aside_)) {
            MoveFileW(aside_.c_str(), converter_.c_str());  // left aside by a run that broke off
        }
        moved_ = MoveFileW(converter_.c_str(), aside_.c_str()) != FALSE;
    }
    ~EngineSetup() {
        if (moved_) MoveFileW(aside_.c_str(), converter_.c_str());
        SetEnvironmentVariableW(L"CORVESSA_ENGINE_PAGE", nullptr);
        SetEnvironmentVariableW(L"CORVESSA_TEST_ENGINE_IDLE_SECONDS", nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(page_, ignored);
        std::filesystem::remove_all(docs_, ignored);
    }
    EngineSetup(const EngineSetup&) = delete;
    EngineSetup& operator=(const EngineSetup&) = delete;

    struct PageFile {
        std::string path;
        std::string bytes;
        std::string type;
        bool stored_compressed = false;  // only "<path>.br" is in the folder
    };
    // More than one stored block's worth, each byte telling its place.
    static std::string module_body() {
        std::string body;
        for (int i = 0; i < 70000; ++i) body.push_back(static_cast<char>(i * 7 % 251));
        return body;
    }
    const std::vector<PageFile>& files() const { return files_; }
    static std::string source() { return "# 标题\n\n正文，引擎转换。\n"; }
    std::string output() const { return win32::narrow((docs_ / L"a.html").native()); }
    bool output_exists() const { return std::filesystem::exists(docs_ / L"a.html"); }
    std::string read_output() const {
        std::ifstream in(docs_ / L"a.html", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::string call(std::uint64_t id) const {
        return convert_call(id, {{"input", win32::narrow((docs_ / L"a.md").native())},
                                 {"output", output()},
                                 {"from", "markdown"},
                                 {"to", "html"}});
    }
    bool converter_hidden() const { return moved_; }
    const std::filesystem::path& page() const { return page_; }

private:
    std::filesystem::path page_;
    std::filesystem::path docs_;
    std::vector<PageFile> files_;
    std::wstring converter_;
    std::wstring aside_;
    bool moved_ = false;
};

std::vector<Json> views(const Page& page) {
    return page.standin.call({{"cmd", "views"}})["views"].get<std::vector<Json>>();
}

std::vector<Json> calls_of_view(const Json& log, std::string_view name, int view) {
    std::vector<Json> out;
    for (Json& entry : calls(log, name)) {
        if (entry.value("view", -1) == view) out.push_back(std::move(entry));
    }
    return out;
}

// The engine page's side, in the view numbered view: its calls and the answers they get.
class EnginePage : public PageInView {
public:
    EnginePage(const Page&, int view) : PageInView(view) {}

    std::uint64_t send(const std::string& cmd, const Json& args = Json::object(),
                       const std::string& source = kEnginePage) {
        const std::uint64_t id = next_++;
        const nlohmann::ordered_json call{{"id", id}, {"cmd", cmd}, {"args", args}};
        standin.call({{"cmd", "message"}, {"view", view_}, {"source", source}, {"text", call.dump()}});
        return id;
    }
    // engine:take, as the page holds it open: what it is answered with.
    Json take() { return answer(send("engine:take"))["value"]; }
    // Answers a job with its output, the converter's verdict given.
    void done(long long job, const std::string& output, bool success = true) {
        const Json answered = answer(send("engine:done", {{"id", job},
                                                          {"success", success},
                                                          {"output", encode_base64(output)},
                                                          {"media", Json::array()},
                                                          {"stderr", success ? "" : "坏了"},
                                                          {"warnings", Json::array()},
                                                          {"error", nullptr}}));
        EXPECT_EQ(answered["ok"], true) << answered.dump();
    }
    // Serves the listing pass a text source gets first, then hands back the
    // conversion's own job.
    Json job_after_listing() {
        Json job = take();
        if (job.contains("job") && job["job"]["request"]["options"]["to"] == "json") {
            done(job["job"]["id"].get<long long>(), R"({"pandoc-api-version":[1,23],"meta":{},"blocks":[]})");
            job = take();
        }
        return job;
    }

private:
    std::uint64_t next_ = 1;
};

TEST(StandInWebView, BuiltInEngineIsMadeAtTheFirstConversionHiddenOnItsOwnOriginAndConverts) {
    EngineSetup setup;
    ASSERT_TRUE(setup.converter_hidden());
    const Outcome run = run_program([&](Page& page) {
        // Nothing of the engine before a conversion needs it.
        settle();
        EXPECT_EQ(views(page).size(), 1u);
        page.send(setup.call(1));
        ASSERT_TRUE(pump_until([&] { return !calls_of_view(page.standin.log(), "document", 1).empty(); }))
            << "no engine view";
        const auto made = views(page);
        ASSERT_EQ(made.size(), 2u);
        // A window of its own, never shown.
        EXPECT_NE(made[1]["parent"], made[0]["parent"]);
        EXPECT_EQ(made[1]["parent_visible"], false);
        const Json log = page.standin.log();
        const auto opened = calls_of_view(log, "Navigate", 1);
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0]["uri"], kEnginePage);
        EXPECT_EQ(calls_of_view(log, "document", 1)[0]["response"]["status"], 200);
        // The bridge script is in before the page opens.
        auto engine_position = [&log](std::string_view name) {
            for (std::size_t i = 0; i < log.size(); ++i) {
                if (log[i].value("call", "") == name && log[i].value("view", -1) == 1) return static_cast<long>(i);
            }
            return -1L;
        };
        EXPECT_GE(engine_position("AddScriptToExecuteOnDocumentCreated"), 0);
        EXPECT_LT(engine_position("AddScriptToExecuteOnDocumentCreated"), engine_position("Navigate"));

        // The page's files come from the engine folder, and nothing else does.
        for (const auto& file : setup.files()) {
            const Json got = page.standin.call({{"cmd", "request"}, {"view", 1}, {"uri", kEngineOriginText + "/" + file.path}});
            EXPECT_EQ(got["status"], 200) << file.path;
            EXPECT_EQ(got["headers"], "Content-Type: " + file.type) << file.path;
            EXPECT_EQ(got["body_hex"], hex_of(file.bytes)) << file.path;
            // Read off the view's thread, answered later.
            EXPECT_EQ(got["deferred"], true) << file.path;
        }

        for (const char* missing : {"/nonesuch.js", "/assets/", "/../engine.html", "/assets/%2e%2e/engine.html",
                                    "/assets/..\\engine.html", "/C:/Windows/win.ini"}) {
            const Json got = page.standin.call({{"cmd", "request"}, {"view", 1}, {"uri", kEngineOriginText + missing}});
            EXPECT_EQ(got["status"], 404) << missing;
            EXPECT_EQ(got["body_hex"], "") << missing;
        }
        for (const std::string& other : {std::string(kOrigin) + "/index.html", std::string("https://example.com/x.js")}) {
            const Json got = page.standin.call({{"cmd", "request"}, {"view", 1}, {"uri", other}});
            EXPECT_EQ(got["status"], 403) << other;
        }
        // ...and the main page's view does not serve them.
        EXPECT_FALSE(page.request(kEngineOriginText + "/engine.html")["intercepted"].get<bool>());

        // The engine page takes the job: the source's bytes and the options meant.
        EnginePage engine(page, 1);
        const Json job = engine.job_after_listing();
        ASSERT_TRUE(job.contains("job")) << job.dump();
        const Json& request = job["job"]["request"];
        EXPECT_EQ(request["options"]["from"], "markdown") << request.dump();
        EXPECT_EQ(request["options"]["to"], "html") << request.dump();
        EXPECT_EQ(request["input"]["name"], "a.md");
        EXPECT_EQ(decode_base64(request["input"]["base64"].get<std::string>()).value_or(""),
                  EngineSetup::source());
        EXPECT_TRUE(page.answers_to(1).empty()) << "answered before the engine was";
        // Its answer converts: the output written whole.
        std::string output = "<h1 id=\"标题\">标题</h1>\n<p>正文，引擎转换。</p>\n";
        output += std::string(300000, 'x');
        engine.done(job["job"]["id"].get<long long>(), output);
        const Json answered = page.answer(1);
        EXPECT_EQ(answered["ok"], true) << answered.dump();
        EXPECT_EQ(answered["value"]["success"], true) << answered.dump();
        EXPECT_EQ(answered["value"]["output_path"], setup.output()) << answered.dump();
        EXPECT_EQ(setup.read_output(), output);

        // The main page never gets the engine's commands...
        page.send(R"({"id":2,"cmd":"engine:take","args":{}})");
        EXPECT_EQ(page.answer(2)["error"], "Command engine:take not allowed by ACL");
        page.send(R"({"id":3,"cmd":"engine:done","args":{"id":1,"success":true,"output":""}})");
        EXPECT_EQ(page.answer(3)["error"], "Command engine:done not allowed by ACL");
        // ...and the engine page gets nothing else.
        EXPECT_EQ(engine.answer(engine.send("convert_file", {{"input", "C:\\a.md"}, {"output", "C:\\a.html"},
                                                              {"from", "markdown"}, {"to", "html"}}))["error"],
                  "Command convert_file not allowed by ACL");
        EXPECT_EQ(engine.answer(engine.send("fs:read_text_file", {{"path", "C:\\a.md"}}))["error"],
                  "Command fs:read_text_file not allowed by ACL");
        EXPECT_EQ(engine.answer(engine.send("engine:done", {{"id", "1"}}))["error"],
                  "Command engine:done not allowed by ACL");
        EXPECT_EQ(engine.answer(engine.send("engine:state", {{"state", "ready"}}))["ok"], true);
        // A document of another origin in the engine's view is not answered at all.
        const std::uint64_t foreign = engine.send("engine:state", {{"state", "ready"}}, std::string(kOrigin) + "/index.html");
        settle();
        EXPECT_TRUE(engine.answers_to(foreign).empty());
        // The engine view may not leave its origin.
        EXPECT_EQ(page.standin.call({{"cmd", "navigate"}, {"view", 1}, {"uri", "https://example.com/"}, {"user", false}})["cancelled"], true);
    });
    EXPECT_TRUE(run.scenario_ran);
    EXPECT_EQ(run.exit_code, 0) << run.error_output;
    // Both views closed with the program.
    EXPECT_EQ(calls_of_view(run.log, "Controller.Close", 1).size(), 1u);
}

TEST(StandInWebView, BuiltInEngineStopsAJobAndStartsAfreshAfterItsPageDied) {
    EngineSetup setup;
    ASSERT_TRUE(setup.converter_hidden());
    const Outcome run = run_program([&](Page& page) {
        // Stopped while the engine page has the job: the page is told to stop, nothing is written.
        page.send(setup.call(1));
        ASSERT_TRUE(pump_until([&] { return views(page).size() == 2; }));
        EnginePage engine(page, 1);
        const Json job = engine.job_after_listing();
        ASSERT_TRUE(job.contains("job")) << job.dump();
        const std::uint64_t open_take = engine.send("engine:take");
        page.send(R"({"id":2,"cmd":"cancel_conversion","args":{}})");
        EXPECT_EQ(page.answer(2)["value"], true);
        EXPECT_EQ(page.answer(1)["value"], kStopped);
        const Json stop = engine.answer(open_take);
        EXPECT_EQ(stop["value"], (Json{{"stop", true}})) << stop.dump();
        // The stopped job's late answer changes nothing.
        engine.done(job["job"]["id"].get<long long>(), "<p>late</p>");
        settle();
        EXPECT_FALSE(setup.output_exists());

        // The next job goes to the same page; the page dies during it: the conversion says so...
        page.send(setup.call(3));
        const Json next = engine.job_after_listing();
        ASSERT_TRUE(next.contains("job")) << next.dump();
        EXPECT_EQ(views(page).size(), 2u);
        page.standin.call({{"cmd", "process_failed"}, {"view", 1}});
        const Json failed = page.answer(3);
        EXPECT_EQ(failed["value"]["success"], false) << failed.dump();
        EXPECT_EQ(failed["value"]["message"], "转换失败: 内置转换引擎意外退出") << failed.dump();
        EXPECT_FALSE(setup.output_exists());
        // ...and the one after runs in a view made afresh.
        page.send(setup.call(4));
        ASSERT_TRUE(pump_until([&] { return views(page).size() == 3; }));
        EXPECT_TRUE(views(page)[1]["closed"].get<bool>());
        EnginePage again(page, 2);
        const Json last = again.job_after_listing();
        ASSERT_TRUE(last.contains("job")) << last.dump();
        again.done(last["job"]["id"].get<long long>(), "<p>again</p>\n");
        EXPECT_EQ(page.answer(4)["value"]["success"], true);
        EXPECT_EQ(setup.read_output(), "<p>again</p>\n");
    });
    EXPECT_TRUE(run.scenario_ran);
    EXPECT_EQ(run.exit_code, 0) << run.error_output;
}

// engine_preparing: true while the running conversion waits for the engine
// page to load its engine, false once the page says it has, and false for a
// job that finds it loaded; a new view loads again.
TEST(StandInWebView, BuiltInEngineSaysItIsPreparingUntilThePageSaysItsEngineIsReady) {
    EngineSetup setup;
    ASSERT_TRUE(setup.converter_hidden());
    const Outcome run = run_program([&](Page& page) {
        std::uint64_t next = 100;
        auto preparing = [&] {
            const std::uint64_t id = next++;
            page.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":"engine_preparing","args":{}})");
            return page.answer(id)["value"];
        };
        auto becomes = [&](bool wanted) { return pump_until([&] { return preparing() == wanted; }); };
        EXPECT_EQ(preparing(), false) << "nothing runs yet";

        page.send(setup.call(1));
        ASSERT_TRUE(pump_until([&] { return views(page).size() == 2; }));
        EnginePage engine(page, 1);
        EXPECT_TRUE(becomes(true));
        EXPECT_EQ(engine.answer(engine.send("engine:state", {{"state", "loading"}}))["ok"], true);
        settle();
        EXPECT_EQ(preparing(), true) << "loading is not ready";
        EXPECT_EQ(engine.answer(engine.send("engine:state", {{"state", "ready"}}))["ok"], true);
        EXPECT_TRUE(becomes(false));
        const Json job = engine.job_after_listing();
        ASSERT_TRUE(job.contains("job")) << job.dump();
        engine.done(job["job"]["id"].get<long long>(), "<p>一</p>");
        EXPECT_EQ(page.answer(1)["value"]["success"], true);

        // The next job finds it loaded: never preparing.
        page.send(setup.call(2));
        const Json second = engine.job_after_listing();
        ASSERT_TRUE(second.contains("job")) << second.dump();
        EXPECT_EQ(preparing(), false);
        engine.done(second["job"]["id"].get<long long>(), "<p>二</p>");
        EXPECT_EQ(page.answer(2)["value"]["success"], true);

        // A page that died takes its engine with it: the view made afresh loads again.
        page.standin.call({{"cmd", "process_failed"}, {"view", 1}});
        settle();
        page.send(setup.call(3));
        ASSERT_TRUE(pump_until([&] { return views(page).size() == 3; }));
        EXPECT_TRUE(becomes(true));
        EnginePage fresh(page, 2);
        EXPECT_EQ(fresh.answer(fresh.send("engine:state", {{"state", "ready"}}))["ok"], true);
        EXPECT_TRUE(becomes(false));
        const Json third = fresh.job_after_listing();
        ASSERT_TRUE(third.contains("job")) << third.dump();
        fresh.done(third["job"]["id"].get<long long>(), "<p>三</p>");
        EXPECT_EQ(page.answer(3)["value"]["success"], true);
    });
    EXPECT_TRUE(run.scenario_ran);
    EXPECT_EQ(run.exit_code, 0) << run.error_output;
}

TEST(StandInWebView, BuiltInEngineClosesItsViewWhenIdle) {
    EngineSetup setup(1);
    ASSERT_TRUE(setup.converter_hidden());
    const Outcome run = run_program([&](Page& page) {
        page.send(setup.call(1));
        ASSERT_TRUE(pump_until([&] { return views(page).size() == 2; }));
        page.send(R"({"id":2,"cmd":"cancel_conversion","args":{}})");
        EXPECT_EQ(page.answer(1)["value"], kStopped);
        // Without a job for the time set, the view and its window go.
        ASSERT_TRUE(pump_until([&] { return views(page)[1]["closed"].get<bool>(); })) << "the engine stayed";
        EXPECT_EQ(calls_of_view(page.standin.log(), "Controller.Close", 1).size(), 1u);
        const auto parent = reinterpret_cast<HWND>(views(page)[1]["parent"].get<std::uintptr_t>());
        EXPECT_FALSE(IsWindow(parent));
        // The next conversion makes a new one.
        page.send(setup.call(3));
        ASSERT_TRUE(pump_until([&] { return views(page).size() == 3; }));
        page.send(R"({"id":4,"cmd":"cancel_conversion","args":{}})");
        EXPECT_EQ(page.answer(4)["value"], true) << page.answer(4).dump();
        EXPECT_EQ(page.answer(3)["value"], kStopped) << page.standin.log().dump();
    });
    EXPECT_TRUE(run.scenario_ran);
    EXPECT_EQ(run.exit_code, 0) << run.error_output;
}

// --- The web engine's PDF printer against the same stand-in -----------------

// A web view environment as the window makes it, with its data in `folder`;
// null, the test failed, when none came.
win32::ComPtr<ICoreWebView2Environment> create_environment(const win32::WebView2Loader& loader,
                                                           const std::filesystem::path& folder) {
    win32::ComPtr<ICoreWebView2Environment> environment;
    auto created = win32::Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::make(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, [&](HRESULT, ICoreWebView2Environment* made) {
            environment = win32::ComPtr<ICoreWebView2Environment>(made);
            return S_OK;
        });
    EXPECT_EQ(loader.create_environment(folder.native(), created.get()), S_OK);
    if (!pump_until([&] { return static_cast<bool>(environment); })) {
        ADD_FAILURE() << "no environment";
    }
    return environment;
}

// Functions posted to this (the UI) thread, run by its messages.
class PostedToMain {
public:
    PostedToMain() { queue_.create(GetModuleHandleW(nullptr)); }
    ~PostedToMain() { settle(); }
    PostedToMain(const PostedToMain&) = delete;
    PostedToMain& operator=(const PostedToMain&) = delete;
    win32::PostToMain poster() const {
        return [queue = &queue_](std::move_only_function<void()> task) { queue->post(std::move(task)); };
    }

private:
    win32::ThreadQueue queue_;
};

// A scratch folder with a page in it, and prints of it.
class PrintScratch {
public:
    PrintScratch() {
        scratch_ = std::filesystem::temp_directory_path() /
                   (L"corvessa-print-" + std::to_wstring(GetCurrentProcessId()));
        std::filesystem::remove_all(scratch_);
        std::filesystem::create_directories(scratch_ / L"media");
        std::ofstream(scratch_ / L"page.html") << "<!doctype html><title>t</title><p>文档</p>";
    }
    ~PrintScratch() {
        std::error_code ignored;
        std::filesystem::remove_all(scratch_, ignored);
    }
    PrintScratch(const PrintScratch&) = delete;
    PrintScratch& operator=(const PrintScratch&) = delete;

    // One print through the printer the program builds, in the main window's
    // environment as the window makes it.
    struct Printed {
        std::expected<void, std::string> outcome;
        Json log;
        Json live;
    };
    // stop_when_held: the print is stopped once the runtime holds it ({"hold_print": true}).
    Printed print(const Json& config, bool stop_when_held = false) {
        const StandIn& standin = StandIn::get();
        standin.call({{"cmd", "reset"}, {"config", config}});
        Printed out{std::unexpected(std::string("not run")), {}, {}};
        {
            auto loader = win32::WebView2Loader::load_from(own_folder() + L"WebView2Loader.dll");
            if (!loader) {
                ADD_FAILURE() << loader.error();
                return out;
            }
            const auto environment = create_environment(*loader, scratch_ / L"data");
            if (!environment) return out;
            PostedToMain main;
            auto printer = make_win32_pdf_printer(*loader, environment.get(), main.poster());
            const PdfPrintJob job{.html_path = win32::narrow((scratch_ / L"page.html").native()),
                                  .pdf_path = win32::narrow((scratch_ / L"out.pdf").native()),
                                  .read_scope = win32::narrow(scratch_.native()),
                                  .title = "t"};
            std::atomic<bool> done = false;
            std::stop_source stopper;
            std::jthread worker([&] {
                out.outcome = printer->print(job, stopper.get_token());
                done = true;
            });
            EXPECT_TRUE(pump_until([&] {
                if (stop_when_held && !stopper.stop_requested() && !calls(standin.log(), "print_held").empty()) {
                    stopper.request_stop();
                }
                return done.load();
            })) << "the print never ended";
            worker.join();
            if (stop_when_held) {
                // The runtime finishing the print after the stop writes nothing that stays.
                standin.call({{"cmd", "release_print"}});
                settle();
            }
            printer->shut_down();
            printer.reset();
            settle();
        }
        standin.call({{"cmd", "drain"}});
        out.log = standin.log();
        out.live = standin.call({{"cmd", "live"}});
        EXPECT_EQ(out.live["total"], 0) << out.live.dump();
        EXPECT_TRUE(out.live["misuse"].empty()) << out.live.dump();
        EXPECT_TRUE(calls(out.log, "not_implemented").empty()) << Json(calls(out.log, "not_implemented")).dump();
        return out;
    }

    std::filesystem::path scratch_;
};

// What every print asks of the runtime: A4 with margins of 20 mm, the page's
// backgrounds, and no header or footer.
void expect_a4_with_backgrounds_and_no_header(const Json& settings) {
    EXPECT_DOUBLE_EQ(settings["PageWidth"].get<double>(), 8.27);
    EXPECT_DOUBLE_EQ(settings["PageHeight"].get<double>(), 11.69);
    for (const char* margin : {"MarginTop", "MarginBottom", "MarginLeft", "MarginRight"}) {
        EXPECT_NEAR(settings[margin].get<double>(), 20.0 / 25.4, 1e-9) << margin;
    }
    EXPECT_EQ(settings["ShouldPrintBackgrounds"], TRUE);
    EXPECT_EQ(settings["ShouldPrintHeaderAndFooter"], FALSE);
}

TEST(StandInWebView, BuiltInEnginePreparedAheadOfAJobMakesItsViewAndClosesItWhenNoneComes) {
    EngineSetup setup(1);
    const StandIn& standin = StandIn::get();
    standin.call({{"cmd", "reset"}, {"config", Json::object()}});
    auto loader = win32::WebView2Loader::load_from(own_folder() + L"WebView2Loader.dll");
    ASSERT_TRUE(loader) << loader.error();
    const auto environment = create_environment(*loader, setup.page() / L"data");
    ASSERT_TRUE(environment);
    PostedToMain main;
    const auto engine = make_win32_builtin_engine(setup.page(), main.poster());
    ASSERT_NE(engine, nullptr);
    engine->attach(environment.get());
    const auto engine_views = [&] { return standin.call({{"cmd", "views"}})["views"].get<std::vector<Json>>(); };
    ASSERT_TRUE(engine_views().empty());

    // No job: the view is made and the engine page opened all the same.
    engine->prepare();
    ASSERT_TRUE(pump_until([&] { return engine_views().size() == 1; })) << "prepare() made no view";
    EXPECT_TRUE(pump_until([&] {
        return !calls_of_view(standin.log(), "Navigate", 0).empty();
    })) << standin.log().dump();
    // And with none coming, it goes after the idle time.
    EXPECT_TRUE(pump_until([&] { return engine_views()[0]["closed"].get<bool>(); })) << "the prepared engine stayed";
    engine->shut_down();
}

TEST(StandInWebView, PrinterPrintsTheServedPageOnA4WithItsMarginsAndBackgroundsAndNoHeader) {
    PrintScratch scratch;
    const auto& scratch_ = scratch.scratch_;
    const PrintScratch::Printed printed = scratch.print(Json::object());
    ASSERT_TRUE(printed.outcome.has_value()) << printed.outcome.error() << printed.log.dump(1);
    const auto prints = calls(printed.log, "PrintToPdf");
    ASSERT_EQ(prints.size(), 1u);
    const Json& settings = prints[0]["settings"];
    expect_a4_with_backgrounds_and_no_header(settings);
    EXPECT_EQ(settings["ShouldPrintSelectionOnly"], FALSE);
    EXPECT_EQ(settings["Orientation"], static_cast<int>(COREWEBVIEW2_PRINT_ORIENTATION_PORTRAIT));
    EXPECT_DOUBLE_EQ(settings["ScaleFactor"].get<double>(), 1.0);
    // The page printed is the one served from the scratch folder, to a file inside it.
    EXPECT_EQ(prints[0]["source"].get<std::string>().rfind(win32::narrow(std::wstring(kPrintOrigin)) + "/", 0), 0u)
        << prints[0].dump();
    const auto documents = calls(printed.log, "document");
    ASSERT_FALSE(documents.empty());
    EXPECT_EQ(documents.back()["response"]["status"], 200) << documents.back().dump();
    // The page ends with the style that keeps a blank last page away.
    const std::string tail_hex = documents.back()["response"].value("body_tail_hex", std::string());
    std::string tail;
    for (std::size_t at = 0; at + 1 < tail_hex.size(); at += 2) {
        tail.push_back(static_cast<char>(std::stoi(tail_hex.substr(at, 2), nullptr, 16)));
    }
    EXPECT_TRUE(tail.ends_with("<style>" + std::string(kNoTrailingSpaceCss) + "</style>")) << tail;
    EXPECT_EQ(prints[0]["path"].get<std::string>().rfind(win32::narrow(scratch_.native()), 0), 0u);
    // The PDF landed where the caller asked, and the engine's own file is gone.
    std::ifstream pdf(scratch_ / L"out.pdf", std::ios::binary);
    std::string head(5, '\0');
    pdf.read(head.data(), 5);
    EXPECT_EQ(head, "%PDF-");
    EXPECT_FALSE(std::filesystem::exists(win32::widen(prints[0]["path"].get<std::string>()).value()));
    // Script off, and the print's view closed once done.
    const auto script = calls(printed.log, "Settings.put_IsScriptEnabled");
    ASSERT_EQ(script.size(), 1u);
    EXPECT_EQ(script[0]["value"], false);
    EXPECT_EQ(calls(printed.log, "Controller.Close").size(), 1u);
}

TEST(StandInWebView, PrinterReportsAFailedPrintAndLeavesNoFile) {
    PrintScratch scratch;
    const auto& scratch_ = scratch.scratch_;
    struct Case {
        const char* what;
        Json config;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a failure HRESULT", {{"fail", {{"print", 0x80004005u}}}},
         std::string(kPrintFailedLabel) + win32::system_error_text(0x80004005u)},
        {"nothing written", {{"print_unsuccessful", true}}, std::string(kPrintFailedLabel) + "网页引擎没有写出 PDF"},
    };
    for (const Case& one : cases) {
        const PrintScratch::Printed printed = scratch.print(one.config);
        ASSERT_FALSE(printed.outcome.has_value()) << one.what;
        EXPECT_EQ(printed.outcome.error(), one.expected) << one.what;
        EXPECT_FALSE(std::filesystem::exists(scratch_ / L"out.pdf")) << one.what;
        EXPECT_EQ(calls(printed.log, "Controller.Close").size(), 1u) << one.what;
    }
}

TEST(StandInWebView, PrinterStoppedDuringThePrintAnswersStoppedAndLeavesNothing) {
    PrintScratch scratch;
    const auto& scratch_ = scratch.scratch_;
    const PrintScratch::Printed printed = scratch.print({{"hold_print", true}}, true);
    ASSERT_FALSE(printed.outcome.has_value());
    EXPECT_EQ(printed.outcome.error(), kStoppedMessage);
    const auto prints = calls(printed.log, "PrintToPdf");
    ASSERT_EQ(prints.size(), 1u);
    EXPECT_EQ(calls(printed.log, "print_held").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(scratch_ / L"out.pdf"));
    EXPECT_FALSE(std::filesystem::exists(win32::widen(prints[0]["path"].get<std::string>()).value()));
    // The print's view closed at the stop, before the runtime let the print go.
    const long closed = position(printed.log, "Controller.Close");
    ASSERT_GE(closed, 0);
    EXPECT_EQ(calls(printed.log, "Controller.Close").size(), 1u);
    EXPECT_FALSE(calls(printed.log, "completion_dropped_after_close").empty());
}

// --- Start-up failures, from outside: the real program beside the stand-in ---

struct Started {
    DWORD exit_code = 0;
    std::string error_output;
};

// corvessa.exe copied into a folder of its own with loader beside it, run to its end.
// args are added to its command line; it runs in work (else its own folder).
Started run_copy(const std::wstring& loader, const Json& config, const std::wstring& args = {},
                 const std::filesystem::path& work = {}) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         (L"corvessa-standin-" + std::to_wstring(GetCurrentProcessId()));
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(program_path(), folder / L"corvessa.exe", std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(own_folder() + loader, folder / L"WebView2Loader.dll",
                               std::filesystem::copy_options::overwrite_existing);
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    CreatePipe(&read_end, &write_end, &inherit, 0);
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    SetEnvironmentVariableW(L"CORVESSA_STANDIN", win32::widen(config.dump()).value().c_str());
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = write_end;
    startup.hStdOutput = write_end;
    startup.hStdInput = nullptr;
    PROCESS_INFORMATION process{};
    const std::wstring program = (folder / L"corvessa.exe").native();
    std::wstring command_line = L"\"" + program + L"\"";
    if (!args.empty()) command_line += L" " + args;
    Started out;
    const BOOL started = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        work.empty() ? folder.c_str() : work.c_str(), &startup, &process);
    SetEnvironmentVariableW(L"CORVESSA_STANDIN", nullptr);
    CloseHandle(write_end);
    if (!started) {
        CloseHandle(read_end);
        ADD_FAILURE() << "cannot start " << win32::narrow(program);
        return out;
    }
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) out.error_output.append(buffer, got);
    CloseHandle(read_end);
    if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 1);
        ADD_FAILURE() << "still running";
    }
    GetExitCodeProcess(process.hProcess, &out.exit_code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return out;
}

TEST(StandInWebView, EachFailingCreationStepEndsStartUpWith101AndItsMessage) {
    ASSERT_FALSE(program_path().empty()) << "CORVESSA_EXE is not set";
    constexpr std::uint32_t kFailed = 0x80004005;         // E_FAIL
    constexpr std::uint32_t kAccessDenied = 0x80070005;  // E_ACCESSDENIED
    struct Step {
        const char* step;
        std::uint32_t result;
        const char* message;
    };
    const std::vector<Step> steps = {
        {"create", kAccessDenied, "cannot create the web view's environment (HRESULT 0x80070005)"},
        {"environment", kFailed, "cannot create the web view's environment (HRESULT 0x80004005)"},
        {"controller_call", kAccessDenied, "cannot create the web view (HRESULT 0x80070005)"},
        {"controller", kFailed, "cannot create the web view (HRESULT 0x80004005)"},
        {"webview", kFailed, "cannot reach the web view (HRESULT 0x80004005)"},
        {"script", kFailed, "cannot add the bridge script (HRESULT 0x80004005)"},
        {"navigate", kAccessDenied, "cannot open the page (HRESULT 0x80070005)"},
    };
    for (const Step& step : steps) {
        const Started run = run_copy(L"WebView2Loader.dll", {{"fail", {{step.step, step.result}}}});
        EXPECT_EQ(run.exit_code, 101u) << step.step << ": " << run.error_output;
        EXPECT_NE(run.error_output.find(std::string("error while running application: ") + step.message),
                  std::string::npos)
            << step.step << ": " << run.error_output;
    }
}

TEST(StandInWebView, ALoaderWithoutTheCreateFunctionEndsStartUpWith101) {
    ASSERT_FALSE(program_path().empty()) << "CORVESSA_EXE is not set";
    const Started run = run_copy(L"standin_without_create.dll", Json::object());
    EXPECT_EQ(run.exit_code, 101u) << run.error_output;
    EXPECT_NE(run.error_output.find("WebView2Loader.dll is not the WebView2 loader"), std::string::npos)
        << run.error_output;
}

TEST(StandInWebView, ACreationFailureInProcessLeavesNoObjectBehind) {
    // The same failures seen from inside: nothing the stand-in handed out is kept.
    for (const char* step : {"environment", "controller", "webview", "script"}) {
        const Outcome run = run_program([](Page&) {}, {{"fail", {{step, 0x80004005u}}}});
        EXPECT_FALSE(run.scenario_ran) << step;
        EXPECT_EQ(run.exit_code, 101) << step;
        EXPECT_NE(run.error_output.find("error while running application: "), std::string::npos) << step;
    }
}

// --- The command line's PDF: printed by a web view of its own ----------------

// A variable of this process, and of the programs it starts, for a while.
class ScopedEnvironment {
public:
    ScopedEnvironment(const wchar_t* name, const std::wstring& value) : name_(name) {
        if (auto old = win32::environment_variable(name)) old_ = std::move(*old);
        SetEnvironmentVariableW(name, value.c_str());
    }
    ~ScopedEnvironment() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const wchar_t* name_;
    std::optional<std::wstring> old_;
};

// corvessa.exe convert in.md out.pdf, its converter the fake one (found in
// the local application data folder), its web view the stand-in logging to a file.
struct CommandLinePdf {
    CommandLinePdf() {
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / L"local" / L"Pandoc");
        std::filesystem::create_directories(work);
        std::filesystem::copy_file(own_folder() + L"..\\fake_converter.exe", root / L"local" / L"Pandoc" / L"pandoc.exe");
        std::ofstream(work / L"in.md", std::ios::binary) << "# 标题\n\n正文。\n";
    }
    ~CommandLinePdf() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    CommandLinePdf(const CommandLinePdf&) = delete;
    CommandLinePdf& operator=(const CommandLinePdf&) = delete;

    Started run(Json config) {
        config["log_file"] = win32::narrow(log.native());
        const ScopedEnvironment local(L"LOCALAPPDATA", (root / L"local").native());
        // The converter's HTML, for the web view to print.
        const ScopedEnvironment html(L"CORVESSA_TEST_CONVERTER_WRITE",
                                     L"<!doctype html><html><head><title>标题</title></head><body><h1>标题</h1></body></html>");
        return run_copy(L"WebView2Loader.dll", config, L"convert in.md out.pdf", work);
    }
    std::vector<Json> logged(std::string_view name) const {
        std::vector<Json> out;
        std::ifstream in(log, std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            Json entry = Json::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("call", "") == name) out.push_back(std::move(entry));
        }
        return out;
    }
    std::string output() const {
        std::ifstream in(work / L"out.pdf", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::filesystem::path root = std::filesystem::temp_directory_path() /
                                 (L"corvessa-command-line-pdf-" + std::to_wstring(GetCurrentProcessId()));
    std::filesystem::path work = root / L"work";
    std::filesystem::path log = root / L"standin.log";
};

// Where a wkhtmltopdf is found the converter prints with it and no web view
// is involved. Wine finds the host's /usr/bin/wkhtmltopdf as such, so
// scripts/test-windows.sh runs these again with it hidden.
#define SKIP_WHERE_WKHTMLTOPDF_IS_FOUND()                                                                  \
    if (pdf_engine_installed()) {                                                                          \
        GTEST_SKIP() << "a wkhtmltopdf is found (" << find_pdf_engine() << "): the converter prints with it"; \
    }

TEST(StandInWebView, CommandLinePrintsPdfThroughTheWebViewOnA4WithoutHeaderAndWritesItWhole) {
    ASSERT_FALSE(program_path().empty()) << "CORVESSA_EXE is not set";
    SKIP_WHERE_WKHTMLTOPDF_IS_FOUND();
    CommandLinePdf pdf;
    const Started run = pdf.run(Json::object());
    EXPECT_EQ(run.exit_code, 0u) << run.error_output;
    EXPECT_NE(run.error_output.find("✅ 转换成功: out.pdf"), std::string::npos) << run.error_output;
    const auto prints = pdf.logged("PrintToPdf");
    ASSERT_EQ(prints.size(), 1u) << run.error_output;
    const Json& settings = prints[0]["settings"];
    expect_a4_with_backgrounds_and_no_header(settings);
    EXPECT_EQ(prints[0]["source"].get<std::string>().rfind(win32::narrow(std::wstring(kPrintOrigin)) + "/", 0), 0u)
        << prints[0].dump();
    // Exactly what the web view wrote, and nothing of the print left beside it.
    EXPECT_EQ(pdf.output(), "%PDF-1.4\n% stand-in\n%%EOF\n");
    EXPECT_FALSE(std::filesystem::exists(win32::widen(prints[0]["path"].get<std::string>()).value()));
    EXPECT_EQ(pdf.logged("Controller.Close").size(), 1u);
}

TEST(StandInWebView, CommandLineWithoutAPrintingRuntimeSaysWhatTheWindowProgramSays) {
    ASSERT_FALSE(program_path().empty()) << "CORVESSA_EXE is not set";
    SKIP_WHERE_WKHTMLTOPDF_IS_FOUND();
    CommandLinePdf pdf;
    for (const char* version : {"", "94.0.992.31"}) {
        const Started run = pdf.run({{"version", version}});
        EXPECT_EQ(run.exit_code, 1u) << version << ": " << run.error_output;
        EXPECT_NE(run.error_output.find(std::string(kNoPdfEngineMessage)), std::string::npos)
            << version << ": " << run.error_output;
        EXPECT_TRUE(pdf.logged("PrintToPdf").empty()) << version;
        EXPECT_FALSE(std::filesystem::exists(pdf.work / L"out.pdf")) << version;
    }
}

// No converter to be found: the command line converts with the built-in
// engine, its page in a view of the command line's own thread (the stand-in
// plays the page).
TEST(StandInWebView, CommandLineConvertsWithTheBuiltInEngineWhenNoConverterIsFound) {
    ASSERT_FALSE(program_path().empty()) << "CORVESSA_EXE is not set";
    const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                       (L"corvessa-command-line-engine-" + std::to_wstring(GetCurrentProcessId()));
    std::filesystem::remove_all(root);
    for (const wchar_t* folder : {L"local", L"work", L"engine"}) std::filesystem::create_directories(root / folder);
    std::ofstream(root / L"engine" / L"engine.html", std::ios::binary) << "<!doctype html><title>engine</title>";
    std::ofstream(root / L"work" / L"in.md", std::ios::binary) << "# 标题\n\n正文。\n";
    const std::filesystem::path log = root / L"standin.log";
    const std::string output = "<h1 id=\"标题\">标题</h1>\n<p>正文。</p>\n";
    Started run;
    {
        const ScopedEnvironment local(L"LOCALAPPDATA", (root / L"local").native());
        const ScopedEnvironment page(L"CORVESSA_ENGINE_PAGE", (root / L"engine").native());
        run = run_copy(L"WebView2Loader.dll",
                       {{"engine_page", {{"output", output}}}, {"log_file", win32::narrow(log.native())}},
                       L"convert in.md out.html", root / L"work");
    }
    std::vector<Json> logged;
    {
        std::ifstream in(log, std::ios::binary);
        for (std::string line; std::getline(in, line);) logged.push_back(Json::parse(line, nullptr, false));
    }
    auto named = [&](std::string_view name) {
        std::vector<Json> out;
        for (const Json& entry : logged) {
            if (entry.is_object() && entry.value("call", "") == name) out.push_back(entry);
        }
        return out;
    };
    EXPECT_EQ(run.exit_code, 0u) << run.error_output;
    EXPECT_NE(run.error_output.find("✅ 转换成功: out.html"), std::string::npos) << run.error_output;
    std::ifstream written(root / L"work" / L"out.html", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), std::istreambuf_iterator<char>()), output);
    // The engine page on its own origin, the job as meant.
    const auto opened = named("Navigate");
    ASSERT_EQ(opened.size(), 1u) << run.error_output;
    EXPECT_EQ(opened[0]["uri"], kEnginePage);
    const auto jobs = named("engine_page_job");
    ASSERT_FALSE(jobs.empty());
    EXPECT_EQ(jobs.back()["request"]["options"]["to"], "html") << jobs.back().dump();
    EXPECT_EQ(jobs.back()["request"]["input"]["name"], "in.md") << jobs.back().dump();
    EXPECT_EQ(named("Controller.Close").size(), 1u) << "the engine's view closed with the program";
    written.close();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

}  // namespace
}  // namespace corvessa::test
