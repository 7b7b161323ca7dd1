// The program that ships has no probe.
#include "main/testing/test_probe_gtk.hpp"

namespace corvessa::gtk {

std::unique_ptr<TestProbe> attach_test_probe(WebViewHost&) { return nullptr; }

}  // namespace corvessa::gtk
