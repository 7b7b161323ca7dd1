// The start-up order shared by every platform, and the window backend each
// platform implements (shell_gtk.cpp on Linux).
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "main/app.hpp"
#include "main/assets/assets.hpp"
#include "main/bridge/bridge.hpp"
#include "main/bridge/conversion_control.hpp"
#include "main/facilities/core_facility.hpp"
#include "main/facilities/dialogs.hpp"

namespace corvessa {

// Everything the backend needs to build the window; built once per start.
struct AppConfig {
    const AppIdentity& identity;
    const WindowSettings& window;
    std::span<const PageAsset> assets;
    std::span<const unsigned char> window_icon;  // 16 x 16 RGBA, or empty
    std::vector<std::span<const unsigned char>> larger_window_icons;  // PNG files, any may be empty
    std::string start_url;                       // the page entry
    std::string origin;                          // the origin trusted by the grant list
    ConversionControl& conversions;              // what the close question and the signals stop
};

class ShellBackend : public WindowQueries {
public:
    // Starts the toolkit; fails when there is no display.
    virtual std::expected<void, std::string> init() = 0;
    virtual std::unique_ptr<NativeDialogs> make_dialogs() = 0;
    // Runs long commands off the main thread.
    virtual Executor& executor() = 0;
    // Converts when no installed converter is found; null when there is none.
    virtual BuiltinEngine* builtin_engine() { return nullptr; }
    // Creates and shows the window and opens the page; the page's calls go to bridge.
    virtual std::expected<void, std::string> build(const AppConfig& config, Bridge& bridge) = 0;
    // Runs the event loop until the window has closed.
    virtual void run_until_closed() = 0;
    // The origin the embedded page is served under.
    virtual std::string_view app_origin() const { return kAppOrigin; }
    // Prints PDF documents when no wkhtmltopdf is found; null when the
    // backend has no web engine that prints.
    virtual PdfPrinter* pdf_printer() { return nullptr; }
};

std::unique_ptr<ShellBackend> make_platform_backend();

// Starts the application and runs it; 0 after the window closed, 101 when
// start-up failed (with "error while running application: ..." on stderr).
int run_application(ShellBackend& backend);

inline constexpr int kStartupFailureExit = 101;

}  // namespace corvessa
