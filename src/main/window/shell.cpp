#include "main/window/shell.hpp"

#include <exception>
#include <iostream>

#include "conversion/output/scratch_folder.hpp"
#include "conversion/output/staging_journal.hpp"
#include "conversion/pandoc/pandoc_locator.hpp"
#include "main/app.hpp"
#include "main/bridge/output_opener.hpp"
#include "main/facilities/fs_facility.hpp"
#include "main/testing/test_hooks.hpp"

namespace corvessa {

// The staging journal lives in a folder of the program's own.
static_assert(kAppIdentity.identifier == kOwnFolderName);

namespace {

int startup_failed(std::string_view reason) {
    std::cerr << "error while running application: " << reason << std::endl;
    return kStartupFailureExit;
}

std::string start_url(const WindowSettings& window, std::string_view app_origin) {
    if constexpr (kUseDevServer) {
        return std::string(kDevServerOrigin) + "/";
    }
    std::string url(app_origin);
    url += '/';
    url += window.entry;
    return url;
}

}  // namespace

int run_application(ShellBackend& backend) {
    try {
        // 0. Scratch folders a killed run of the program left behind.
        remove_stale_scratch_folders();
        remove_stale_staged_outputs();
        // 1. The toolkit, with its defaults.
        if (auto started = backend.init(); !started) {
            return startup_failed(started.error());
        }
        // 2. Facilities: native dialogs, then the file system (then the read-only core queries).
        ConversionControl conversions;  // outlives the bridge's commands that use it
        std::unique_ptr<OutputOpener> opener = test_hooks::output_opener();
        if (!opener) {
            opener = make_output_opener();
        }
        Bridge bridge;
        // A document or destination chosen on a machine without Pandoc starts
        // the built-in engine's load, which outlasts the rest of the choosing.
        bridge.add_facility(std::make_unique<DialogFacility>(
            backend.make_dialogs(), engine_warm_up(backend.executor(), backend.builtin_engine(), &pandoc_installed)));
        bridge.add_facility(std::make_unique<FsFacility>(app_folders(kAppIdentity.identifier),
                                                         backend.executor()));
        bridge.add_facility(std::make_unique<CoreFacility>(kAppIdentity, backend));
        // 3. The command handler: convert_file, its stop and the open actions.
        bridge.set_command_handler(std::make_unique<ConvertCommand>(
            backend.executor(), conversions, *opener,
            ConversionHelpers{.printer = backend.pdf_printer(), .engine = backend.builtin_engine()}));
        // 4. The configuration record.
        const AppConfig config{
            .identity = kAppIdentity,
            .window = kMainWindow,
            .assets = page_assets(),
            .window_icon = window_icon_rgba(),
            .larger_window_icons = {window_icon_png_32(), window_icon_png_48(),
                                    window_icon_png_256()},
            .start_url = start_url(kMainWindow, backend.app_origin()),
            .origin = std::string(kUseDevServer ? kDevServerOrigin : backend.app_origin()),
            .conversions = conversions,
        };
        bridge.set_grant(main_page_grant(config.origin));
        // 5. The window, shown, with the page loading.
        if (auto built = backend.build(config, bridge); !built) {
            return startup_failed(built.error());
        }
        // 6. Until the window closes.
        backend.run_until_closed();
        return 0;
    } catch (const std::exception& e) {
        return startup_failed(e.what());
    }
}

}  // namespace corvessa
