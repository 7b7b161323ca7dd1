// One worker thread that runs jobs one after another, in the order given, and
// hands each answer back to the main thread. Conversions go through it, so a
// page that calls convert_file many times still starts one converter at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "main/bridge/bridge.hpp"

namespace corvessa {

class SerialExecutor final : public Executor {
public:
    // Queues a function to run on the main thread (g_idle_add, PostMessage...).
    // Called from the worker thread; must be safe to call from any thread.
    using PostToMain = std::function<void(std::move_only_function<void()>)>;

    explicit SerialExecutor(PostToMain post);
    // Drops the jobs still waiting (their answers never come) and waits for
    // the running one to end. Answers already posted stay safe to run.
    ~SerialExecutor() override;

    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    // Main thread. work runs on the worker after every earlier job has ended;
    // on_main gets its answer on the main thread. A job that throws answers
    // an error text.
    void run(std::move_only_function<Answer()> work,
             std::move_only_function<void(Answer)> on_main) override;

    // Main thread. Jobs whose answer has not yet been handed to on_main.
    std::size_t pending() const;
    bool idle() const { return pending() == 0; }

    // Main thread. Called each time the last pending answer has been handed
    // over (e.g. to carry out a close that waited for a conversion).
    void on_idle(std::function<void()> callback);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace corvessa
