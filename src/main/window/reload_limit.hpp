// When the web view's page process dies, the page is started afresh; a page
// that keeps dying is not restarted forever but reported to the user.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

namespace corvessa {

class ReloadLimit {
public:
    using Clock = std::chrono::steady_clock;

    // At most max_reloads reloads within any span of the given length.
    explicit ReloadLimit(std::size_t max_reloads = 3,
                         Clock::duration span = std::chrono::seconds(60));

    // True (and counted) when one more reload at now stays within the limit.
    bool allow(Clock::time_point now);

private:
    std::size_t max_reloads_;
    Clock::duration span_;
    std::deque<Clock::time_point> recent_;
};

enum class PageFailure { crashed, out_of_memory };

// The native message box's text once reloading has stopped.
std::string page_failure_text(PageFailure failure);

}  // namespace corvessa
