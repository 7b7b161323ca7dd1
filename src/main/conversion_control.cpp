/*
 * Counts pending conversions, sharing one stop source among overlapping ones, and keeps the last
 * successful output path.
 */
#include "conversion_control.hpp"

namespace corvessa {

std::stop_token ConversionControl::begin() {
    last_output_.reset();
    // Only the first of overlapping conversions makes a new source, so one stop() reaches them
    // all.
    if (pending_++ == 0) {
        source_ = std::stop_source();  // a stop asked for earlier conversions stays with them
    }
    return source_.get_token();
}

void ConversionControl::end(const ConvertResult& result) {
    if (pending_ > 0) {
        --pending_;
    }
    if (result.success && !result.output_path.empty()) {
        last_output_ = result.output_path;
    }
}

bool ConversionControl::stop() {
    if (pending_ == 0) {
        return false;
    }
    source_.request_stop();
    return true;
}

}  // namespace corvessa
