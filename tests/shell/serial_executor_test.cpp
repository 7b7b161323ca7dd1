// The conversion worker: one job at a time, in order, every call answered on
// the thread that plays the main thread here.
#include "main/bridge/serial_executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvessa {
namespace {

using namespace std::chrono_literals;

// A main loop of its own: posted functions run when the test pumps it.
class MainQueue {
public:
    // Gives the executor a poster that captures this queue, so the queue must outlive the
    // executor; each test declares it before the executor, so it is destroyed last.
    SerialExecutor::PostToMain poster() {
        return [this](std::move_only_function<void()> fn) {
            {
                std::lock_guard lock(mutex_);
                queue_.push_back(std::move(fn));
            }
            // Notifies only after the block has released the lock, so the woken pump can take the
            // mutex at once.
            wake_.notify_one();
        };
    }

    // Runs posted functions until done() holds; false on timeout.
    template <typename Done>
    bool pump_until(Done done, std::chrono::seconds timeout = 30s) {
        // One deadline for the whole pump: the timeout bounds all the waits together, not each
        // one.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // done() is checked before each wait, so a condition that is already true returns at once
        // and leaves anything queued unrun.
        while (!done()) {
            std::move_only_function<void()> fn;
            {
                std::unique_lock lock(mutex_);
                // The predicate form re-checks the queue after a spurious wake; false means the
                // deadline passed with nothing posted.
                if (!wake_.wait_until(lock, deadline, [this] { return !queue_.empty(); })) {
                    return false;
                }
                fn = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs outside the lock, so a posted function that posts again through poster() does
            // not block on mutex_.
            fn();
        }
        return true;
    }

    std::size_t waiting() {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::move_only_function<void()>> queue_;
};

TEST(SerialExecutor, RunsManyCallsOneAtATimeInOrderAndAnswersEach) {
    constexpr int kCalls = 150;
    MainQueue main;
    SerialExecutor executor(main.poster());
    const auto main_thread = std::this_thread::get_id();

    std::mutex started_mutex;
    std::vector<int> started;
    std::atomic<int> running{0};
    std::atomic<int> most_at_once{0};
    std::atomic<bool> ran_on_main{false};
    std::vector<int> answered;  // main thread only
    std::vector<int> answers_per_call(kCalls, 0);

    for (int i = 0; i < kCalls; ++i) {
        executor.run(
            [&, i]() -> Answer {
                // running counts the job bodies inside at once; the compare-exchange loop raises
                // most_at_once to the highest count seen, and a failed exchange reloads seen, so
                // the loop stops once another thread has stored as much.
                const int now = ++running;
                int seen = most_at_once.load();
                while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
                }
                {
                    std::lock_guard lock(started_mutex);
                    started.push_back(i);
                }
                // A job body running on the test thread would mean the executor did not run it on
                // a worker of its own.
                if (std::this_thread::get_id() == main_thread) {
                    ran_on_main = true;
                }
                // Long enough that overlapping jobs would be seen.
                std::this_thread::sleep_for(200us);
                --running;
                // Each job answers its own index, so the answer callback can match the answer to
                // the call.
                return Json(i);
            },
            [&, i](Answer answer) {
                // Answers must arrive only through the posted functions the test pumps, hence on
                // this thread.
                EXPECT_EQ(std::this_thread::get_id(), main_thread);
                ASSERT_TRUE(answer.has_value());
                EXPECT_EQ(answer->get<int>(), i);
                ++answers_per_call[i];
                answered.push_back(i);
            });
    }
    // Nothing pumps before this line, so no answer has been handed over and all 150 calls still
    // count as pending.
    EXPECT_EQ(executor.pending(), static_cast<std::size_t>(kCalls));
    ASSERT_TRUE(main.pump_until([&] { return answered.size() == kCalls; }));

    std::vector<int> in_order(kCalls);
    for (int i = 0; i < kCalls; ++i) {
        in_order[i] = i;
    }
    EXPECT_EQ(started, in_order);
    EXPECT_EQ(answered, in_order);
    EXPECT_EQ(answers_per_call, std::vector<int>(kCalls, 1));
    // A maximum of 1 over all 150 bodies shows that no two jobs overlapped.
    EXPECT_EQ(most_at_once.load(), 1);
    EXPECT_FALSE(ran_on_main.load());
    EXPECT_TRUE(executor.idle());
}

TEST(SerialExecutor, AJobWaitsUntilTheOneBeforeItHasEnded) {
    MainQueue main;
    SerialExecutor executor(main.poster());
    std::mutex gate;
    std::unique_lock hold(gate);  // the first job blocks on it
    std::atomic<bool> second_started{false};
    std::vector<std::string> answers;
    executor.run(
        [&]() -> Answer {
            // Blocks until the test unlocks hold, keeping this job running while the second one is
            // checked.
            std::lock_guard wait(gate);
            return Json("first");
        },
        [&](Answer a) { answers.push_back(a ? a->dump() : a.error()); });
    executor.run(
        [&]() -> Answer {
            second_started = true;
            return Json("second");
        },
        [&](Answer a) { answers.push_back(a ? a->dump() : a.error()); });
    // Gives the worker time to reach the second job if it would start it early; meanwhile no
    // answer is posted and both calls stay pending.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(second_started.load());
    EXPECT_EQ(main.waiting(), 0u);
    EXPECT_EQ(executor.pending(), 2u);
    hold.unlock();
    ASSERT_TRUE(main.pump_until([&] { return answers.size() == 2; }));
    // dump() serialises the JSON string, so the answers keep their quotes.
    EXPECT_EQ(answers, (std::vector<std::string>{R"("first")", R"("second")"}));
}

TEST(SerialExecutor, IdleCallbackComesAfterTheLastAnswerWasHandedOver) {
    MainQueue main;
    SerialExecutor executor(main.poster());
    std::vector<std::string> events;
    executor.on_idle([&] {
        events.push_back("idle " + std::to_string(executor.pending()));
    });
    for (int i = 0; i < 3; ++i) {
        executor.run([i]() -> Answer { return Json(i); },
                     [&](Answer a) {
                         // The count includes the call being answered: answering call 0 of 3
                         // reports 3, and the last one reports 1.
                         events.push_back("answer " + std::to_string(a->get<int>()) + " pending " +
                                          std::to_string(executor.pending()));
                     });
    }
    // Pumps until the last event is the idle one, since idle comes after every answer.
    ASSERT_TRUE(main.pump_until([&] { return !events.empty() && events.back().starts_with("idle"); }));
    EXPECT_EQ(events, (std::vector<std::string>{"answer 0 pending 3", "answer 1 pending 2",
                                                "answer 2 pending 1", "idle 0"}));
}

TEST(SerialExecutor, AThrowingJobIsAnsweredAndTheNextOneStillRuns) {
    MainQueue main;
    SerialExecutor executor(main.poster());
    std::vector<Answer> answers;
    executor.run([]() -> Answer { throw std::runtime_error("boom"); },
                 [&](Answer a) { answers.push_back(std::move(a)); });
    executor.run([]() -> Answer { throw 42; }, [&](Answer a) { answers.push_back(std::move(a)); });
    executor.run([]() -> Answer { return Json(true); },
                 [&](Answer a) { answers.push_back(std::move(a)); });
    ASSERT_TRUE(main.pump_until([&] { return answers.size() == 3; }));
    ASSERT_FALSE(answers[0].has_value());
    // A thrown std::exception becomes an error with its what() text after the prefix.
    EXPECT_EQ(answers[0].error(), "job failed: boom");
    ASSERT_FALSE(answers[1].has_value());
    // A thrown value that is not a std::exception gets the bare prefix.
    EXPECT_EQ(answers[1].error(), "job failed");
    ASSERT_TRUE(answers[2].has_value());
    // The two failing jobs before it did not stop the queue.
    EXPECT_EQ(*answers[2], Json(true));
}

TEST(SerialExecutor, DestroyingWaitsForTheRunningJobAndDropsTheQueuedOnes) {
    MainQueue main;
    std::atomic<int> ran{0};
    std::atomic<bool> first_started{false};
    // Owned by the main thread; a dropped answer must be released there.
    auto main_thread = std::this_thread::get_id();
    // Records the thread that destroys it, to show where a dropped answer callback is released.
    struct ReleasedOn {
        explicit ReleasedOn(std::thread::id* where) : where(where) {}
        ReleasedOn(const ReleasedOn&) = delete;
        ~ReleasedOn() { *where = std::this_thread::get_id(); }
        std::thread::id* where;
    };
    std::thread::id dropped_released_on;
    {
        SerialExecutor executor(main.poster());
        executor.run(
            [&]() -> Answer {
                first_started = true;
                std::this_thread::sleep_for(100ms);
                ++ran;
                return Json(1);
            },
            [](Answer) {});
        // Only the second call's answer callback holds guard, so guard's destruction shows where
        // that dropped callback was released.
        auto guard = std::make_shared<ReleasedOn>(&dropped_released_on);
        executor.run(
            [&]() -> Answer {
                ++ran;
                return Json(2);
            },
            [guard = std::move(guard)](Answer) {});
        // The scope is left only after the first job has started, so the destructor meets one
        // running job and one queued job.
        while (!first_started) {
            std::this_thread::yield();
        }
    }
    // The queued second job never ran.
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(dropped_released_on, main_thread);
    // The finished job's answer was posted and is still safe to run.
    EXPECT_EQ(main.waiting(), 1u);
    // Runs the posted answer after the executor is gone; its callback captures nothing.
    EXPECT_TRUE(main.pump_until([&] { return main.waiting() == 0; }));
}

}  // namespace
}  // namespace corvessa
