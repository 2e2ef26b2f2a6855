// White-space trimming under the two rules the harness needs: the ASCII rule of
// command-line values and plain-text prompts, and the Unicode White_Space rule
// of corpus lines and event-stream lines.
//
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

namespace corvel::util {

// True for space, tab, line feed, carriage return, form feed and vertical tab.
constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// `s` without leading and trailing ASCII white space.
std::string_view trim_ascii_space(std::string_view s);

// `s` without leading and trailing code points of the Unicode White_Space
// property (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000). Bytes that are not valid UTF-8 are
// never taken for white space, so any input is safe; on valid UTF-8 only whole
// code points are removed.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace corvel::util
