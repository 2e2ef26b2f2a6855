#include "util/space.h"

namespace corvel::util {
namespace {

// Length of the white-space code point that starts at s[i] (0 if none). Works
// on the encoded bytes: event-stream lines are trimmed on the request path.
size_t space_at(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  size_t left = s.size() - i;
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c < 0x80) return 0;
  if (c == 0xc2 && left >= 2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (left < 3) return 0;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;
  if (c == 0xe2 && b(1) == 0x80 && (b(2) <= 0x8a || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf)) {
    return b(2) >= 0x80 ? 3 : 0;
  }
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

// Length of the white-space code point that ends s (0 if none).
size_t space_before_end(std::string_view s) {
  size_t n = s.size();
  if (n == 0) return 0;
  unsigned char last = static_cast<unsigned char>(s[n - 1]);
  if (last < 0x80) return space_at(s, n - 1);
  for (size_t len = 2; len <= 3 && len <= n; ++len) {
    if (space_at(s, n - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim_ascii_space(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_unicode_space(std::string_view s) {
  while (!s.empty()) {
    size_t k = space_at(s, 0);
    if (k == 0) break;
    s.remove_prefix(k);
  }
  while (!s.empty()) {
    size_t k = space_before_end(s);
    if (k == 0) break;
    s.remove_suffix(k);
  }
  return s;
}

}  // namespace corvel::util
