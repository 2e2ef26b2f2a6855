// Hexadecimal digits, read and written.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace corvel::util {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// The value of a hexadecimal digit of either case, or -1 for any other byte.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True iff every byte of `s` is a hexadecimal digit (true for an empty `s`).
constexpr bool all_hex(std::string_view s) {
  for (char c : s)
    if (hex_value(c) < 0) return false;
  return true;
}

// Appends the two lower-case digits of `byte`, high nibble first.
inline void append_hex_byte(std::string& out, unsigned char byte) {
  out.push_back(kLowerHexDigits[byte >> 4]);
  out.push_back(kLowerHexDigits[byte & 0x0f]);
}

}  // namespace corvel::util
