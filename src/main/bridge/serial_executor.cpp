/*
 * Runs jobs one at a time, in order, on a single worker thread, and posts each answer back through
 * PostToMain. The posted callbacks hold only a weak pointer to the shared State, so an answer that
 * arrives after the executor is gone still reaches on_main but skips the bookkeeping. pending
 * counts jobs from run until their answer has been handled on the main thread, and the idle
 * callback fires when it returns to zero. Destruction stops the worker and discards queued jobs
 * without running them.
 */
#include "main/bridge/serial_executor.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace corvessa {

namespace {

struct Job {
    std::move_only_function<Answer()> work;
    std::move_only_function<void(Answer)> on_main;
};

// Any exception becomes an error answer, so no job can end the worker thread.
Answer run_guarded(std::move_only_function<Answer()>& work) {
    try {
        return work();
    } catch (const std::exception& e) {
        return std::unexpected(std::string("job failed: ") + e.what());
    } catch (...) {
        return std::unexpected(std::string("job failed"));
    }
}

}  // namespace

// Shared with the posted answers, which may run after the executor is gone.
struct SerialExecutor::State {
    PostToMain post;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> queue;  // guarded by mutex
    bool stopping = false;  // guarded by mutex
    // Main thread only.
    std::size_t pending = 0;
    std::function<void()> idle_callback;
    std::jthread worker;

    void work_loop(const std::weak_ptr<State>& weak) {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return stopping || !queue.empty(); });
                // Stopping is checked before the queue, so jobs still queued at shutdown never
                // run.
                if (stopping) {
                    return;
                }
                job = std::move(queue.front());
                queue.pop_front();
            }
            Answer answer = run_guarded(job.work);
            job.work = nullptr;
            // on_main may hold handles that belong to the main thread; it is
            // moved, never destroyed, here.
            post([weak, on_main = std::move(job.on_main),
                  answer = std::move(answer)]() mutable {
                on_main(std::move(answer));
                if (auto state = weak.lock()) {
                    state->answered();
                }
            });
        }
    }

    void answered() {
        // After two calls to run, pending is 2, and the idle callback fires only once the second
        // answer has been handled.
        if (--pending == 0 && idle_callback) {
            idle_callback();
        }
    }
};

SerialExecutor::SerialExecutor(PostToMain post) : state_(std::make_shared<State>()) {
    state_->post = std::move(post);
    state_->worker = std::jthread(
        [state = state_.get(), weak = std::weak_ptr<State>(state_)] { state->work_loop(weak); });
}

SerialExecutor::~SerialExecutor() {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        dropped.swap(state_->queue);
    }
    state_->wake.notify_all();
    // A job already running finishes and its answer is posted before join returns.
    state_->worker.join();
    // The dropped answers' handles are released here, on the main thread.
}

void SerialExecutor::run(std::move_only_function<Answer()> work,
                         std::move_only_function<void(Answer)> on_main) {
    // The count is raised before the job is queued, so pending() includes it at once.
    ++state_->pending;
    {
        std::lock_guard lock(state_->mutex);
        state_->queue.push_back(Job{.work = std::move(work), .on_main = std::move(on_main)});
    }
    state_->wake.notify_one();
}

std::size_t SerialExecutor::pending() const {
    return state_->pending;
}

void SerialExecutor::on_idle(std::function<void()> callback) {
    state_->idle_callback = std::move(callback);
}

}  // namespace corvessa
