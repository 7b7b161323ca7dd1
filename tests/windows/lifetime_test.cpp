#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>

#include "conversion/pandoc/pandoc_runner.hpp"
#include "win32_test_support.hpp"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using test::utf8;

// Ended, or never there: OpenProcess fails once the process is gone for good.
bool ends_within(DWORD pid, DWORD milliseconds) {
    const win32::UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
    return !process || WaitForSingleObject(process.get(), milliseconds) == WAIT_OBJECT_0;
}

std::pair<DWORD, DWORD> wait_for_pids(const fs::path& file) {
    for (int tries = 0; tries < 1000 && !fs::exists(file); ++tries) Sleep(20);
    std::ifstream in(file);
    DWORD converter = 0;
    DWORD grandchild = 0;
    in >> converter >> grandchild;
    return {converter, grandchild};
}

void end_if_running(DWORD pid) {
    const win32::UniqueHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
    if (process) TerminateProcess(process.get(), 1);
}

// Ended from outside (as the system ends a program that crashed or was
// killed), the program takes the converter and the converter's child along.
TEST(Lifetime, ConverterAndItsChildEndWithTheProgram) {
    test::TempFolder folder;
    const fs::path pids_file = folder / L"pids";
    std::wstring command_line = L"lifetime_host \"" + test::fixture(L"fake_converter.exe").native() +
                                L"\" --spawn \"" + pids_file.native() + L"\" wait";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION host{};
    ASSERT_TRUE(CreateProcessW(test::fixture(L"lifetime_host.exe").c_str(), command_line.data(), nullptr, nullptr,
                               FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &host));
    const win32::UniqueHandle host_process(host.hProcess);
    const win32::UniqueHandle host_thread(host.hThread);
    const auto [converter, grandchild] = wait_for_pids(pids_file);
    ASSERT_NE(converter, 0u);
    ASSERT_NE(grandchild, 0u);
    EXPECT_FALSE(ends_within(converter, 0));
    EXPECT_FALSE(ends_within(grandchild, 0));

    ASSERT_TRUE(TerminateProcess(host_process.get(), 9));
    ASSERT_EQ(WaitForSingleObject(host_process.get(), 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(ends_within(converter, 10000));
    EXPECT_TRUE(ends_within(grandchild, 10000));
    end_if_running(converter);
    end_if_running(grandchild);
}

// A converter that ends but leaves a child holding its output pipes: the run
// ends with the converter, and the child with it.
TEST(Lifetime, LeftoversEndWithTheConverter) {
    test::TempFolder folder;
    const fs::path pids_file = folder / L"pids";
    const DWORD start = GetTickCount();
    const PandocRun run = run_pandoc(utf8(test::fixture(L"fake_converter.exe")),
                                     {"--spawn", utf8(pids_file), "leave"});
    const DWORD took = GetTickCount() - start;
    ASSERT_FALSE(run.start_error) << *run.start_error;
    EXPECT_EQ(run.exit_code, 0u);
    const auto [converter, grandchild] = wait_for_pids(pids_file);
    EXPECT_LT(took, 30000u);  // the child sleeps for a minute
    EXPECT_TRUE(ends_within(grandchild, 10000));
    end_if_running(grandchild);
}

}  // namespace
}  // namespace corvessa
