#include "main/engine_host/engine_jobs.hpp"

#include <algorithm>

#include "conversion/convert_records.hpp"
#include "main/bridge/bridge.hpp"

namespace corvessa::engine_jobs {

using namespace engine_protocol;

EngineAnswer EngineJobs::run(const EngineJob& job, std::stop_token stop, const EnginePhaseReport& report) {
    std::string request = request_text(job);
    long long id = 0;
    {
        const std::lock_guard lock(mutex_);
        if (closed_) return std::unexpected(std::string(kShuttingDown));
        id = next_id_++;
        queued_.emplace_back(id, std::move(request));
    }
    view_.post([this] { pump(); });
    std::unique_lock lock(mutex_);
    // Woken at once by a stop, too.
    auto outcome = await_answer(lock, answered_, answers_, loaded_, id, stop, report);
    if (!outcome) {
        lock.unlock();
        view_.post([this, id] { stop_job(id); });
        return std::unexpected(std::string(kStoppedMessage));
    }
    return std::move(*outcome);
}

bool EngineJobs::post_unless_closed(std::move_only_function<void()> task) {
    const std::lock_guard lock(mutex_);
    if (closed_) return false;
    view_.post(std::move(task));
    return true;
}

void EngineJobs::pump() {
    bool wanted = false;
    {
        const std::lock_guard lock(mutex_);
        wanted = !queued_.empty();
    }
    // Started by a job (or prepare()), never by an answer or a stop alone. A
    // waiting job keeps the engine: an idle time armed before it came (by
    // prepare()) must not end a load it waits for.
    if (wanted) {
        disarm_idle_timer();
        if (!view_.is_open()) view_.open();
    }
    if (!take_ || running_ != 0) return;
    if (stop_pending_) {
        stop_pending_ = false;
        settle_take(kStopValue);
        return;
    }
    std::pair<long long, std::string> job;
    {
        const std::lock_guard lock(mutex_);
        if (queued_.empty()) return;
        job = std::move(queued_.front());
        queued_.pop_front();
    }
    disarm_idle_timer();
    running_ = job.first;
    settle_take(job_value(job.first, job.second));
}

void EngineJobs::prepare() {
    if (!view_.is_open()) view_.open();
    // Counted from the latest call, so that an engine loaded for an earlier
    // document is not ended just before this one's conversion.
    disarm_idle_timer();
    arm_idle_timer();
}

void EngineJobs::settle_take(std::string_view value_json) {
    if (auto call = std::exchange(take_, nullptr)) call->settle(ok_reply(value_json));
}

void EngineJobs::stop_job(long long id) {
    bool was_queued = false;
    {
        const std::lock_guard lock(mutex_);
        was_queued = std::erase_if(queued_, [id](const auto& job) { return job.first == id; }) > 0;
    }
    if (was_queued) {
        arm_idle_timer();
        return;
    }
    if (running_ != id) {
        // Answered just before the stop reached here: nobody reads it now.
        const std::lock_guard lock(mutex_);
        answers_.erase(id);
        return;
    }
    // The page ends its worker on a stop; the job's own answer is not waited for.
    running_ = 0;
    stop_pending_ = true;
    pump();
    arm_idle_timer();
}

void EngineJobs::answer(long long id, EngineAnswer outcome) {
    {
        const std::lock_guard lock(mutex_);
        answers_.insert_or_assign(id, std::move(outcome));
    }
    answered_.notify_all();
}

void EngineJobs::finish(long long id, EngineAnswer outcome) {
    if (id != running_) return;  // a stopped job's late answer
    running_ = 0;
    answer(id, std::move(outcome));
    pump();
    arm_idle_timer();
}

void EngineJobs::answer_all(long long running, const std::string& error, bool close) {
    {
        const std::lock_guard lock(mutex_);
        closed_ = closed_ || close;
        if (running != 0) answers_.insert_or_assign(running, std::unexpected(error));
        for (auto& [id, request] : queued_) answers_.insert_or_assign(id, std::unexpected(error));
        queued_.clear();
    }
    answered_.notify_all();
}

void EngineJobs::shut_down() {
    answer_all(running_, std::string(kShuttingDown), true);
    tear_down();
}

void EngineJobs::tear_down() {
    ++generation_;
    {
        const std::lock_guard lock(mutex_);
        loaded_ = false;
    }
    disarm_idle_timer();
    take_.reset();
    running_ = 0;
    stop_pending_ = false;
    view_.close();
}

void EngineJobs::end_view_later() {
    take_.reset();
    running_ = 0;
    stop_pending_ = false;
    view_.post([this, ended = ++generation_] {
        if (generation_ != ended) return;  // ended already, and maybe made anew
        tear_down();
        pump();
    });
}

void EngineJobs::view_failed(const std::string& error) {
    const long long running = running_;
    end_view_later();
    answer_all(running, error, false);
}

void EngineJobs::page_died(const std::string& error) {
    const long long running = running_;
    end_view_later();
    if (running != 0) answer(running, std::unexpected(error));
}

void EngineJobs::disarm_idle_timer() {
    if (timer_armed_) view_.disarm_timer();
    timer_armed_ = false;
}

void EngineJobs::arm_idle_timer() {
    if (!view_.is_open() || timer_armed_ || running_ != 0) return;
    {
        const std::lock_guard lock(mutex_);
        if (!queued_.empty()) return;
    }
    timer_armed_ = view_.arm_timer();
}

void EngineJobs::idle_elapsed() {
    disarm_idle_timer();
    bool waiting = false;
    {
        const std::lock_guard lock(mutex_);
        waiting = !queued_.empty();
    }
    if (running_ == 0 && !waiting) tear_down();
}

void EngineJobs::message(std::string_view text, std::unique_ptr<PageCall> call) {
    EngineMessage parsed = parse_message(text);
    switch (parsed.kind) {
        case EngineMessage::Kind::take:
            // A newer take stands for the page's one open call.
            take_ = std::move(call);
            pump();
            return;
        case EngineMessage::Kind::state:
            call->reply(ok_reply("null"));
            // A load that failed or was stopped leaves it unloaded: the job
            // waiting for it gets its answer, the next one a new load.
            if (parsed.loaded) {
                {
                    const std::lock_guard lock(mutex_);
                    loaded_ = *parsed.loaded;
                }
                answered_.notify_all();
            }
            return;
        case EngineMessage::Kind::done:
            call->reply(ok_reply("null"));
            finish(parsed.id, outcome_of(parsed.args));
            return;
        case EngineMessage::Kind::progress:
            // A PDF being read page by page; heard, nothing more to do yet.
            call->reply(ok_reply("null"));
            return;
        case EngineMessage::Kind::refused:
            break;
    }
    call->reply(refusal_reply(not_allowed_text(parsed.command)));
}

}  // namespace corvessa::engine_jobs
