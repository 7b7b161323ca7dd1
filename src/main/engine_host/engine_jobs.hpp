// The built-in engine's job queue, apart from any toolkit: the jobs the
// workers queue, the one the page runs, the page's open engine:take, the
// idle time and the failures of the view. Each host gives the hooks below
// and keeps only its view, its files and its message transport.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "conversion/routes/builtin_engine.hpp"
#include "main/engine_host/builtin_engine_protocol.hpp"

namespace corvessa::engine_jobs {

using engine_protocol::EngineAnswer;

// What a job is answered with once the program is closing.
inline constexpr std::string_view kShuttingDown = "程序正在关闭";

// One message of the page, answered once by the host's transport.
class PageCall {
public:
    virtual ~PageCall() = default;
    // Inside the message's handler.
    virtual void reply(const std::string& reply_json) = 0;
    // Later, for an engine:take: when a job or a stop is there for it.
    virtual void settle(const std::string& reply_json) = 0;
};

// What the shared part asks of the host, always on the host's UI thread
// except post().
class EngineView {
public:
    virtual ~EngineView() = default;
    // To the UI thread, from any thread; keeps the host alive until it runs.
    virtual void post(std::move_only_function<void()> task) = 0;
    // Makes the hidden view and loads the page; a failure, now or later,
    // comes back through EngineJobs::view_failed().
    virtual void open() = 0;
    // Ends the view and its page; nothing of it calls back after.
    virtual void close() = 0;
    // A view is made (it may still be loading).
    virtual bool is_open() const = 0;
    // Starts the idle time; the host calls EngineJobs::idle_elapsed() once
    // it elapses. False when no timer could be had.
    virtual bool arm_timer() = 0;
    virtual void disarm_timer() = 0;
};

class EngineJobs {
public:
    explicit EngineJobs(EngineView& view) : view_(view) {}
    EngineJobs(const EngineJobs&) = delete;
    EngineJobs& operator=(const EngineJobs&) = delete;

    // Worker thread: queues the job, and waits for its answer or the stop.
    EngineAnswer run(const EngineJob& job, std::stop_token stop, const EnginePhaseReport& report);
    // Any thread: posts task unless shut down, atomically with shut_down().
    bool post_unless_closed(std::move_only_function<void()> task);

    // UI thread.
    void pump();
    void prepare();
    void stop_job(long long id);
    // Answers the running and every waiting job, refuses later ones and ends the view.
    void shut_down();
    // The view is gone: its page's state and the idle time are forgotten.
    void tear_down();
    // The view cannot go on: the running and every waiting job get error.
    // The view is closed from a posted task, as this may run inside one of
    // its events; jobs that come meanwhile start a new view then.
    void view_failed(const std::string& error);
    // The page's process ended: the running job gets error, waiting ones
    // start afresh in a new view.
    void page_died(const std::string& error);
    void idle_elapsed();
    // One message from the page, from the engine's own origin.
    void message(std::string_view text, std::unique_ptr<PageCall> call);

private:
    void finish(long long id, EngineAnswer outcome);
    void arm_idle_timer();
    void disarm_idle_timer();
    void settle_take(std::string_view value_json);
    void end_view_later();
    void answer(long long id, EngineAnswer outcome);
    // The running job (0: none) and every waiting one get error; with close, later ones are refused.
    void answer_all(long long running, const std::string& error, bool close);

    EngineView& view_;

    // Worker side, under mutex_.
    std::mutex mutex_;
    std::condition_variable_any answered_;
    std::deque<std::pair<long long, std::string>> queued_;
    std::map<long long, EngineAnswer> answers_;
    long long next_id_ = 1;
    bool closed_ = false;
    bool loaded_ = false;  // the page said its engine loaded

    // UI thread side.
    std::unique_ptr<PageCall> take_;  // the page's open engine:take
    long long running_ = 0;           // the job the page has, 0 when none
    bool stop_pending_ = false;
    bool timer_armed_ = false;
    unsigned generation_ = 0;  // which view a posted tear-down belongs to
};

}  // namespace corvessa::engine_jobs
