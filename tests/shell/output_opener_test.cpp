// The Linux output opener against real GIO and a private D-Bus session bus:
// the default application is a recording desktop entry of our own, and the
// file manager a FileManager1 object this test exports.
#include "main/bridge/output_opener.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvessa {
namespace {

namespace fs = std::filesystem;

// An unopenable file gives an empty string, so launched() is empty before the recorder first
// writes the log.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

std::string uri_of(const fs::path& path) {
    // Percent-encodes the spaces and non-ASCII characters of the test paths; a failed conversion
    // gives an empty string.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = uri != nullptr ? uri : "";
    g_free(uri);
    return out;
}

// Runs the default main context until done() holds; false after a generous wait.
template <typename Done>
bool run_until(Done done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        // A non-blocking iteration with a short sleep lets pending GIO work, such as D-Bus
        // replies, run while done() is polled.
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A private world for GIO: its own application list, default applications
// and session bus, set up before GIO reads any of them.
class OpenerWorld : public ::testing::Environment {
public:
    void SetUp() override {
        char pattern[] = "/tmp/corvessa-opener-test-XXXXXX";
        // mkdtemp fills in the X characters, so root is the new folder.
        root = ::mkdtemp(pattern);
        log = root / "launched.log";
        // Records the URI it was started with.
        write_file(root / "data/applications/corvessa-test-recorder.desktop",
                   "[Desktop Entry]\nType=Application\nName=Recorder\n"
                   "Exec=/bin/sh -c 'printf \"%%s\\\\n\" \"$1\" >> " + log.string() + "' sh %u\n"
                   "MimeType=text/plain;inode/directory;\n");
        // The recorder is the default for text/plain and inode/directory, so opening a text file
        // and opening a folder both land in the log.
        write_file(root / "config/mimeapps.list",
                   "[Default Applications]\ntext/plain=corvessa-test-recorder.desktop\n"
                   "inode/directory=corvessa-test-recorder.desktop\n");
        // Both user and system search paths point only at root, so no application or default of
        // the real system is seen.
        g_setenv("XDG_DATA_HOME", (root / "data").c_str(), TRUE);
        g_setenv("XDG_DATA_DIRS", (root / "data").c_str(), TRUE);
        g_setenv("XDG_CONFIG_HOME", (root / "config").c_str(), TRUE);
        g_setenv("XDG_CONFIG_DIRS", (root / "config").c_str(), TRUE);
        // The bus address is in the environment before any test connects.
        start_bus();
    }

    void TearDown() override {
        // Stops and reaps the daemon only when fork succeeded.
        if (bus_pid > 0) {
            ::kill(bus_pid, SIGTERM);
            ::waitpid(bus_pid, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    std::vector<std::string> launched() const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(log));
        // Each log line is one launch, in launch order.
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    fs::path root;
    fs::path log;
    // -1 until fork, so TearDown kills nothing if the bus never started.
    pid_t bus_pid = -1;

private:
    void start_bus() {
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        // The child execs dbus-daemon with --print-address naming the pipe's write end by number,
        // so the daemon writes its address there; _exit(127) if exec fails.
        bus_pid = ::fork();
        ASSERT_GE(bus_pid, 0);
        if (bus_pid == 0) {
            ::close(pipe_fds[0]);
            const std::string fd = std::to_string(pipe_fds[1]);
            ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
                     ("--print-address=" + fd).c_str(), nullptr);
            ::_exit(127);
        }
        ::close(pipe_fds[1]);
        std::string address;
        char c;
        // Reads one byte at a time up to the first newline, the address being one line; if the
        // child dies, read returns 0 and address stays empty.
        while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') {
            address += c;
        }
        ::close(pipe_fds[0]);
        ASSERT_FALSE(address.empty()) << "dbus-daemon did not start";
        g_setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), TRUE);
    }
};

OpenerWorld* world = nullptr;

// A FileManager1 object on its own connection to the private bus.
class FakeFileManager {
public:
    FakeFileManager() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        // Its own connection to the private bus, with the message-bus flag so it can own a name
        // there.
        connection_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (connection_ == nullptr) {
            ADD_FAILURE() << (error ? error->message : "no connection");
            g_clear_error(&error);
            return;
        }
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'>"
            "<method name='ShowItems'><arg type='as' direction='in'/>"
            "<arg type='s' direction='in'/></method></interface></node>",
            nullptr);
        // Static so it outlives the registration; the handler records each ShowItems URI into
        // shown through self, and replies with an empty value to every method so no caller is left
        // waiting.
        static const GDBusInterfaceVTable vtable{
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
                if (g_strcmp0(method, "ShowItems") == 0) {
                    GVariantIter* uris = nullptr;
                    const gchar* startup = nullptr;
                    // &s borrows the startup string; only the iterator needs freeing.
                    g_variant_get(parameters, "(as&s)", &uris, &startup);
                    for (const gchar* uri = nullptr; g_variant_iter_loop(uris, "&s", &uri);) {
                        static_cast<FakeFileManager*>(self)->shown.emplace_back(uri);
                    }
                    g_variant_iter_free(uris);
                }
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr, nullptr, {}};
        // this is the user data, so the object must not move while registered.
        registration_ = g_dbus_connection_register_object(
            connection_, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this,
            nullptr, nullptr);
        g_dbus_node_info_unref(node);
        // Asks the bus for the FileManager1 name, which makes this object the file manager callers
        // reach.
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 0u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (reply == nullptr) {
            ADD_FAILURE() << (error ? error->message : "RequestName failed");
            g_clear_error(&error);
        } else {
            g_variant_unref(reply);
        }
    }

    // Unregisters before closing, so no call reaches a destroyed object.
    ~FakeFileManager() {
        if (connection_ != nullptr) {
            g_dbus_connection_unregister_object(connection_, registration_);
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
    }

    std::vector<std::string> shown;

private:
    GDBusConnection* connection_ = nullptr;
    guint registration_ = 0;
};

class OutputOpenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::error_code ignored;
        // OpenerWorld is shared by all tests, so the log of an earlier test is removed first.
        fs::remove(world->log, ignored);
        // Spaces and non-ASCII characters in the names test how paths and URIs are passed on.
        folder = world->root / "out folder 文档";
        fs::create_directories(folder);
        file = folder / "结果 one.txt";
        write_file(file, "converted\n");
        opener = make_output_opener();
    }

    // What the opener tells, once the main loop has brought it; "not told" after a generous wait.
    std::expected<void, std::string> told(bool show, const fs::path& path) {
        std::optional<std::expected<void, std::string>> result;
        auto done = [&result](std::expected<void, std::string> r) { result = std::move(r); };
        // The answer may come only later through the main loop, which run_until drives.
        if (show) {
            opener->show_in_folder(path.string(), done);
        } else {
            opener->open_file(path.string(), done);
        }
        if (!run_until([&] { return result.has_value(); })) {
            return std::unexpected(std::string("not told"));
        }
        return *result;
    }

    bool launched_count(std::size_t count) {
        return run_until([&] { return world->launched().size() >= count; });
    }

    fs::path folder;
    fs::path file;
    std::unique_ptr<OutputOpener> opener;
};

TEST_F(OutputOpenerTest, OpensTheFileWithItsDefaultApplication) {
    // open_file hands the file to the recorder, the default for text/plain.
    ASSERT_TRUE(told(false, file));
    ASSERT_TRUE(launched_count(1)) << "the default application was not started";
    // GIO hands a local file to the application as its path.
    EXPECT_EQ(world->launched(), std::vector<std::string>{file.string()});
}

TEST_F(OutputOpenerTest, ShowsTheFileSelectedThroughTheFileManager) {
    FakeFileManager manager;
    ASSERT_TRUE(told(true, file));
    ASSERT_TRUE(run_until([&] { return !manager.shown.empty(); }))
        << "the file manager was not asked";
    // The manager receives the file's URI, not its plain path.
    EXPECT_EQ(manager.shown, std::vector<std::string>{uri_of(file)});
    // Nothing else was started.
    run_until([] { return g_main_context_pending(nullptr) == FALSE; });
    EXPECT_TRUE(world->launched().empty());
}

TEST_F(OutputOpenerTest, WithoutAFileManagerOpensTheFolder) {
    // No FileManager1 owns the name in this test, so showing falls back to opening the folder,
    // which the recorder logs as its path.
    ASSERT_TRUE(told(true, file));
    ASSERT_TRUE(launched_count(1)) << "the folder was not opened";
    EXPECT_EQ(world->launched(), std::vector<std::string>{folder.string()});
}

TEST_F(OutputOpenerTest, AFileThatIsGoneIsAnErrorAndStartsNothing) {
    fs::remove(file);
    for (bool show : {false, true}) {
        // Both modes give a message that differs by mode, followed by the path, and start nothing.
        auto opened = told(show, file);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), (show ? "无法打开文件夹：找不到文件 " : "无法打开文件：找不到文件 ") + file.string());
    }
    run_until([] { return g_main_context_pending(nullptr) == FALSE; });
    EXPECT_TRUE(world->launched().empty());
}

// A type that no application handles: the page's line says so, with the
// system's text after it.
TEST_F(OutputOpenerTest, AFileNoApplicationHandlesIsSaidInChinese) {
    // No application in the private world handles this extension.
    const fs::path odd = folder / "结果.corvessa-unknown";
    // The length of 9 keeps the leading NUL bytes in the content.
    write_file(odd, std::string("\x00\x01\x02binary", 9));
    auto opened = told(false, odd);
    ASSERT_FALSE(opened);
    // The message is a fixed prefix, then the system's text inside parentheses.
    EXPECT_TRUE(opened.error().starts_with("无法打开文件：没有可打开此类文件的程序 (")) << opened.error();
    EXPECT_TRUE(opened.error().ends_with(")")) << opened.error();
    run_until([] { return g_main_context_pending(nullptr) == FALSE; });
    EXPECT_TRUE(world->launched().empty());
}

}  // namespace
}  // namespace corvessa

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Registered before RUN_ALL_TESTS, so its SetUp prepares the private world before any test
    // runs; world gives tests its root and log.
    corvessa::world = new corvessa::OpenerWorld;
    ::testing::AddGlobalTestEnvironment(corvessa::world);  // owned by GoogleTest
    return RUN_ALL_TESTS();
}
