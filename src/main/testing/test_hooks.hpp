// What only a test build of the program does. The program that ships links
// shipped_hooks.cpp (and shipped_probe_gtk.cpp), whose answers are all
// "nothing", and so reads no test variable; the test builds (corvessa_probe,
// the Windows stand-in suite) link test_hooks.cpp (and test_probe_gtk.cpp).
// May include the facilities' interfaces; nothing of the toolkit.
#pragma once

#include <memory>
#include <optional>

#include "main/bridge/output_opener.hpp"

namespace corvessa::test_hooks {

// An opener that records the open actions instead of starting anything;
// null for the real one.
std::unique_ptr<OutputOpener> output_opener();

// How long the built-in engine waits for a job before it ends; null for the
// usual time.
std::optional<unsigned> engine_idle_seconds();

}  // namespace corvessa::test_hooks
