// The program that ships: no test hook does anything.
#include "main/testing/test_hooks.hpp"

namespace corvessa::test_hooks {

std::unique_ptr<OutputOpener> output_opener() { return nullptr; }

std::optional<unsigned> engine_idle_seconds() { return std::nullopt; }

}  // namespace corvessa::test_hooks
