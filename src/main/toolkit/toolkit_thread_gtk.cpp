#include "main/toolkit/toolkit_thread_gtk.hpp"

#include <gtk/gtk.h>

#include <future>

#include "main/toolkit/main_thread_gtk.hpp"

namespace corvessa::gtk {

ToolkitThread::~ToolkitThread() {
    if (!thread_.joinable()) {
        return;
    }
    GMainLoop* loop = loop_.load();
    if (loop == nullptr) {
        thread_.join();  // GTK never started: the thread has ended
        return;
    }
    post_to_main_loop([loop] { g_main_loop_quit(loop); });
    loop_ended_.get_future().wait();
    // Not joined: WebKit's clean-up at the thread's exit waits for its own
    // processes and can hang once a web context has gone. The thread parks,
    // and the program, which is ending, takes it along.
    thread_.detach();
}

bool ToolkitThread::started() {
    std::call_once(once_, [this] {
        std::promise<bool> ready;
        std::future<bool> answer = ready.get_future();
        thread_ = std::thread([this, &ready] {
            if (!gtk_init_check(nullptr, nullptr)) {
                ready.set_value(false);
                return;
            }
            GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
            loop_ = loop;
            ready.set_value(true);
            g_main_loop_run(loop);
            g_main_loop_unref(loop);
            loop_ended_.set_value();
            std::promise<void>().get_future().wait();
        });
        started_ = answer.get();
    });
    return started_;
}

void ToolkitThread::run_and_wait(std::function<void()> work) {
    if (loop_.load() == nullptr) {
        work();
        return;
    }
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    post_to_main_loop([&work, &done] {
        work();
        done.set_value();
    });
    finished.wait();
}

}  // namespace corvessa::gtk
