// GTK on a thread of its own, for the command line, which has no main loop:
// started at the first use, shared by the printer and the built-in engine.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <glib.h>

namespace corvessa::gtk {

class ToolkitThread {
public:
    ToolkitThread() = default;
    ToolkitThread(const ToolkitThread&) = delete;
    ToolkitThread& operator=(const ToolkitThread&) = delete;
    // Ends the main loop and waits for it. Never on the thread itself.
    ~ToolkitThread();

    // Starts GTK and its main loop once; false when there is no display.
    bool started();

    // Runs `work` on the toolkit's thread and waits for it: for GTK objects
    // that must go on the thread that made them. Runs it here when the
    // toolkit never started.
    void run_and_wait(std::function<void()> work);

private:
    std::once_flag once_;
    bool started_ = false;
    std::thread thread_;
    std::atomic<GMainLoop*> loop_ = nullptr;
    std::promise<void> loop_ended_;
};

}  // namespace corvessa::gtk
