/*
 * Drives run_pandoc against small fixture scripts and checks how arguments, exit codes, signal
 * deaths, captured output, environment and working directory pass to and from the child. Each
 * RunPandoc test gets its own bin_ folder, and fixture() installs a named script there and returns
 * its path. A failure to start comes back as start_error text rather than as an exit code, and
 * os_error builds the exact wording expected for an errno value. Several tests change process-wide
 * state such as PATH, TMPDIR, the locale variables, the current folder and the SIGCHLD
 * disposition, and restore it before they return.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "conversion/pandoc/pandoc_runner.hpp"
#include "conversion/process/stream_keeper.hpp"
#include "test_support.hpp"

namespace corvessa {
namespace {

using namespace test;
using namespace std::string_literals;

// Builds the start-error text the runner is expected to report: strerror's wording followed by the
// number, e.g. ENOENT gives "No such file or directory (os error 2)".
std::string os_error(int error) {
    return std::strerror(error) + " (os error "s + std::to_string(error) + ")";
}

class RunPandoc : public testing::Test {
protected:
    std::string fixture(const std::string& name) {
        // Installs the script under its own name in this test's bin_ folder, so each test starts
        // from a fresh copy.
        return install_fixture(name, bin_.path(), name);
    }
    TempDir bin_;
};

TEST_F(RunPandoc, ArgumentsArriveIntact) {
    const std::vector<std::string> args = {
        "with blank",    "quote\" and 'single'",
        "-leading-dash", "--pdf-engine=/opt/x y/z",
        "Grüße 文档.md", "",
        "back\\slash\\", "tab\there",
        "line\nbreak",   "$HOME `id` *",
    };
    // The arguments cover blanks, quotes, a leading dash, non-ASCII text, an empty string,
    // backslashes, a tab, a newline and shell syntax; argv.sh echoes them NUL-separated, so any
    // quoting or splitting along the way would change the list.
    const PandocRun run = run_pandoc(fixture("argv.sh"), args);
    ASSERT_FALSE(run.start_error) << *run.start_error;
    EXPECT_EQ(run.exit_code, 0U);
    EXPECT_EQ(split_nul(run.stdout_bytes), args);
    EXPECT_EQ(run.stderr_bytes, "");
}

TEST_F(RunPandoc, ExitCodesAndSignalDeaths) {
    // The third case dies from a signal, and the runner reports that the way a shell does, as 128
    // plus the signal number; its stderr text up to the death is still captured.
    const std::vector<std::tuple<std::string, std::uint32_t, std::string>> cases = {
        {"warn.sh", 0U, "[WARNING] something looked odd\n"},
        {"fail_silent.sh", 3U, ""},
        {"killed.sh", 128U + 9U, "about to die\n"},
    };
    for (const auto& [name, code, error_output] : cases) {
        const PandocRun run = run_pandoc(fixture(name), {});
        ASSERT_FALSE(run.start_error) << name;
        EXPECT_EQ(run.exit_code, code) << name;
        EXPECT_EQ(run.stderr_bytes, error_output) << name;
    }
}

// With SIGCHLD ignored the kernel reaps the child itself and its status is
// lost; an unknown outcome must not read as exit code 0.
TEST_F(RunPandoc, LostExitStatusIsNotSuccess) {
    struct sigaction ignore {};
    struct sigaction saved {};
    ignore.sa_handler = SIG_IGN;
    // The previous disposition is saved so it can be put back right after the run, because the
    // ignore setting is process-wide and would affect later tests.
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &saved), 0);
    const PandocRun run = run_pandoc(fixture("fail_silent.sh"), {});
    ::sigaction(SIGCHLD, &saved, nullptr);
    ASSERT_FALSE(run.start_error);
    EXPECT_NE(run.exit_code, 0U);
}

TEST_F(RunPandoc, StdinIsAtItsEnd) {
    // cat reads until end of input, so it can only exit 0 with no output if the child's stdin is
    // already at its end; a stdin left open would block it.
    const PandocRun run = run_pandoc("/bin/cat", {});
    ASSERT_FALSE(run.start_error);
    EXPECT_EQ(run.exit_code, 0U);
    EXPECT_EQ(run.stdout_bytes, "");
}

// Repeats the line until the text is at least size bytes and then cuts it; e.g. an 18-byte line
// and size 40 give three copies (54 bytes) cut to 40.
std::string pattern(const std::string& line, std::size_t size) {
    std::string text;
    text.reserve(size + line.size());
    while (text.size() < size) {
        text += line;
    }
    text.resize(size);
    return text;
}

TEST_F(RunPandoc, CapturesBothFloodedStreamsCompletely) {
    // 16 MiB per stream is far more than a pipe buffer holds, so a runner that drained one pipe
    // before the other would stall once the undrained one filled; the 7 extra bytes on stderr make
    // the two sizes differ, so swapped streams are caught.
    constexpr std::size_t kSize = 16U << 20;
    const PandocRun run =
        run_pandoc(fixture("flood.sh"), {std::to_string(kSize), std::to_string(kSize + 7)});
    ASSERT_FALSE(run.start_error);
    EXPECT_EQ(run.exit_code, 0U);
    ASSERT_EQ(run.stdout_bytes.size(), kSize);
    ASSERT_EQ(run.stderr_bytes.size(), kSize + 7);
    // Compared as a whole only after the sizes, to keep a failure message short.
    EXPECT_TRUE(run.stdout_bytes == pattern("stdout-0123456789\n", kSize));
    EXPECT_TRUE(run.stderr_bytes == pattern("stderr-abcdefghij\n", kSize + 7));
}

TEST_F(RunPandoc, DiscardsStdoutAndKeepsTheEdgesOfStderr) {
    constexpr std::size_t kSize = 64U << 20;
    constexpr std::size_t kLimit = 4096;
    RunOptions options;
    // With stdout discarded and stderr capped at 4 KiB, 64 MiB of error output must leave only the
    // start and end of stderr, joined by a single omission mark.
    options.keep_stdout = false;
    options.stderr_limit = kLimit;
    EnvVar size("CORVESSA_FLOOD_BYTES", std::to_string(kSize));
    const PandocRun run = run_pandoc(fixture("huge_error.sh"), {}, options);
    ASSERT_FALSE(run.start_error);
    EXPECT_EQ(run.exit_code, 1U);
    EXPECT_EQ(run.stdout_bytes, "");
    const std::string mark = "…（此处省略 ";
    EXPECT_TRUE(run.stderr_bytes.starts_with("first line: starting\nprogress 文档 [=====>    ]\n"));
    EXPECT_TRUE(run.stderr_bytes.ends_with("\nlast line: the cause\n"));
    const auto at = run.stderr_bytes.find(mark);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(run.stderr_bytes.find(mark, at + 1), std::string::npos);
    // The mark counts what is missing: kept + missing = everything written.
    const std::size_t missing = std::stoull(run.stderr_bytes.substr(at + mark.size()));
    // Two 21-byte lines, "first line: starting\n" and "last line: the cause\n", framing kSize + 1
    // bytes in between.
    const std::size_t written = 21 + kSize + 1 + 21;
    // The omission mark and one more byte are not part of what the script wrote, so removing them
    // and adding the missing count back must give the exact total written.
    EXPECT_EQ(run.stderr_bytes.size() - omission_mark(missing).size() - 1 + missing, written);
    // The kept text never grows past the limit by more than the mark and that one byte.
    EXPECT_LE(run.stderr_bytes.size(), kLimit + omission_mark(missing).size() + 1);
}

TEST_F(RunPandoc, TempVariablesAllNameTheTempDirectory) {
    TempDir temp;
    const std::string dir = temp.path().string();
    // An unset or empty TMPDIR falls back to /tmp/, and any run of trailing slashes becomes
    // exactly one.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "/tmp/"}, {""s, "/tmp/"},          {dir, dir + "/"},
        {dir + "/", dir + "/"},  {dir + "//", dir + "/"},
    };
    const std::string env_script = fixture("env.sh");
    // Stale values must be replaced, not duplicated; other letter cases are other names.
    EnvVar stale_temp("TEMP", "stale"s);
    EnvVar stale_tmp("TMP", ""s);
    EnvVar lower("tmpdir", "lower"s);
    for (const auto& [tmpdir, expected] : cases) {
        EnvVar set_tmpdir("TMPDIR", tmpdir);
        EXPECT_EQ(temp_directory(), expected);
        const PandocRun run = run_pandoc(env_script, {});
        ASSERT_FALSE(run.start_error);
        EXPECT_EQ(run.stdout_bytes,
                  "TEMP=" + expected + "\nTMP=" + expected + "\nTMPDIR=" + expected + "\n")
            << "TMPDIR " << tmpdir.value_or("unset");
    }
}

TEST_F(RunPandoc, ChildGetsUtf8CharactersUnderALocaleWithout) {
    struct Case {
        std::optional<std::string> lc_all, lc_ctype, lang;
        std::string seen;  // the child's LANG, LC_ALL and LC_CTYPE entries, sorted
    };
    // LC_ALL takes precedence over LC_CTYPE, which takes precedence over LANG, so only the
    // variable that actually decides the character type is checked for UTF-8; e.g. LC_ALL=C.UTF-8
    // wins over LC_CTYPE=C, and nothing is added.
    const std::vector<Case> cases = {
        // UTF-8 already: nothing changes.
        {std::nullopt, std::nullopt, "zh_CN.UTF-8"s, "LANG=zh_CN.UTF-8\n"},
        {std::nullopt, "en_US.utf8"s, "C"s, "LANG=C\nLC_CTYPE=en_US.utf8\n"},
        {"C.UTF-8"s, "C"s, std::nullopt, "LC_ALL=C.UTF-8\nLC_CTYPE=C\n"},
        // No locale at all, or one without UTF-8: characters become UTF-8, the rest stays.
        {std::nullopt, std::nullopt, std::nullopt, "LC_CTYPE=C.UTF-8\n"},
        {std::nullopt, std::nullopt, "zh_CN.GB18030"s, "LANG=zh_CN.GB18030\nLC_CTYPE=C.UTF-8\n"},
        {""s, "POSIX"s, "de_DE.UTF-8"s, "LANG=de_DE.UTF-8\nLC_ALL=\nLC_CTYPE=C.UTF-8\n"},
        {"C"s, std::nullopt, "en_US.UTF-8"s, "LANG=en_US.UTF-8\nLC_ALL=C.UTF-8\nLC_CTYPE=C.UTF-8\n"},
    };
    const std::string script = fixture("locale.sh");
    for (const auto& c : cases) {
        EnvVar lc_all("LC_ALL", c.lc_all);
        EnvVar lc_ctype("LC_CTYPE", c.lc_ctype);
        EnvVar lang("LANG", c.lang);
        const PandocRun run = run_pandoc(script, {});
        ASSERT_FALSE(run.start_error);
        EXPECT_EQ(run.stdout_bytes, c.seen) << "LC_ALL " << c.lc_all.value_or("unset") << ", LC_CTYPE "
                                            << c.lc_ctype.value_or("unset") << ", LANG "
                                            << c.lang.value_or("unset");
    }
}

TEST_F(RunPandoc, StartErrors) {
    const std::string not_executable = install_fixture("warn.sh", bin_.path(), "plain", 0644);
    // A directory cannot be executed and gives EACCES. An empty or unknown bare name is a search
    // failure, not an errno. A NUL inside an argument or the program path is refused with its own
    // message before anything runs. A 1 MiB single argument exceeds what Linux accepts for one
    // argument, so exec fails with E2BIG.
    const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> cases = {
        {not_executable, {}, os_error(EACCES)},
        {bin_ / "missing", {}, os_error(ENOENT)},
        {bin_.path().string(), {}, os_error(EACCES)},
        {"corvessa-no-such-program", {}, "program not found"},
        {"", {}, "program not found"},
        {"/bin/true", {"a\0b"s}, "参数含有空字符"},
        {"/bin/true\0/evil"s, {}, "程序路径含有空字符"},
        {"/bin/true", {std::string(1 << 20, 'a')}, os_error(E2BIG)},
    };
    for (const auto& [program, args, error] : cases) {
        const PandocRun run = run_pandoc(program, args);
        ASSERT_TRUE(run.start_error) << program.substr(0, 100);
        EXPECT_EQ(*run.start_error, error) << program.substr(0, 100);
    }
}

TEST_F(RunPandoc, BareNamesResolveThroughAbsolutePathEntriesOnly) {
    TempDir here;
    install_fixture("warn.sh", here.path(), "corvessa-here");
    ScopedCurrentFolder cwd(here.path());
    {
        // The empty entries and "." would find the script in the current folder, which holds it;
        // since relative entries are skipped and bin_ does not hold it, the lookup must fail.
        EnvVar path("PATH", "::.:" + bin_.path().string());
        const PandocRun run = run_pandoc("corvessa-here", {});
        ASSERT_TRUE(run.start_error);
        EXPECT_EQ(*run.start_error, "program not found");
    }
    // The same name is found once the folder appears in PATH as an absolute path.
    EnvVar path("PATH", bin_.path().string() + ":" + here.path().string());
    const PandocRun run = run_pandoc("corvessa-here", {});
    ASSERT_FALSE(run.start_error);
    EXPECT_EQ(run.stdout_bytes, "converted text\n");
}

TEST_F(RunPandoc, RunsInTheGivenWorkingDirectory) {
    TempDir work;
    const std::string script = fixture("cwd.sh");
    const std::string own = fs::current_path().string();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", own + "\n"},
        {work.path().string(), fs::canonical(work.path()).string() + "\n"},
    };
    for (const auto& [folder, expected] : cases) {
        RunOptions options;
        options.working_directory = folder;
        const PandocRun run = run_pandoc(script, {}, options);
        ASSERT_FALSE(run.start_error) << *run.start_error;
        EXPECT_EQ(run.stdout_bytes, expected) << folder;
    }
    EXPECT_EQ(fs::current_path().string(), own);  // ours is untouched
}

TEST_F(RunPandoc, RelativeProgramIsFoundFromOurOwnFolder) {
    TempDir work;
    fixture("cwd.sh");
    // "./cwd.sh" exists only in bin_, our own current folder, and not in the child's working
    // directory, so it must be resolved before the child changes folder.
    ScopedCurrentFolder cwd(bin_.path());
    RunOptions options;
    options.working_directory = work.path().string();
    const PandocRun run = run_pandoc("./cwd.sh", {}, options);
    ASSERT_FALSE(run.start_error) << *run.start_error;
    EXPECT_EQ(run.stdout_bytes, fs::canonical(work.path()).string() + "\n");
}

TEST_F(RunPandoc, WorkingDirectoryThatCannotBeEnteredIsAStartError) {
    TempDir work;
    const std::string file = install_fixture("warn.sh", work.path(), "file");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {work / "missing", os_error(ENOENT)},
        {file, os_error(ENOTDIR)},
        {"/tmp\0/etc"s, "工作文件夹路径含有空字符"},
    };
    for (const auto& [folder, error] : cases) {
        RunOptions options;
        options.working_directory = folder;
        const PandocRun run = run_pandoc(fixture("warn.sh"), {}, options);
        ASSERT_TRUE(run.start_error) << folder;
        EXPECT_EQ(*run.start_error, error) << folder;
    }
}

}  // namespace
}  // namespace corvessa
