// The stop switch of the conversions in progress and the output of the last
// one that succeeded. Shared by the bridge's commands, the window's close
// question and the signal handlers; used on the main thread only, except for
// the tokens it hands out.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "conversion/convert.hpp"
#include "conversion/routes/builtin_engine.hpp"

namespace corvessa {

class ConversionControl {
public:
    // A conversion is about to run: the last output is forgotten, and the
    // token answered stops this conversion (and every other one pending).
    std::stop_token begin();
    // Its outcome arrived; a success is remembered for the open actions.
    void end(const ConvertResult& result);

    bool running() const { return pending_ > 0; }
    // Asks every pending conversion to stop; false when none is pending.
    bool stop();

    // What a conversion tells where the built-in engine stands, from its
    // worker thread (ConvertContext::engine_phase). It may outlive the control.
    std::function<void(EnginePhase)> engine_phase_report() const;
    // True while a running conversion waits for the built-in engine to load.
    bool engine_preparing() const { return running() && engine_->preparing; }
    // Told each change of engine_preparing(), on whichever thread made it
    // (a conversion's worker, or this control's). Set before any conversion.
    void set_engine_listener(std::function<void(bool preparing)> listener) {
        engine_->listener = std::move(listener);
    }

    // The output of the last conversion, when it succeeded.
    const std::optional<std::string>& last_output() const { return last_output_; }

private:
    std::size_t pending_ = 0;
    std::stop_source source_;
    std::optional<std::string> last_output_;
    struct EngineState {
        std::atomic<bool> preparing = false;
        std::function<void(bool)> listener;
        void set(bool value) {
            if (preparing.exchange(value) != value && listener) {
                listener(value);
            }
        }
    };
    std::shared_ptr<EngineState> engine_ = std::make_shared<EngineState>();
};

}  // namespace corvessa
