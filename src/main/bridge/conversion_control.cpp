/*
 * Counts conversions in flight, hands each one a token from a shared stop source, and remembers
 * the last successful output. Each begin must be paired with one end. Engine-loading state lives
 * in a shared block, so reports from worker threads still work after the control is gone.
 */
#include "main/bridge/conversion_control.hpp"

namespace corvessa {

std::stop_token ConversionControl::begin() {
    last_output_.reset();
    engine_->set(false);
    // A new source is made only when nothing is pending. A conversion started while another runs
    // shares its source, so one stop reaches both.
    if (pending_++ == 0) {
        source_ = std::stop_source();  // a stop asked for earlier conversions stays with them
    }
    return source_.get_token();
}

void ConversionControl::end(const ConvertResult& result) {
    if (pending_ > 0) {
        --pending_;
    }
    engine_->set(false);
    if (result.success && !result.output_path.empty()) {
        last_output_ = result.output_path;
    }
}

std::function<void(EnginePhase)> ConversionControl::engine_phase_report() const {
    return [engine = engine_](EnginePhase phase) { engine->set(phase == EnginePhase::preparing); };
}

bool ConversionControl::stop() {
    if (pending_ == 0) {
        return false;
    }
    source_.request_stop();
    return true;
}

}  // namespace corvessa
