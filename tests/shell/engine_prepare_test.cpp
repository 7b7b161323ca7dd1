// The built-in engine loaded ahead of a job (prepare(), as the window does
// when a document is picked and no Pandoc is installed): it starts without a
// job, ends after its idle time when none comes, and a job that comes while
// it loads waits for it. The idle time is 3 s here; the main thread runs the
// GTK main loop, the tests run on a worker, as conversions do.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "conversion/convert.hpp"
#include "conversion/routes/builtin_engine.hpp"
#include "main/engine_host/builtin_engine_gtk.hpp"
#include "main/toolkit/main_thread_gtk.hpp"
#include "tests_beside_main_loop_gtk.hpp"
#include "web_processes.hpp"

namespace corvessa {
namespace {

using namespace std::chrono_literals;
using test::own_web_processes;

void on_main_thread(std::function<void()> task) {
    std::promise<void> done;
    post_to_main_loop([&] {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

bool eventually(std::chrono::seconds limit, const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// An engine of the test's own, made and ended on the main thread.
struct OwnEngine {
    OwnEngine() {
        on_main_thread([this] { engine = gtk::make_builtin_engine(gtk::engine_page_folder()); });
    }
    ~OwnEngine() {
        on_main_thread([this] { engine.reset(); });
    }
    std::unique_ptr<BuiltinEngine> engine;
};

EngineJob markdown_to_html(std::string text) {
    EngineJob job;
    job.from = "markdown";
    job.to = "html";
    job.input = {"doc.md", std::move(text)};
    return job;
}

struct JobRun {
    std::expected<EngineOutcome, std::string> outcome;
    std::vector<EnginePhase> phases;
};

// A job, stopped after two minutes so that a stranded one fails the test
// instead of hanging it.
JobRun run_job(BuiltinEngine& engine, const EngineJob& job) {
    std::stop_source stop;
    std::jthread watchdog([&stop](std::stop_token finished) {
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        woken.wait_for(lock, finished, 120s, [] { return false; });
        if (!finished.stop_requested()) {
            stop.request_stop();
        }
    });
    JobRun result;
    result.outcome = engine.run(job, stop.get_token(), [&result](EnginePhase phase) { result.phases.push_back(phase); });
    return result;
}

TEST(EnginePrepare, LoadsWithoutAJobAndEndsWhenNoneComes) {
    OwnEngine own;
    ASSERT_NE(own.engine, nullptr) << "no engine page in " << gtk::engine_page_folder();
    ASSERT_TRUE(own_web_processes().empty());

    own.engine->prepare();
    EXPECT_TRUE(eventually(60s, [] { return !own_web_processes().empty(); })) << "prepare() started no engine";
    EXPECT_TRUE(eventually(60s, [] { return own_web_processes().empty(); }))
        << "the prepared engine outlived its idle time without a job";

    // Ended cleanly: the next job starts it again.
    const JobRun next = run_job(*own.engine, markdown_to_html("后来的*任务*"));
    ASSERT_TRUE(next.outcome) << next.outcome.error();
    EXPECT_TRUE(next.outcome->success) << next.outcome->errors;
    EXPECT_NE(next.outcome->output.find("后来的<em>任务</em>"), std::string::npos) << next.outcome->output;
}

TEST(EnginePrepare, AJobThatComesWhileItLoadsWaitsForIt) {
    OwnEngine own;
    ASSERT_NE(own.engine, nullptr);

    // The load outlasts the idle time: the job that came meanwhile keeps the engine.
    own.engine->prepare();
    const JobRun first = run_job(*own.engine, markdown_to_html("# 标题\n\n正文"));
    ASSERT_TRUE(first.outcome) << first.outcome.error();
    EXPECT_TRUE(first.outcome->success) << first.outcome->errors;
    EXPECT_NE(first.outcome->output.find("标题"), std::string::npos);
    EXPECT_EQ(first.phases, (std::vector{EnginePhase::preparing, EnginePhase::ready}));

    // Once loaded, preparing again neither reloads it nor makes a job wait.
    const std::vector<int> before = own_web_processes();
    own.engine->prepare();
    const JobRun second = run_job(*own.engine, markdown_to_html("第二个"));
    ASSERT_TRUE(second.outcome) << second.outcome.error();
    EXPECT_TRUE(second.outcome->success);
    EXPECT_TRUE(second.phases.empty());
    EXPECT_EQ(own_web_processes(), before);
}

}  // namespace
}  // namespace corvessa

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Set before any thread starts.
    ::setenv("CORVESSA_TEST_ENGINE_IDLE_SECONDS", "3", 1);
    gtk_init(&argc, &argv);
    const int status = corvessa::test::run_all_tests_beside_main_loop();
    return status;
}
