// The test build's hooks, set by CORVESSA_TEST_* variables of the environment
// as it is when asked (tests change it while the program runs).
#include "main/testing/test_hooks.hpp"

#include <cstdio>
#include <expected>
#include <string>
#include <utility>

#include "main/engine_host/builtin_engine_protocol.hpp"
#include "platform/environment.hpp"

namespace corvessa::test_hooks {

namespace {

// Each action is appended to the log as "<action> <path>".
class LoggingOutputOpener final : public OutputOpener {
public:
    explicit LoggingOutputOpener(std::string log) : log_(std::move(log)) {}

    void open_file(const std::string& path, Done done) override { done(append("open_file", path)); }
    void show_in_folder(const std::string& path, Done done) override { done(append("show_in_folder", path)); }

private:
    std::expected<void, std::string> append(const char* action, const std::string& path) {
        std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(log_.c_str(), "a"), &std::fclose);
        if (!file) {
            return std::unexpected("cannot write " + log_);
        }
        std::fprintf(file.get(), "%s %s\n", action, path.c_str());
        return {};
    }

    std::string log_;
};

}  // namespace

std::unique_ptr<OutputOpener> output_opener() {
    const auto log = environment_text("CORVESSA_TEST_OPEN_LOG");
    if (environment_text("CORVESSA_TEST_PROBE") && log && !log->empty()) {
        return std::make_unique<LoggingOutputOpener>(*log);
    }
    return nullptr;
}

std::optional<unsigned> engine_idle_seconds() {
    const auto value = environment_text("CORVESSA_TEST_ENGINE_IDLE_SECONDS");
    if (!value) {
        return std::nullopt;
    }
    return engine_protocol::idle_seconds(value->c_str());
}

}  // namespace corvessa::test_hooks
