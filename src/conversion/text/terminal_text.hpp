// Error output written for a terminal, made readable as plain text.
#pragma once

#include <string>
#include <string_view>

namespace corvessa {

// What a terminal leaves on screen, line by line: a carriage return sends the
// cursor back to the line's start, so only the text after a line's last one
// stays (progress bars that redraw themselves collapse to their last state)
// and the blanks that padded it over the former text go. A CR right before
// LF is a Windows line end and stays as it is. Everything else is unchanged.
std::string settle_carriage_returns(std::string_view text);

}  // namespace corvessa
