// Lossy UTF-8 decoding for text that outside programs write.
#pragma once

#include <string>
#include <string_view>

namespace corvessa {

// Valid UTF-8 comes back unchanged; each maximal invalid subpart becomes one
// U+FFFD, as the WHATWG decoder does.
std::string decode_utf8_lossy(std::string_view bytes);

// True when bytes are UTF-8 throughout (no overlongs, surrogates or code
// points above U+10FFFF, no sequence cut off at the end).
bool is_valid_utf8(std::string_view bytes);

// UTF-16 code units as UTF-8; each unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);

}  // namespace corvessa
