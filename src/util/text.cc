/*
 * Copies text one UTF-8 sequence at a time, escaping as it goes, and formats rates with printf
 * rules.
 */
#include "util/text.h"

#include <cstdio>

namespace corvel::util {

std::string escaped(std::string_view text, size_t limit) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    // The limit counts input bytes before escaping, so the result can be longer: two line feeds
    // with limit 2 give four characters.
    if (i + len > limit) break;
    if (i + len > text.size()) len = text.size() - i;
    char buf[8];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (c == 0xc2 && len == 2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      // U+0080..U+009F: C1 controls, which some terminals obey like ESC sequences.
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
      out += buf;
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  // The loop leaves i short of the end only when it stopped at the limit, so uncut text gets no
  // ellipsis.
  if (i < text.size()) out += "\u2026";
  return out;
}

std::string rate_text(double rate) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4g", rate);
  return buf;
}

}  // namespace corvel::util
