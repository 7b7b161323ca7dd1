// The test build's probe: with CORVESSA_TEST_PROBE set, the program reports
// on standard output when the view is built, where its click targets are and
// each change of the status line (for the end-to-end test and the start-up
// benchmark), and runs the script CORVESSA_TEST_EVAL once the page has
// loaded. The program that ships links shipped_probe_gtk.cpp: no probe.
#pragma once

#include <memory>

#include "main/window/webview_host_gtk.hpp"

namespace corvessa::gtk {

class TestProbe {
public:
    virtual ~TestProbe() = default;
};

// Null unless the environment asks for the probe. Attaches to host before
// its page loads; the probe must not outlive host.
std::unique_ptr<TestProbe> attach_test_probe(WebViewHost& host);

}  // namespace corvessa::gtk
