// Lossy UTF-8 decoding for text that outside programs write.
#pragma once

#include <string>
#include <string_view>

namespace corvessa {

// Valid UTF-8 comes back unchanged; each maximal invalid subpart becomes one
// U+FFFD, as the WHATWG decoder does.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace corvessa
