// The main window's close during a conversion, on a real window without a web
// view: the owned question with its two answers, and the end of the session.
// The conversion is the real command on the real worker, with a converter
// that runs until it is stopped and then takes a while to clean up.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_test_support.hpp"
#include "conversion/process/process_win32.hpp"
#include "main/bridge/bridge.hpp"
#include "main/bridge/output_opener.hpp"
#include "main/bridge/serial_executor.hpp"
#include "main/facilities/close_question.hpp"
#include "main/facilities/dialogs_win32.hpp"
#include "main/window/main_window_win32.hpp"
#include "platform/text_win32.hpp"

namespace corvessa::test {
namespace {

using namespace std::chrono_literals;

// The private message that tasks_ handles: its lparam carries a heap-allocated task from
// post_to_main, which run_task takes back and runs. WM_APP plus an offset lies in the
// application's own range, so it cannot collide with system messages.
constexpr UINT kRunTask = WM_APP + 7;
constexpr std::string_view kTitle = "Corvessa 万能文档转换";

// A converter that works until stopped, then cleans up for a moment.
struct StoppableConverter {
    // Set on the worker thread when run begins; start_conversion pumps messages until it reads
    // true, so no close is posted before the conversion is really under way.
    std::atomic<bool> started{false};
    // Set only once the stop token has fired, so it stays false through a "keep converting" answer
    // and a dismissed question.
    std::atomic<bool> stopped{false};
    // Set only after the 300 ms pause, so a window that is gone while this is still false was
    // closed before cleanup ended.
    std::atomic<bool> cleaned_up{false};

    // Blocks until a stop is requested on context.stop, marks the stop, spends 300 ms on cleanup,
    // then returns the stopped result that the tests compare field by field.
    ConvertResult run(const ConvertContext& context) {
        started = true;
        // Nothing ever notifies this mutex and condition variable; they exist only so the
        // stop-token wait has something to block on.
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        // The predicate is always false, so this overload of wait returns only when a stop is
        // requested on the token and never on a spurious wake.
        wake.wait(lock, context.stop, [] { return false; });
        stopped = true;
        // This pause is the gap in which a close could finish too early; the tests check
        // cleaned_up once the window is gone.
        std::this_thread::sleep_for(300ms);  // ending the converter's processes, removing its folder
        cleaned_up = true;
        return {.success = false, .message = std::string(kStoppedMessage), .output_path = ""};
    }
};

// The open actions play no part here.
struct UnusedOpener final : OutputOpener {
    // Each action reports an error to done at once, on the caller's thread.
    void open_file(const std::string&, Done done) override { done(std::unexpected(std::string("unused"))); }
    void show_in_folder(const std::string&, Done done) override { done(std::unexpected(std::string("unused"))); }
};

// A plain window whose close and session messages go to the closer under test.
class CloseFixture : public ::testing::Test {
protected:
    // The closer is built before either window exists, so every message the main window gets from
    // creation on can reach it. The tasks window is created before the main window, so the
    // executor always has a target for its posts.
    void SetUp() override {
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof(window_class);
        window_class.lpfnWndProc = &CloseFixture::procedure;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"CorvessaCloseTest";
        // A later test in the same process registers the same name again; that call fails with the
        // class already present, and the earlier class, which has the same procedure, stays in
        // use.
        RegisterClassExW(&window_class);
        // work_pending reports work while the executor is not idle, that is, while the convert
        // task is queued, running or has an answer still to deliver. ask_stop counts each question
        // and shows the real dialog. after_page_caught_up runs its continuation at once, because
        // no page is involved here.
        closer_.emplace(conversions_,
                        win32::WindowCloser::Hooks{
                            .work_pending = [this] { return !executor_.idle(); },
                            .ask_stop = [this](HWND owner) {
                                // The tests compare this count with 0, 1 and 2.
                                ++questions_;
                                return ask_stop_conversion(owner, std::string(kTitle));
                            },
                            .after_page_caught_up = [](std::function<void()> then) { then(); },
                        });
        // Once the conversion's answer has been delivered and the executor is idle, the closer
        // learns that the work is done and can finish a close that is waiting. The IsWindow check
        // matters because the idle callback can also fire after the window is destroyed, for
        // example while TearDown drains the queue.
        executor_.on_idle([this] {
            if (IsWindow(window_)) closer_->work_done(window_);
        });
        WNDCLASSEXW tasks_class{};
        tasks_class.cbSize = sizeof(tasks_class);
        tasks_class.lpfnWndProc = &CloseFixture::run_task;
        tasks_class.hInstance = GetModuleHandleW(nullptr);
        tasks_class.lpszClassName = L"CorvessaCloseTestTasks";
        RegisterClassExW(&tasks_class);
        // With HWND_MESSAGE as parent this window is never shown. Its owner is null, so
        // find_question's search for windows owned by window_ never picks it.
        tasks_ = CreateWindowExW(0, L"CorvessaCloseTestTasks", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(tasks_, nullptr);
        // The last argument, this, reaches procedure through WM_NCCREATE's CREATESTRUCTW, where it
        // is stored in the window's user data.
        window_ = CreateWindowExW(0, L"CorvessaCloseTest", L"Corvessa 万能文档转换", WS_OVERLAPPEDWINDOW,
                                  100, 100, 600, 400, nullptr, nullptr, GetModuleHandleW(nullptr), this);
        ASSERT_NE(window_, nullptr);
        ShowWindow(window_, SW_SHOWNORMAL);
    }

    void TearDown() override {
        // Nothing left running for the worker to wait on.
        conversions_.stop();
        pump_until([&] { return executor_.idle(); });
        // Tests that close the window have already destroyed it.
        if (IsWindow(window_)) DestroyWindow(window_);
        DestroyWindow(tasks_);
    }

    // Messages that arrive before WM_NCCREATE find zero in the user data and get default handling
    // only. From WM_NCCREATE on, each message is offered to the closer first.
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<CloseFixture*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self != nullptr && self->closer_) {
            // A value in the optional means the closer handled the message and that value is the
            // result. An empty optional falls through to DefWindowProcW.
            if (auto handled = self->closer_->handle(window, message, wparam, lparam)) return *handled;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

    // The worker's answers come back on this thread through a message-only
    // window, as in the program.
    void post_to_main(std::move_only_function<void()> task) {
        // PostMessageW can be called from the worker thread, and the message is handled on the
        // thread that created tasks_, the test's thread. Ownership of the heap task passes through
        // lparam.
        PostMessageW(tasks_, kRunTask, 0,
                     reinterpret_cast<LPARAM>(new std::move_only_function<void()>(std::move(task))));
    }
    static LRESULT CALLBACK run_task(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == kRunTask) {
            // The unique_ptr takes back the task allocated in post_to_main and deletes it after it
            // has run.
            std::unique_ptr<std::move_only_function<void()>> task(
                reinterpret_cast<std::move_only_function<void()>*>(lparam));
            (*task)();
            return 0;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

    static void dispatch(const MSG& msg) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }

    // Runs this thread's messages until done() or the time is up.
    template <typename Done>
    bool pump_until(Done done, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            // The wait returns on any queued message, including ones that arrived earlier, or
            // after 20 ms at most. So conditions changed by another thread, such as
            // converter_.started, are checked again at least every 20 ms.
            MsgWaitForMultipleObjectsEx(0, nullptr, 20, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) dispatch(msg);
        }
        return true;
    }
    void pump_for(std::chrono::milliseconds time) {
        const auto until = std::chrono::steady_clock::now() + time;
        // The limit is one second longer than the wanted time, so the clock condition always ends
        // the loop and the boolean result can be ignored. For example, pump_for(300ms) runs for
        // about 300 ms under a limit of 1.3 s.
        pump_until([&] { return std::chrono::steady_clock::now() >= until; }, time + 1s);
    }

    void start_conversion() {
        // answer_ is filled only when the command's answer has come back to this thread through
        // the executor. The second test expects it to stay empty while the conversion keeps
        // running.
        AnswerFn done = [this](Answer answer) { answer_ = std::move(answer); };
        const RequestJson args = {{"input", "C:\\in.md"}, {"output", "C:\\out.docx"}, {"from", "md"}, {"to", "docx"}};
        ASSERT_TRUE(command_.call("convert_file", args, done));
        // The converter runs on the worker thread, but this thread must keep pumping so that the
        // executor's posted tasks are handled in the meantime.
        ASSERT_TRUE(pump_until([&] { return converter_.started.load(); }));
        ASSERT_TRUE(conversions_.running());
    }

    // The hooks of a thread message loop do not see the dialog's own loop, so
    // the question is found and answered from another thread.
    struct Question {
        // The fields are filled on the answering thread: the dialog, its owner, its caption, the
        // text of every child joined with newlines, and the texts of its visible buttons in the
        // order they were enumerated.
        HWND dialog = nullptr;
        HWND owner = nullptr;
        std::wstring title;
        std::wstring texts;
        std::vector<std::wstring> buttons;
    };
    std::jthread answer_question(std::wstring button, Question& seen) {
        // Polls every 50 ms for up to 20 s. The dialog is modal and runs its own loop inside the
        // main thread's WM_CLOSE handling, so only another thread can find and answer it. If no
        // button text equals the one asked for, nothing is clicked and the dialog stays up.
        return std::jthread([this, button = std::move(button), &seen] {
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (std::chrono::steady_clock::now() < deadline) {
                HWND dialog = find_question();
                if (dialog != nullptr) {
                    std::this_thread::sleep_for(200ms);  // shown and painted
                    seen.dialog = dialog;
                    seen.owner = GetWindow(dialog, GW_OWNER);
                    seen.title = text_of(dialog);
                    HWND chosen = nullptr;
                    for (HWND child : children_of(dialog)) {
                        const std::wstring text = text_of(child);
                        seen.texts += text + L"\n";
                        if (class_of(child) == L"Button" && IsWindowVisible(child)) {
                            seen.buttons.push_back(text);
                            if (text == button) chosen = child;
                        }
                    }
                    // CORVESSA_QUESTION_SCREENSHOT names a BMP file for the question as shown.
                    if (auto file = win32::environment_variable(L"CORVESSA_QUESTION_SCREENSHOT")) {
                        save_screenshot(dialog, *file);
                    }
                    // The click is posted rather than sent, so this thread never waits on the
                    // dialog; the dialog's own loop handles it on the main thread.
                    if (chosen != nullptr) PostMessageW(chosen, BM_CLICK, 0, 0);
                    return;
                }
                std::this_thread::sleep_for(50ms);
            }
        });
    }

    // Lists the top-level windows of the test's thread and returns the first visible one that
    // window_ owns, or null when no question is showing.
    HWND find_question() const {
        struct Search {
            DWORD thread;
            HWND window;
            HWND found;
        } search{main_thread_, window_, nullptr};
        EnumThreadWindows(
            main_thread_,
            [](HWND candidate, LPARAM param) -> BOOL {
                auto* s = reinterpret_cast<Search*>(param);
                if (candidate != s->window && IsWindowVisible(candidate) &&
                    GetWindow(candidate, GW_OWNER) == s->window) {
                    s->found = candidate;
                    // Returning FALSE ends the enumeration at the first match.
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&search));
        return search.found;
    }

    static std::wstring text_of(HWND window) {
        wchar_t text[1024] = {};
        // This is called from the answering thread on the main thread's windows. The 2 s timeout
        // with SMTO_ABORTIFHUNG keeps it from waiting on a thread that has stopped responding. The
        // buffer is zeroed, so a send that fails or times out gives an empty string, and longer
        // texts are cut at 1024 characters.
        SendMessageTimeoutW(window, WM_GETTEXT, std::size(text), reinterpret_cast<LPARAM>(text),
                            SMTO_ABORTIFHUNG, 2000, nullptr);
        return text;
    }
    static std::wstring class_of(HWND window) {
        wchar_t name[256] = {};
        // The buffer is zeroed, so a failed call gives an empty name.
        GetClassNameW(window, name, static_cast<int>(std::size(name)));
        return name;
    }
    static std::vector<HWND> children_of(HWND parent) {
        std::vector<HWND> out;
        // EnumChildWindows also visits children of children, so controls nested at any depth are
        // collected.
        EnumChildWindows(
            parent,
            [](HWND child, LPARAM param) -> BOOL {
                reinterpret_cast<std::vector<HWND>*>(param)->push_back(child);
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&out));
        return out;
    }

    // If the text cannot be widened, value() throws, and that fails the test.
    static std::wstring wide(std::string_view text) { return win32::widen(text).value(); }

    // Captured when the fixture is built, on the test's thread. find_question runs on the
    // answering thread, where GetCurrentThreadId would name the wrong thread.
    DWORD main_thread_ = GetCurrentThreadId();
    ConversionControl conversions_;
    StoppableConverter converter_;
    int questions_ = 0;
    std::optional<Answer> answer_;
    std::optional<win32::WindowCloser> closer_;
    HWND tasks_ = nullptr;
    HWND window_ = nullptr;
    // Every completion the executor hands back is posted to this thread through tasks_.
    SerialExecutor executor_{[this](std::move_only_function<void()> task) { post_to_main(std::move(task)); }};
    UnusedOpener opener_;
    // Declared last, so the executor, the conversion control, the opener and the converter it
    // refers to are all built before it and destroyed after it. The request is ignored; every call
    // runs the stoppable converter.
    ConvertCommand command_{executor_, conversions_, opener_,
                            [this](ConvertRequest, const ConvertContext& context) { return converter_.run(context); }};
};

// With the executor idle, work_pending is false, so WM_CLOSE destroys the window without asking.
TEST_F(CloseFixture, ClosesAtOnceWithoutAQuestionWhenNothingRuns) {
    PostMessageW(window_, WM_CLOSE, 0, 0);
    ASSERT_TRUE(pump_until([&] { return !IsWindow(window_); }));
    EXPECT_EQ(questions_, 0);
}

TEST_F(CloseFixture, AsksInAnOwnedDialogThenKeepsConvertingOrStopsAndCloses) {
    start_conversion();

    // "继续转换": the question goes, the window and the conversion stay.
    Question first;
    std::jthread keep = answer_question(wide(kKeepConverting), first);
    PostMessageW(window_, WM_CLOSE, 0, 0);
    // This waits until the question has been asked, recorded by the answering thread and taken
    // down again.
    ASSERT_TRUE(pump_until([&] { return questions_ == 1 && find_question() == nullptr && first.dialog != nullptr; }));
    keep.join();
    EXPECT_EQ(first.owner, window_) << "the question is owned by the window";
    EXPECT_EQ(first.title, wide(kTitle));
    EXPECT_NE(first.texts.find(wide(kCloseQuestion)), std::wstring::npos) << win32::narrow(first.texts);
    // The expected order is the order in which EnumChildWindows visits the dialog's buttons.
    EXPECT_EQ(first.buttons, (std::vector<std::wstring>{wide(kStopAndClose), wide(kKeepConverting)}));
    // Pumping on for a while lets a late stop or close show up before the state is checked.
    pump_for(300ms);
    EXPECT_TRUE(IsWindow(window_));
    EXPECT_TRUE(conversions_.running());
    EXPECT_FALSE(converter_.stopped);
    EXPECT_FALSE(answer_.has_value());

    // "停止并关闭": the conversion stops, its answer reaches the page, then the window closes.
    Question second;
    std::jthread stop = answer_question(wide(kStopAndClose), second);
    PostMessageW(window_, WM_CLOSE, 0, 0);
    // The window goes only after the conversion has finished: the stop wakes the converter, its
    // answer is posted back, the executor turns idle, and work_done lets the close finish.
    ASSERT_TRUE(pump_until([&] { return !IsWindow(window_); }));
    stop.join();
    EXPECT_EQ(questions_, 2);
    EXPECT_TRUE(converter_.stopped);
    // cleaned_up is set 300 ms after stopped, so this fails if the window closed before the answer
    // arrived.
    EXPECT_TRUE(converter_.cleaned_up) << "closed before the conversion had cleaned up";
    ASSERT_TRUE(answer_.has_value());
    ASSERT_TRUE(answer_->has_value()) << answer_->error();
    // The fields match what StoppableConverter::run returns on stop.
    EXPECT_EQ((**answer_)["success"], false);
    EXPECT_EQ((**answer_)["message"], std::string(kStoppedMessage));
    EXPECT_EQ((**answer_)["output_path"], "");
    EXPECT_FALSE(conversions_.running());
}

TEST_F(CloseFixture, DismissingTheQuestionKeepsConverting) {
    start_conversion();
    // The question's own close button.
    std::jthread dismiss([this] {
        for (int i = 0; i < 400; ++i) {
            if (HWND dialog = find_question()) {
                std::this_thread::sleep_for(200ms);
                PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
    });
    PostMessageW(window_, WM_CLOSE, 0, 0);
    ASSERT_TRUE(pump_until([&] { return questions_ == 1 && find_question() == nullptr; }));
    dismiss.join();
    pump_for(300ms);
    EXPECT_TRUE(IsWindow(window_));
    EXPECT_FALSE(converter_.stopped);
    EXPECT_TRUE(conversions_.running());
}

// SendMessageW on the window's own thread runs the window procedure directly, so each check below
// sees the state as the handler left it.
TEST_F(CloseFixture, SessionEndStopsTheConversionAndClosesBeforeAnswering) {
    start_conversion();
    // The question of the session end is answered yes, and nothing stops yet.
    EXPECT_EQ(SendMessageW(window_, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
    EXPECT_FALSE(converter_.stopped);
    // A session end that was cancelled changes nothing.
    SendMessageW(window_, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
    EXPECT_TRUE(IsWindow(window_));
    EXPECT_FALSE(converter_.stopped);
    // The end itself: when the message returns, the conversion has stopped
    // and cleaned up, its answer is in, and the window is gone; no question.
    SendMessageW(window_, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    // Because cleaned_up is already true when the send returns, the WM_ENDSESSION handler must
    // have waited at least the converter's 300 ms cleanup before returning.
    EXPECT_TRUE(converter_.stopped);
    EXPECT_TRUE(converter_.cleaned_up);
    EXPECT_TRUE(answer_.has_value());
    EXPECT_FALSE(conversions_.running());
    EXPECT_FALSE(IsWindow(window_));
    EXPECT_EQ(questions_, 0);
}

}  // namespace
}  // namespace corvessa::test
