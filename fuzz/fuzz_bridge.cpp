// Any bytes as a message from the trusted page: the bridge answers exactly
// once, with a reply the page can parse, and never starts a converter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "main/app.hpp"
#include "main/bridge/bridge.hpp"
#include "main/facilities/core_facility.hpp"
#include "main/facilities/dialogs.hpp"
#include "main/facilities/fs_facility.hpp"

namespace {

using namespace corvessa;

// Runs the work and then hands its answer to on_main within the same call, so any reply that goes
// through the executor arrives before bridge.handle returns; the single-reply check below depends
// on that.
class InlineExecutor final : public Executor {
public:
    void run(std::move_only_function<Answer()> work,
             std::move_only_function<void(Answer)> on_main) override {
        on_main(work());
    }
};

// Each dialog answers at once with null, as if the user cancelled it, so no window is ever shown.
class CancelledDialogs final : public NativeDialogs {
public:
    void open_file(FileDialogOptions, AnswerFn done) override { done(Json(nullptr)); }
    void save_file(FileDialogOptions, AnswerFn done) override { done(Json(nullptr)); }
    void message(MessageOptions, AnswerFn done) override { done(Json(nullptr)); }
};

// Nothing is ever opened while fuzzing; a refusal is a valid answer too.
class RefusingOpener final : public OutputOpener {
public:
    void open_file(const std::string& path, Done done) override { done(std::unexpected("refused " + path)); }
    void show_in_folder(const std::string& path, Done done) override { done(std::unexpected("refused " + path)); }
};

// Fixed title and size, so answers from the core facility never depend on a real window.
class FixedWindow final : public WindowQueries {
public:
    std::string window_title() const override { return "T"; }
    std::pair<int, int> window_inner_size() const override { return {600, 834}; }
};

struct Setup {
    InlineExecutor executor;
    ConversionControl control;
    RefusingOpener opener;
    FixedWindow window;
    // Granted for kAppOrigin, the same origin that every fuzzed message claims in its CallContext.
    Bridge bridge{main_page_grant(kAppOrigin)};

    Setup() {
        // The file-system facility gets a folder of its own that stays empty
        // apart from what a message's mkdir makes there.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "corvessa-fuzz-bridge-XXXXXX").string();
        // Without its folder the facility would have nowhere to be confined to, so the fuzzer
        // stops at once.
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        bridge.add_facility(std::make_unique<DialogFacility>(std::make_unique<CancelledDialogs>()));
        bridge.add_facility(std::make_unique<FsFacility>(
            std::vector<std::filesystem::path>{pattern}, executor));
        bridge.add_facility(std::make_unique<CoreFacility>(kAppIdentity, window));
        // The conversion never starts a converter: it echoes the request's input and output back
        // in a failed result, so even a well-formed convert message gets a reply carrying those
        // bytes.
        bridge.set_command_handler(std::make_unique<ConvertCommand>(
            executor, control, opener, [](ConvertRequest request, const ConvertContext&) {
                return ConvertResult{.success = false, .message = request.input,
                                     .output_path = request.output};
            }));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built once on the first input and shared by all later ones, so folders made by earlier
    // messages are still there.
    static Setup setup;
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    int replies = 0;
    std::string reply;
    setup.bridge.handle(CallContext{.window_label = "main", .origin = kAppOrigin}, message,
                        [&](std::string text) {
                            ++replies;
                            reply = std::move(text);
                        });
    // No reply and a second reply are both failures.
    if (replies != 1) {
        std::abort();
    }
    // Parsing without exceptions marks bad text as discarded instead of throwing.
    const RequestJson parsed = RequestJson::parse(reply, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("ok") ||
        !parsed["ok"].is_boolean()) {
        std::abort();
    }
    // For example, {"ok":true} with no "value" aborts, and so does {"ok":false,"error":3}, because
    // its error is not a string.
    if (parsed["ok"].get<bool>() ? !parsed.contains("value")
                                 : !parsed.contains("error") || !parsed["error"].is_string()) {
        std::abort();
    }
    return 0;
}
