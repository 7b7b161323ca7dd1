/*
 * Remembers the times of recent reloads and refuses one more once max_reloads of them fall within
 * span; also builds the text shown when reloading has stopped.
 */
#include "main/window/reload_limit.hpp"

namespace corvessa {

ReloadLimit::ReloadLimit(std::size_t max_reloads, Clock::duration span)
    : max_reloads_(max_reloads), span_(span) {}

bool ReloadLimit::allow(Clock::time_point now) {
    // Drops times at least span old: with the defaults, reloads at 0, 10 and 20 s refuse one at 50
    // s but allow one at 60 s. Refused reloads are not recorded.
    while (!recent_.empty() && now - recent_.front() >= span_) {
        recent_.pop_front();
    }
    if (recent_.size() >= max_reloads_) {
        return false;
    }
    recent_.push_back(now);
    return true;
}

std::string page_failure_text(PageFailure failure) {
    std::string text = "页面多次意外停止，已无法继续显示，程序将关闭。请重新打开程序再试。\n\n原因: ";
    text += failure == PageFailure::out_of_memory ? "网页进程内存不足" : "网页进程崩溃";
    return text;
}

}  // namespace corvessa
