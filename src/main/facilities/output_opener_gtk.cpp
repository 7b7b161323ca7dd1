// Opening a conversion's output on Linux: the default application through
// GIO, the file manager through the FileManager1 D-Bus interface.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "main/bridge/output_opener.hpp"
#include "main/toolkit/gobject_ptr.hpp"

namespace corvessa {

namespace {


// "file:///..." of an absolute path, or empty.
std::string file_uri(const std::string& path) {
    GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    return uri ? uri.get() : "";
}

// Starts the default application of uri; carries the display, so that the
// application opens where the window is. A failure is the page's line:
// label, then `none` when no application handles uri, else the system's text.
std::expected<void, std::string> launch_default(const std::string& uri, std::string_view label,
                                                std::string_view none) {
    GObjectPtr<GdkAppLaunchContext> context;
    if (GdkDisplay* display = gdk_display_get_default(); display != nullptr) {
        context.reset(gdk_display_get_app_launch_context(display));
    }
    GError* raw = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), G_APP_LAUNCH_CONTEXT(context.get()),
                                           &raw)) {
        const GErrorPtr error(raw);
        std::string line(label);
        if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED)) {
            return std::unexpected(line.append(none).append(" (").append(error->message).append(")"));
        }
        return std::unexpected(line.append(error ? error->message : uri));
    }
    return {};
}

// What a show request still needs once the bus answers.
struct ShowRequest {
    std::string file;
    std::string folder;
    OutputOpener::Done done;
};

void fall_back_to_folder(std::unique_ptr<ShowRequest> request) {
    request->done(launch_default(request->folder, kCannotOpenFolder, kNoFileManager));
}

// https://www.freedesktop.org/wiki/Specifications/file-manager-interface/
void shown(GObject* bus, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ShowRequest> request(static_cast<ShowRequest*>(data));
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw);
    const GErrorPtr error(raw);
    if (reply != nullptr) {
        g_variant_unref(reply);
        request->done({});
        return;
    }
    // No file manager implements the interface here.
    fall_back_to_folder(std::move(request));
}

void bus_ready(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ShowRequest> request(static_cast<ShowRequest*>(data));
    GError* raw = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, &raw));
    const GErrorPtr error(raw);
    if (!bus) {
        fall_back_to_folder(std::move(request));
        return;
    }
    const char* uris[] = {request->file.c_str(), nullptr};
    GVariant* parameters = g_variant_new("(^ass)", uris, "");
    // A file manager that starts on the call may take a few seconds.
    g_dbus_connection_call(bus.get(), "org.freedesktop.FileManager1",
                           "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                           "ShowItems", parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
                           nullptr, &shown, request.release());
}

class GioOutputOpener final : public OutputOpener {
public:
    void open_file(const std::string& path, Done done) override {
        auto uri = checked_uri(path, kCannotOpenFile);
        if (!uri) {
            done(std::unexpected(uri.error()));
            return;
        }
        done(launch_default(*uri, kCannotOpenFile, kNoApplication));
    }

    void show_in_folder(const std::string& path, Done done) override {
        auto uri = checked_uri(path, kCannotOpenFolder);
        if (!uri) {
            done(std::unexpected(uri.error()));
            return;
        }
        GCharPtr folder(g_path_get_dirname(path.c_str()));
        auto request = std::make_unique<ShowRequest>(ShowRequest{*uri, file_uri(folder.get()), std::move(done)});
        // Asynchronous throughout: a slow or missing bus never holds the window.
        g_bus_get(G_BUS_TYPE_SESSION, nullptr, &bus_ready, request.release());
    }

private:
    static std::expected<std::string, std::string> checked_uri(const std::string& path, std::string_view label) {
        std::string uri = g_file_test(path.c_str(), G_FILE_TEST_EXISTS) ? file_uri(path) : "";
        if (uri.empty()) {
            return std::unexpected(std::string(label) + "找不到文件 " + path);
        }
        return uri;
    }
};

}  // namespace

std::unique_ptr<OutputOpener> make_output_opener() {
    return std::make_unique<GioOutputOpener>();
}

}  // namespace corvessa
