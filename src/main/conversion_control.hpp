// The stop switch of the conversions in progress and the output of the last
// one that succeeded. Shared by the bridge's commands, the window's close
// question and the signal handlers; used on the main thread only, except for
// the tokens it hands out.
#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>

#include "conversion/convert.hpp"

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

    // The output of the last conversion, when it succeeded.
    const std::optional<std::string>& last_output() const { return last_output_; }

private:
    std::size_t pending_ = 0;
    std::stop_source source_;
    std::optional<std::string> last_output_;
};

}  // namespace corvessa
