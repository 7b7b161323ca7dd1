// Handing work to a thread's message loop on Windows, from any thread: the
// window's main thread, or the command line's web-view thread. The twin of
// main_thread_gtk.hpp.
#pragma once

#include <windows.h>

#include <functional>

namespace corvessa::win32 {

// Queues a function on a thread's message loop from any thread.
using PostToMain = std::function<void(std::move_only_function<void()>)>;

// A message-only window of the thread that creates it, running the functions
// posted to it; a dialog's own message loop runs them too.
class ThreadQueue {
public:
    ThreadQueue() = default;
    ThreadQueue(const ThreadQueue&) = delete;
    ThreadQueue& operator=(const ThreadQueue&) = delete;
    // On the queue's thread: functions still queued are released here, unrun.
    ~ThreadQueue() { close(); }

    // On the queue's thread; false with GetLastError() set when it cannot.
    bool create(HINSTANCE instance);

    // Any thread, once created. After close(), the function is dropped
    // unreleased: what it holds belongs to the queue's thread.
    void post(std::move_only_function<void()> task) const;

    // On the queue's thread, before it ends: releases what is still queued,
    // unrun, and takes no more.
    void close();

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

    HWND window_ = nullptr;  // set before any post, then only read
    bool closed_ = false;    // the queue's thread's own
};

}  // namespace corvessa::win32
