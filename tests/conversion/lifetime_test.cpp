#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "conversion/convert.hpp"
#include "conversion/pandoc/pandoc_runner.hpp"
#include "test_support.hpp"

extern char** environ;

namespace corvessa {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Gone or a zombie that nobody has reaped yet: either way it runs no more.
bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    const auto paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!gone(pid)) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The two pids written by spawns_grandchild.sh, once it has written them.
std::pair<pid_t, pid_t> wait_for_pids(const fs::path& file) {
    for (int tries = 0; tries < 500 && !fs::exists(file); ++tries) {
        std::this_thread::sleep_for(20ms);
    }
    std::ifstream in(file);
    pid_t converter = 0;
    pid_t grandchild = 0;
    in >> converter >> grandchild;
    return {converter, grandchild};
}

class Lifetime : public testing::Test {
protected:
    void TearDown() override {
        for (const pid_t pid : started_) {
            if (!gone(pid)) {
                ::kill(pid, SIGKILL);  // leave nothing behind when a check failed
            }
        }
    }
    std::pair<pid_t, pid_t> remember(std::pair<pid_t, pid_t> pids) {
        started_.push_back(pids.first);
        started_.push_back(pids.second);
        return pids;
    }

    TempDir dir_;
    std::string script_ = install_fixture("spawns_grandchild.sh", dir_.path(), "converter");
    std::vector<pid_t> started_;
};

// However the program ends, by SIGKILL included, the converter and what it
// started end with it.
TEST_F(Lifetime, ConverterAndGrandchildDieWithTheProgram) {
    for (const int signal : {SIGKILL, SIGTERM, SIGSEGV}) {
        const std::string pids_file = dir_ / ("pids-" + std::to_string(signal));
        std::vector<std::string> argv = {CORVESSA_LIFETIME_HOST, script_, pids_file, "wait"};
        std::vector<char*> pointers;
        for (auto& arg : argv) pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        pid_t host = -1;
        ASSERT_EQ(::posix_spawn(&host, argv[0].c_str(), nullptr, nullptr, pointers.data(), environ), 0);
        const auto [converter, grandchild] = remember(wait_for_pids(pids_file));
        ASSERT_GT(converter, 0);
        ASSERT_GT(grandchild, 0);
        ASSERT_FALSE(gone(converter));
        ASSERT_FALSE(gone(grandchild));

        ASSERT_EQ(::kill(host, signal), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(host, &status, 0), host);
        ASSERT_TRUE(WIFSIGNALED(status)) << "signal " << signal;
        EXPECT_TRUE(gone_within(converter, 5s)) << "converter, signal " << signal;
        EXPECT_TRUE(gone_within(grandchild, 5s)) << "grandchild, signal " << signal;
    }
}

// A converter that ends but leaves a child holding its output pipes: the run
// ends with the converter, and the child with it.
TEST_F(Lifetime, LeftoversEndWithTheConverter) {
    const std::string pids_file = dir_ / "pids";
    const auto start = std::chrono::steady_clock::now();
    const PandocRun run = run_pandoc(script_, {pids_file, "leave"});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(run.start_error) << *run.start_error;
    EXPECT_EQ(run.exit_code, 0U);
    const auto [converter, grandchild] = remember(wait_for_pids(pids_file));
    EXPECT_LT(took, 60s);  // the grandchild sleeps 300 s
    EXPECT_TRUE(gone_within(grandchild, 5s));
}


// A stop ends the converter and what it started, promptly, at the runner.
TEST_F(Lifetime, StopEndsTheConverterAndItsGrandchild) {
    const std::string pids_file = dir_ / "pids";
    std::stop_source stop;
    RunOptions options;
    options.stop = stop.get_token();
    PandocRun run;
    std::jthread worker([&] { run = run_pandoc(script_, {pids_file, "wait"}, options); });
    const auto [converter, grandchild] = remember(wait_for_pids(pids_file));
    ASSERT_GT(grandchild, 0);
    ASSERT_FALSE(gone(grandchild));
    const auto asked = std::chrono::steady_clock::now();
    stop.request_stop();
    worker.join();
    std::printf("the runner returned %lld ms after the stop request\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - asked)
                                           .count()));
    EXPECT_TRUE(run.stopped);
    EXPECT_FALSE(run.start_error);
    EXPECT_TRUE(gone_within(converter, 5s));
    EXPECT_TRUE(gone_within(grandchild, 5s));
}

TEST_F(Lifetime, StopRequestedBeforeTheStartStartsNothing) {
    std::stop_source stop;
    stop.request_stop();
    RunOptions options;
    options.stop = stop.get_token();
    const PandocRun run = run_pandoc(script_, {dir_ / "pids", "leave"}, options);
    EXPECT_TRUE(run.stopped);
    EXPECT_FALSE(run.start_error);
    // Had it started, the converter would have written the file before ending.
    EXPECT_FALSE(fs::exists(dir_.path() / "pids"));
}

// A stopped conversion answers so, ends everything it started and leaves
// nothing: no scratch folder, no partial output, the earlier file at the
// output path as it was.
class StopConversion : public Lifetime {
protected:
    TempDir bin_;
    TempDir temp_;
    TempDir out_;
    EnvVar path_{"PATH", bin_.path().string()};
    EnvVar home_{"HOME", std::nullopt};
    EnvVar tmpdir_{"TMPDIR", temp_.path().string()};
    EnvVar pids_{"CORVESSA_PIDS", dir_ / "pids"};
};

// A target written in one converter run (a Word target is read by a run of
// its own first), so that the run stopped is the one that writes.
TEST_F(StopConversion, EndsEverythingAndLeavesNothing) {
    install_fixture("slow.sh", bin_.path(), "pandoc");
    write_file(dir_.path() / "in.md", "# A long one\n");
    const fs::path output = out_.path() / "result.odt";
    const std::string earlier = std::string("PK\x03\x04 the earlier result\0\xff", 26);
    write_file(output, earlier);

    std::stop_source stop;
    ConvertResult result;
    std::jthread worker([&] {
        result = convert_file({dir_ / "in.md", output.string(), "md", "odt"}, {.stop = stop.get_token()});
    });
    const auto [converter, grandchild] = remember(wait_for_pids(dir_.path() / "pids"));
    ASSERT_GT(grandchild, 0);
    ASSERT_FALSE(gone(grandchild));
    // The partial output exists, under another name.
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(out_.path())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 2U);
    EXPECT_FALSE(fs::is_empty(temp_.path()));

    const auto asked = std::chrono::steady_clock::now();
    stop.request_stop();
    worker.join();
    std::printf("convert_file answered %lld ms after the stop request\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - asked)
                                           .count()));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "已停止转换");
    EXPECT_EQ(result.output_path, "");
    EXPECT_TRUE(gone_within(converter, 5s));
    EXPECT_TRUE(gone_within(grandchild, 5s));
    EXPECT_TRUE(fs::is_empty(temp_.path()));  // no scratch folder
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(out_.path())) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"result.odt"});
    EXPECT_EQ(read_file(output), earlier);
}

TEST_F(StopConversion, RequestedBeforeTheStartStartsNothing) {
    install_fixture("slow.sh", bin_.path(), "pandoc");
    write_file(dir_.path() / "in.md", "# A long one\n");
    std::stop_source stop;
    stop.request_stop();
    const ConvertResult result =
        convert_file({dir_ / "in.md", out_ / "result.docx", "md", "docx"}, {.stop = stop.get_token()});
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "已停止转换");
    EXPECT_TRUE(fs::is_empty(temp_.path()));
    EXPECT_TRUE(fs::is_empty(out_.path()));
    EXPECT_FALSE(fs::exists(dir_.path() / "pids"));
}


// Runs at the same time each get their own streams and exit code, and a stop
// of one leaves the others running.
TEST_F(Lifetime, ConcurrentRunsAreKeptApart) {
    const std::string argv_script = install_fixture("argv.sh", dir_.path(), "argv");
    const std::string pids_file = dir_ / "pids";
    std::stop_source stop;
    RunOptions stoppable;
    stoppable.stop = stop.get_token();
    PandocRun stopped;
    std::jthread long_run([&] { stopped = run_pandoc(script_, {pids_file, "wait"}, stoppable); });
    const auto [converter, grandchild] = remember(wait_for_pids(pids_file));
    ASSERT_GT(grandchild, 0);

    std::vector<PandocRun> runs(4);
    {
        std::vector<std::jthread> workers;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            workers.emplace_back([&, i] { runs[i] = run_pandoc(argv_script, {"run", std::to_string(i)}); });
        }
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        ASSERT_FALSE(runs[i].start_error) << i;
        EXPECT_EQ(runs[i].exit_code, 0U) << i;
        EXPECT_EQ(split_nul(runs[i].stdout_bytes), (std::vector<std::string>{"run", std::to_string(i)})) << i;
    }
    EXPECT_FALSE(gone(grandchild));
    stop.request_stop();
    long_run.join();
    EXPECT_TRUE(stopped.stopped);
    EXPECT_TRUE(gone_within(grandchild, 5s));
}


// The children of this process, of all its threads.
std::vector<pid_t> children_of_this_process() {
    std::vector<pid_t> children;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream list(task.path() / "children");
        for (pid_t pid = 0; list >> pid;) {
            children.push_back(pid);
        }
    }
    return children;
}

// The keeper that starts converters is one process for the whole program;
// killed on its own, it is started anew at the next run.
TEST_F(Lifetime, AKeeperKilledOnItsOwnIsStartedAnew) {
    const std::string argv_script = install_fixture("argv.sh", dir_.path(), "argv");
    const PandocRun first = run_pandoc(argv_script, {"first"});
    ASSERT_FALSE(first.start_error);
    const std::vector<pid_t> keepers = children_of_this_process();
    ASSERT_EQ(keepers.size(), 1U);
    ASSERT_EQ(::kill(keepers[0], SIGKILL), 0);
    ASSERT_TRUE(gone_within(keepers[0], 5s));

    const PandocRun again = run_pandoc(argv_script, {"again"});
    ASSERT_FALSE(again.start_error) << *again.start_error;
    EXPECT_EQ(again.exit_code, 0U);
    EXPECT_EQ(split_nul(again.stdout_bytes), std::vector<std::string>{"again"});
    const std::vector<pid_t> now = children_of_this_process();
    ASSERT_EQ(now.size(), 1U);
    EXPECT_NE(now[0], keepers[0]);
}

}  // namespace
}  // namespace corvessa
