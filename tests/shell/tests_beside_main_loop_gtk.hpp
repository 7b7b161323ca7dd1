// For test programs that drive the web engine: the tests run on a worker
// thread, as conversions do, while the main thread runs the GTK main loop
// the engine and the printer need.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <thread>

#include "main/toolkit/main_thread_gtk.hpp"

namespace corvessa::test {

// RUN_ALL_TESTS() on a worker; returns its status once the loop has ended.
inline int run_all_tests_beside_main_loop() {
    int status = 1;
    std::jthread tests([&status] {
        status = RUN_ALL_TESTS();
        post_to_main_loop([] { gtk_main_quit(); });
    });
    gtk_main();
    tests.join();
    return status;
}

}  // namespace corvessa::test
