// Reading the engine page's files: only plain names inside the folder, and
// brotli-compressed files decoded as the web view asks for the plain name.
#include "main/engine_host/engine_page_files.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace corvessa {
namespace {

namespace fs = std::filesystem;

// Creates any missing parent folders first, so tests can write straight into nested paths such as
// assets/engine.js; the stream is a temporary, so the file is flushed and closed by the end of the
// statement.
void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// `large_window` makes a stream that only a decoder allowing large windows reads.
std::string brotli(const std::string& bytes, bool large_window = false) {
    // Uses the default allocators; quality 5 keeps the encoding quick while still compressing the
    // repetitive module well.
    BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, 5);
    if (large_window) {
        // A window of 26 bits is above the standard brotli maximum of 24, which the encoder
        // accepts only with the large-window parameter set.
        BrotliEncoderSetParameter(state, BROTLI_PARAM_LARGE_WINDOW, 1);
        BrotliEncoderSetParameter(state, BROTLI_PARAM_LGWIN, 26);
    }
    // The buffer is the worst-case compressed size plus slack, so the single FINISH call below
    // never runs out of output room.
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 1024, '\0');
    std::size_t available_in = bytes.size();
    auto next_in = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t available_out = out.size();
    auto next_out = reinterpret_cast<std::uint8_t*>(out.data());
    // done holds only when the one call succeeded and the encoder reports the stream finished; if
    // not, the test is marked failed but the buffer is still returned.
    const bool done = BrotliEncoderCompressStream(state, BROTLI_OPERATION_FINISH, &available_in, &next_in,
                                                  &available_out, &next_out, nullptr) &&
                      BrotliEncoderIsFinished(state);
    BrotliEncoderDestroyInstance(state);
    EXPECT_TRUE(done);
    // available_out is the room the encoder left unused, so subtracting it trims the string to the
    // bytes actually written.
    out.resize(out.size() - available_out);
    return out;
}

// The folder holds the page, a plain script and only the compressed form of the wasm module;
// secret.txt sits one level above the folder as the target for every escape attempt.
class EnginePageFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps concurrent runs apart, and remove_all clears leftovers from a run
        // that never reached TearDown.
        root_ = fs::temp_directory_path() / ("corvessa-engine-files-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        folder_ = root_ / "engine";
        write_file(folder_ / "engine.html", "<!doctype html><script src=\"./assets/engine.js\"></script>");
        write_file(folder_ / "assets" / "engine.js", "console.log('引擎');");
        // Only the .br form is on disk, so any successful read of assets/pandoc.wasm must have
        // come from decompressing it.
        write_file(folder_ / "assets" / "pandoc.wasm.br", brotli(module_));
        write_file(root_ / "secret.txt", "outside");
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
    fs::path folder_;
    // Repetitive enough to compress well, varied enough to need several output rounds.
    std::string module_ = [] {
        // The length argument keeps the embedded NUL bytes of the eight-byte header, which a plain
        // literal would cut at its first NUL.
        std::string bytes("\0asm\x01\0\0\0", 8);
        // Appends 40000 numbers below 100003, each followed by a semicolon, giving a couple of
        // hundred kilobytes.
        for (int i = 0; i < 40000; ++i) bytes += std::to_string(i * 7919 % 100003) + ';';
        return bytes;
    }();
};

// The content type follows the extension, with a utf-8 charset for html and script; the script's
// non-ASCII text checks that bytes pass through unchanged.
TEST_F(EnginePageFiles, ReadsPlainFilesWithTheirContentTypes) {
    auto html = read_engine_page_file(folder_, "engine.html");
    ASSERT_TRUE(html);
    EXPECT_EQ(html->bytes, "<!doctype html><script src=\"./assets/engine.js\"></script>");
    EXPECT_EQ(html->content_type, "text/html; charset=utf-8");
    auto script = read_engine_page_file(folder_, "assets/engine.js");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->bytes, "console.log('引擎');");
    EXPECT_EQ(script->content_type, "text/javascript; charset=utf-8");
}

TEST_F(EnginePageFiles, DecodesTheBrotliFileForThePlainName) {
    // The name without .br finds pandoc.wasm.br, and the answer carries the decoded bytes with the
    // type of the plain name.
    auto module = read_engine_page_file(folder_, "assets/pandoc.wasm");
    ASSERT_TRUE(module);
    EXPECT_EQ(module->bytes, module_);
    EXPECT_EQ(module->content_type, "application/wasm");
}

TEST_F(EnginePageFiles, DecodesALargeWindowStream) {
    // Same module under another name, encoded in the large-window format; it decodes only if the
    // reader enables large windows.
    write_file(folder_ / "assets" / "big.wasm.br", brotli(module_, true));
    auto module = read_engine_page_file(folder_, "assets/big.wasm");
    ASSERT_TRUE(module);
    EXPECT_EQ(module->bytes, module_);
}

TEST_F(EnginePageFiles, PrefersThePlainFileOverItsCompressedForm) {
    // The .br holds "stale", so if it were chosen over the existing engine.html the bytes would
    // show it.
    write_file(folder_ / "engine.html.br", brotli("stale"));
    auto html = read_engine_page_file(folder_, "engine.html");
    ASSERT_TRUE(html);
    EXPECT_NE(html->bytes, "stale");
}

TEST_F(EnginePageFiles, RefusesEverythingButPlainNamesInsideTheFolder) {
    // .hidden exists on disk, so its refusal below comes from the name rule and not from a missing
    // file.
    write_file(folder_ / ".hidden", "hidden");
    // Includes names that would resolve inside the folder, such as assets/../engine.html and
    // ./engine.html, so the rule is on the name's form; the 13-byte string keeps its embedded NUL,
    // and the .br form may not be asked for directly.
    const std::string cases[] = {
        "", "/", "../secret.txt", "assets/../../secret.txt", "assets/../engine.html",
        "./engine.html", "assets//engine.js", "assets/", "/engine.html",
        (root_ / "secret.txt").string(), "assets\\engine.js", "..\\secret.txt",
        "C:/Windows/win.ini", "c:engine.html", "engine.html::$DATA", "%2e%2e/secret.txt",
        "assets/engine.js%00", std::string("engine.html\0x", 13), "engine.html ", ".hidden",
        "assets/pandoc.wasm.br"};
    for (const std::string& path : cases) {
        // The quotes make empty and whitespace cases readable in a failure message.
        EXPECT_FALSE(read_engine_page_file(folder_, path)) << "'" << path << "'";
    }
}

TEST_F(EnginePageFiles, RefusesLinksLeadingOutOfTheFolder) {
    std::error_code error;
    // The error_code form reports instead of throwing, so systems without symbolic links skip the
    // test.
    fs::create_symlink(root_ / "secret.txt", folder_ / "link.txt", error);
    if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
    // up points at root_, so up/secret.txt looks like a plain name but reaches a file outside the
    // folder.
    fs::create_directory_symlink(root_, folder_ / "up", error);
    // A compressed fallback that links outside is refused as well, not only plain names.
    fs::create_symlink(root_ / "secret.txt", folder_ / "other.js.br", error);
    EXPECT_FALSE(read_engine_page_file(folder_, "link.txt"));
    EXPECT_FALSE(read_engine_page_file(folder_, "up/secret.txt"));
    EXPECT_FALSE(read_engine_page_file(folder_, "other.js"));
    // A link inside the folder, and a folder reached through a link, are fine.
    fs::create_symlink(folder_ / "engine.html", folder_ / "again.html", error);
    // again.html resolves to engine.html inside the folder and is accepted.
    EXPECT_TRUE(read_engine_page_file(folder_, "again.html"));
    fs::create_directory_symlink(folder_, root_ / "linked", error);
    // The folder argument may itself be a link: root_/linked resolves to folder_, and reading
    // through it, including the brotli fallback, succeeds.
    EXPECT_TRUE(read_engine_page_file(root_ / "linked", "assets/pandoc.wasm"));
}

TEST_F(EnginePageFiles, MissingCorruptOrOversizedFilesGiveNone) {
    EXPECT_FALSE(read_engine_page_file(folder_, "assets/none.js"));
    EXPECT_FALSE(read_engine_page_file(root_ / "no-such-folder", "engine.html"));
    // A directory is refused like a missing file.
    EXPECT_FALSE(read_engine_page_file(folder_, "assets"));  // a folder

    const std::string packed = brotli(module_);
    // Three broken streams, cut in half, not brotli at all, and a valid stream with one extra
    // byte; each must give none rather than partial or padded bytes.
    write_file(folder_ / "cut.wasm.br", packed.substr(0, packed.size() / 2));
    write_file(folder_ / "noise.wasm.br", "this is not brotli at all");
    write_file(folder_ / "trailing.wasm.br", packed + "x");
    EXPECT_FALSE(read_engine_page_file(folder_, "cut.wasm"));
    EXPECT_FALSE(read_engine_page_file(folder_, "noise.wasm"));
    EXPECT_FALSE(read_engine_page_file(folder_, "trailing.wasm"));

    // The bound holds for what the stream decodes to, not only for what is stored.
    EXPECT_FALSE(read_engine_page_file(folder_, "assets/pandoc.wasm", module_.size() - 1));
    EXPECT_TRUE(read_engine_page_file(folder_, "assets/pandoc.wasm", module_.size()));
    // The page is longer than 10 bytes, so the same bound applies to plain files.
    EXPECT_FALSE(read_engine_page_file(folder_, "engine.html", 10));
}

TEST(EnginePageFolder, TheEnvironmentNamesTheFolderForTests) {
    // The previous value is saved and restored, or the variable removed again, so the override
    // does not leak into other tests of this process.
    const char* before = std::getenv("CORVESSA_ENGINE_PAGE");
    const std::string saved = before ? before : "";
    ::setenv("CORVESSA_ENGINE_PAGE", "/tmp/some-engine", 1);
    EXPECT_EQ(engine_page_folder(), fs::path("/tmp/some-engine"));
    if (before) ::setenv("CORVESSA_ENGINE_PAGE", saved.c_str(), 1); else ::unsetenv("CORVESSA_ENGINE_PAGE");
}

TEST(EnginePageFolder, TheInstalledPlaceIsBesideTheProgramsBinFolder) {
    // /proc/self/exe is the running binary; for /usr/bin/x the expected folder is
    // /usr/share/corvessa/engine, normalised lexically.
    const fs::path program = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(installed_engine_page_folder(),
              (program.parent_path().parent_path() / "share/corvessa/engine").lexically_normal());
}

}  // namespace
}  // namespace corvessa
