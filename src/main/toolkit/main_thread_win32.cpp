#include "main/toolkit/main_thread_win32.hpp"

#include <memory>
#include <utility>

namespace corvessa::win32 {

namespace {
// One function, carried by a posted message.
constexpr UINT kRunTask = WM_APP + 1;
using Task = std::move_only_function<void()>;
constexpr const wchar_t* kClassName = L"CorvessaThreadQueue";
}  // namespace

void ThreadQueue::close() {
    if (window_ == nullptr || closed_) return;
    closed_ = true;
    MSG msg;
    while (PeekMessageW(&msg, window_, kRunTask, kRunTask, PM_REMOVE)) {
        delete reinterpret_cast<Task*>(msg.lParam);
    }
    DestroyWindow(window_);
}

bool ThreadQueue::create(HINSTANCE instance) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &ThreadQueue::procedure;
    window_class.hInstance = instance;
    window_class.lpszClassName = kClassName;
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return false;
    }
    window_ = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
    return window_ != nullptr;
}

void ThreadQueue::post(Task task) const {
    auto* held = new Task(std::move(task));
    // A thread's queue holds 10,000 messages; a full one empties as its
    // thread runs, so try again.
    while (window_ != nullptr && IsWindow(window_)) {
        if (PostMessageW(window_, kRunTask, 0, reinterpret_cast<LPARAM>(held))) {
            return;
        }
        Sleep(10);
    }
    // Only once the queue's thread has ended: the function is left unreleased,
    // as what it holds belongs to that thread.
}

LRESULT CALLBACK ThreadQueue::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kRunTask) {
        const std::unique_ptr<Task> task(reinterpret_cast<Task*>(lparam));
        (*task)();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace corvessa::win32
