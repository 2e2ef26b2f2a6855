// Small text forms every program's lines share: text from outside (an
// engine's answer, a path) made safe to print on a terminal line, and a
// request rate as people write it.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvel::util {

// The text of a byte string cut to at most `limit` bytes (never inside a UTF-8
// sequence, an ellipsis marking the cut) with its control bytes,
// C1 controls and backslashes escaped, so it can neither drive the terminal
// nor break the line.
std::string escaped(std::string_view text, size_t limit);

// A rate as people write it: 200, 12.5, 0.25 (four significant digits).
std::string rate_text(double rate);

}  // namespace corvel::util
