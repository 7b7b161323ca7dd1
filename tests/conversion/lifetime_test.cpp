#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "conversion/pandoc_runner.hpp"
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

}  // namespace
}  // namespace corvessa
