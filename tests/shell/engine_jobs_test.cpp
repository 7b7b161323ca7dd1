// The built-in engine's job queue with a stand-in view: each case is a run
// of steps by the workers, the page and the host, and what the page was
// handed, what each worker got and what became of the view.
#include "main/engine_host/engine_jobs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "conversion/convert_records.hpp"
#include "main/bridge/bridge.hpp"

namespace corvessa::engine_jobs {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Texts handed to view_failed and page_died; the cases expect each worker's answer to be "error "
// followed by the same text.
constexpr std::string_view kFailed = "view failed";
constexpr std::string_view kDied = "page died";

// Declared ahead because FakeCall holds a reference to it and FakeCall's methods are defined after
// Stage.
struct Stage;

// What the page is handed, in order: "job a", "stop", or a reply's JSON.
class FakeCall final : public PageCall {
public:
    // A new FakeCall is made for each message, so a call the queue answers at once and one it
    // holds, such as an engine:take, both end up in Stage::page.
    FakeCall(Stage& stage) : stage_(stage) {}
    void reply(const std::string& reply_json) override;
    void settle(const std::string& reply_json) override;

private:
    Stage& stage_;
};

// One per started job, owned by Stage::workers under the job's name; result is written under mutex
// and announced through finished.
struct Worker {
    std::stop_source stop;
    std::jthread thread;
    std::mutex mutex;
    std::condition_variable finished;
    std::optional<std::string> result;  // "ok a", "error text", "stopped"
};

// The host: a view that is only a flag, a timer that is only a flag, and a
// UI thread that is the test's own, running what was posted when told.
struct Stage final : EngineView {
    // Guards posted and posts, which post is called on from worker threads as well as from the
    // test thread.
    std::mutex mutex;
    std::condition_variable posted_more;
    std::deque<std::move_only_function<void()>> posted;
    // Counts every post ever made and is never lowered by drain, so start can tell that a new post
    // arrived by comparing it with the count taken before its worker began.
    int posts = 0;

    bool view_open = false;
    bool timer = false;
    // Set by the "open_fails" step; open then reports view_failed instead of opening.
    bool open_fails = false;
    std::vector<std::string> view_log;  // open, close, arm, disarm
    std::vector<std::string> page;
    // Ids are given out from 1 in start order; settle and id_of depend on them matching the ids
    // the queue hands the page, and names.at throws if they do not.
    std::map<long long, std::string> names;  // job id -> name, in queue order
    long long next_id = 1;
    std::map<std::string, std::unique_ptr<Worker>> workers;

    // Declared after the state its EngineView calls touch, so that state exists when jobs is built
    // from *this and is destroyed after jobs.
    EngineJobs jobs{*this};

    // Only queues the task; nothing posted runs until drain, so the test thread plays the UI
    // thread and decides when posted work happens.
    void post(std::move_only_function<void()> task) override {
        {
            const std::lock_guard lock(mutex);
            posted.push_back(std::move(task));
            ++posts;
        }
        posted_more.notify_all();
    }
    // The attempt is logged even when it fails, which is why the case of a view that cannot open
    // expects a view log of just "open".
    void open() override {
        view_log.push_back("open");
        if (open_fails) {
            jobs.view_failed(std::string(kFailed));
            return;
        }
        view_open = true;
    }
    // Logs only a real close, so closing a view that was never opened leaves no trace; closing
    // also drops the timer.
    void close() override {
        if (view_open) view_log.push_back("close");
        view_open = false;
        timer = false;
    }
    bool is_open() const override { return view_open; }
    bool arm_timer() override {
        view_log.push_back("arm");
        timer = true;
        return true;
    }
    void disarm_timer() override {
        view_log.push_back("disarm");
        timer = false;
    }

    // Takes one task at a time and releases the lock before running it, so a task may post more
    // work (run in the same drain) and workers may post meanwhile; it returns once the queue is
    // empty.
    void drain() {
        for (;;) {
            std::move_only_function<void()> task;
            {
                const std::lock_guard lock(mutex);
                if (posted.empty()) return;
                task = std::move(posted.front());
                posted.pop_front();
            }
            task();
        }
    }
    // Returns 0 for a name that was never started.
    long long id_of(const std::string& name) const {
        for (const auto& [id, named] : names) {
            if (named == name) return id;
        }
        return 0;
    }

    void start(const std::string& name) {
        int seen = 0;
        {
            const std::lock_guard lock(mutex);
            seen = posts;
        }
        names[next_id++] = name;
        // The worker stays owned by the map, so the reference the thread captures remains valid
        // until the Stage is destroyed.
        auto& worker = *(workers[name] = std::make_unique<Worker>());
        worker.thread = std::jthread([this, &worker, name] {
            EngineJob job;
            job.from = "markdown";
            job.to = "html";
            job.input = {name + ".md", "text"};
            // Blocks this worker thread until the queue answers, is stopped or shuts down;
            // progress phases are ignored.
            auto answer = jobs.run(job, worker.stop.get_token(), [](EnginePhase) {});
            std::string result;
            if (answer) {
                result = "ok " + answer->output;
            } else if (answer.error() == kStoppedMessage) {
                result = "stopped";
            } else {
                result = "error " + answer.error();
            }
            {
                const std::lock_guard lock(worker.mutex);
                worker.result = result;
            }
            worker.finished.notify_all();
            // The notify happens under the stage mutex so it cannot fall between start's check of
            // its condition and its wait.
            const std::lock_guard lock(mutex);
            posted_more.notify_all();
        });
        // Queued (it posts a pump) or refused at once.
        std::unique_lock lock(mutex);
        // Waits up to 5 s for either a new post, meaning the job was queued and a pump posted, or
        // a finished worker, meaning it was refused at once; draining then runs the pump so the
        // job has its place before the next step.
        ASSERT_TRUE(posted_more.wait_for(lock, 5s, [&] {
            const std::lock_guard done(worker.mutex);
            return posts > seen || worker.result.has_value();
        }));
        lock.unlock();
        drain();
    }

    void stop(const std::string& name) {
        auto& worker = *workers.at(name);
        worker.stop.request_stop();
        worker.thread.join();  // it posts the stop on its way out
        drain();
    }

    // What a worker got; "waiting" when it has no answer yet.
    std::string result(const std::string& name, bool expect_answer) {
        auto& worker = *workers.at(name);
        std::unique_lock lock(worker.mutex);
        // A worker expected to still be waiting gets only 50 ms, so those cases stay quick; an
        // answer later than that reads as "waiting".
        worker.finished.wait_for(lock, expect_answer ? 5s : 50ms, [&] { return worker.result.has_value(); });
        return worker.result.value_or("waiting");
    }

    void send(const std::string& text) {
        jobs.message(text, std::make_unique<FakeCall>(*this));
        drain();
    }

    // The first word is the verb, the second the job's name, empty when there is none.
    void step(const std::string& line) {
        std::istringstream words(line);
        std::string verb;
        std::string name;
        words >> verb >> name;
        if (verb == "job") {
            start(name);
        } else if (verb == "take") {
            send(R"({"cmd":"engine:take"})");
        } else if (verb == "done") {
            // The output is the job's name, in base64.
            const std::map<std::string, std::string> base64 = {{"a", "YQ=="}, {"b", "Yg=="}, {"c", "Yw=="}};
            // The output is the name in base64, so the worker whose job this is reports "ok a",
            // "ok b" or "ok c".
            send(Json{{"cmd", "engine:done"},
                      {"args", {{"id", id_of(name)}, {"success", true}, {"output", base64.at(name)}}}}
                     .dump());
        } else if (verb == "ready") {
            send(R"({"cmd":"engine:state","args":{"state":"ready"}})");
        } else if (verb == "bogus") {
            send(R"({"cmd":"fs:read"})");
        } else if (verb == "stop") {
            stop(name);
        } else if (verb == "prepare") {
            jobs.prepare();
            drain();
        } else if (verb == "idle") {
            // The host's timer went off: it is one-shot.
            ASSERT_TRUE(timer) << "no idle time was armed";
            // Cleared before idle_elapsed, as a one-shot timer would be, so a later "idle" step
            // fails unless the queue arms the timer again.
            timer = false;
            jobs.idle_elapsed();
            drain();
        } else if (verb == "fail") {
            jobs.view_failed(std::string(kFailed));
            drain();
        } else if (verb == "died") {
            jobs.page_died(std::string(kDied));
            drain();
        } else if (verb == "open_fails") {
            open_fails = true;
        } else if (verb == "shut_down") {
            jobs.shut_down();
            drain();
        } else if (verb == "late") {
            // A job's answer that comes after its stop.
            const long long id = id_of(name);
            // The output differs from every job's name; the case expects the stopped worker's
            // answer to stay "stopped" while the page still gets an ok reply.
            jobs.message(Json{{"cmd", "engine:done"}, {"args", {{"id", id}, {"success", true}, {"output", "WA=="}}}}
                             .dump(),
                         std::make_unique<FakeCall>(*this));
            drain();
        } else {
            FAIL() << "unknown step " << line;
        }
    }

    // Shutting down answers queued and running jobs first; any worker still waiting is stopped and
    // joined, and the last drain runs whatever the exiting workers posted.
    ~Stage() override {
        jobs.shut_down();
        // A worker the shut-down left waiting is stopped, so that a wrong queue fails, not hangs.
        for (auto& [name, worker] : workers) worker->stop.request_stop();
        for (auto& [name, worker] : workers) {
            if (worker->thread.joinable()) worker->thread.join();
        }
        drain();
    }
};

void FakeCall::reply(const std::string& reply_json) { stage_.page.push_back(reply_json); }

// Settles a held engine:take: its value holds either a stop key or a job whose id names maps back
// to "job a" and so on.
void FakeCall::settle(const std::string& reply_json) {
    const Json reply = Json::parse(reply_json);
    const Json& value = reply.at("value");
    if (value.contains("stop")) {
        stage_.page.push_back("stop");
    } else {
        stage_.page.push_back("job " + stage_.names.at(value.at("job").at("id").get<long long>()));
    }
}

// The reply the page gets for an accepted engine:done and for an engine:state message.
constexpr std::string_view kOkNull = R"({"ok":true,"value":null})";

// The run of steps and the three records the run must leave: what the page was handed, each
// worker's answer ("waiting" when none) and the view log.
struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> page;                   // what the page was handed
    std::map<std::string, std::string> answers;      // what each worker got
    std::vector<std::string> view;                   // what became of the view
};

std::string shut(std::string_view text) { return "error " + std::string(text); }

// Each case gets a fresh Stage, destroyed at the end of its iteration, so no job, view or worker
// carries over to the next case.
TEST(EngineJobs, Cases) {
    const std::string ok(kOkNull);
    const std::vector<Case> cases = {
        {"a job waits for the page's take, then is handed over",
         {"job a", "take"},
         {"job a"},
         {{"a", "waiting"}},
         {"open"}},
        {"a take before the job is settled when it comes",
         {"take", "job a"},
         {"job a"},
         {{"a", "waiting"}},
         {"open"}},
        {"the answer goes to its worker, and the idle time starts",
         {"job a", "take", "done a"},
         {"job a", ok},
         {{"a", "ok a"}},
         {"open", "arm"}},
        {"jobs go one at a time, in order",
         {"job a", "job b", "take", "done a", "take", "done b"},
         {"job a", ok, "job b", ok},
         {{"a", "ok a"}, {"b", "ok b"}},
         {"open", "arm"}},
        {"a stop of the running job hands the page a stop, and the late answer is dropped",
         {"job a", "take", "stop a", "take", "late a"},
         {"job a", "stop", ok},
         {{"a", "stopped"}},
         {"open", "arm"}},
        {"a stop of a queued job removes it and starts the idle time",
         {"job a", "stop a", "take"},
         {},
         {{"a", "stopped"}},
         {"open", "arm"}},
        {"a stop of a queued job behind a running one leaves the running one",
         {"job a", "job b", "take", "stop b", "done a", "take"},
         {"job a", ok},
         {{"a", "ok a"}, {"b", "stopped"}},
         {"open", "arm"}},
        {"the idle time ends the view",
         {"job a", "take", "done a", "idle"},
         {"job a", ok},
         {{"a", "ok a"}},
         {"open", "arm", "disarm", "close"}},
        {"a job after the idle end opens a new view",
         {"job a", "take", "done a", "idle", "job b", "take"},
         {"job a", ok, "job b"},
         {{"a", "ok a"}, {"b", "waiting"}},
         {"open", "arm", "disarm", "close", "open"}},
        {"prepare opens the view and starts the idle time; a job stops it",
         {"prepare", "job a"},
         {},
         {{"a", "waiting"}},
         {"open", "arm", "disarm"}},
        {"prepare alone ends after the idle time",
         {"prepare", "idle"},
         {},
         {},
         {"open", "arm", "disarm", "close"}},
        {"shut down answers the running and the waiting jobs and refuses new ones",
         {"job a", "job b", "take", "shut_down", "job c"},
         {"job a"},
         {{"a", shut(kShuttingDown)}, {"b", shut(kShuttingDown)}, {"c", shut(kShuttingDown)}},
         {"open", "close"}},
        {"a failure of the view answers the running and the waiting jobs",
         {"job a", "job b", "take", "fail"},
         {"job a"},
         {{"a", shut(kFailed)}, {"b", shut(kFailed)}},
         {"open", "close"}},
        {"a view that cannot open answers the job",
         {"open_fails", "job a"},
         {},
         {{"a", shut(kFailed)}},
         {"open"}},
        {"the page's death fails the running job; the waiting one goes to a new view",
         {"job a", "job b", "take", "died", "take"},
         {"job a", "job b"},
         {{"a", shut(kDied)}, {"b", "waiting"}},
         {"open", "close", "open"}},
        {"state and refused messages are answered at once",
         {"ready", "bogus"},
         {ok, engine_protocol::refusal_reply(not_allowed_text("fs:read"))},
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stage stage;
        for (const std::string& step : c.steps) {
            stage.step(step);
        }
        EXPECT_EQ(stage.page, c.page);
        for (const auto& [name, expected] : c.answers) {
            // Only an expected answer gets the long wait.
            EXPECT_EQ(stage.result(name, expected != "waiting"), expected) << "worker " << name;
        }
        EXPECT_EQ(stage.view_log, c.view);
    }
}

}  // namespace
}  // namespace corvessa::engine_jobs
