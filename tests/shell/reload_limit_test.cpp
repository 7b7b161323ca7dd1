// Restarting a page that died: a few times, then no more.
#include "main/window/reload_limit.hpp"

#include <gtest/gtest.h>

namespace corvessa {
namespace {

using namespace std::chrono_literals;

TEST(ReloadLimit, AllowsAFewReloadsInAShortSpanThenStops) {
    ReloadLimit limit(3, 60s);
    const auto t0 = ReloadLimit::Clock::time_point{} + 1h;
    // Each row: seconds after t0, expected answer.
    const std::pair<int, bool> steps[] = {
        {0, true},   {1, true},    {2, true},  {3, false},  // a crash loop is stopped
        {59, false},                                         // the first reload is still recent
        {60, true},                                          // it has left the span
        {61, true},  {62, true},   {63, false},
        {300, true},                                         // long after: allowed again
    };
    for (const auto& [seconds, expected] : steps) {
        EXPECT_EQ(limit.allow(t0 + std::chrono::seconds(seconds)), expected) << "at +" << seconds << " s";
    }
}

TEST(ReloadLimit, ARefusedReloadIsNotCounted) {
    ReloadLimit limit(1, 10s);
    const auto t0 = ReloadLimit::Clock::time_point{} + 1h;
    EXPECT_TRUE(limit.allow(t0));
    for (int i = 1; i < 10; ++i) {
        EXPECT_FALSE(limit.allow(t0 + std::chrono::seconds(i)));
    }
    EXPECT_TRUE(limit.allow(t0 + 10s));
}

TEST(PageFailureText, NamesTheCause) {
    EXPECT_NE(page_failure_text(PageFailure::crashed).find("网页进程崩溃"), std::string::npos);
    EXPECT_NE(page_failure_text(PageFailure::out_of_memory).find("网页进程内存不足"),
              std::string::npos);
}

}  // namespace
}  // namespace corvessa
