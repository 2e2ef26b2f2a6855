/*
 * Walks the text once with a single cursor, checking the grammar and writing values straight into
 * the caller's variables. peek skips white space, so most reads start at the next token, and
 * advance keeps position, line and column in step. A failure goes through fail, whose false the
 * callers pass straight up. Containers are read with a begin call and then next_key or
 * next_element until `done`; after next_key the caller consumes the ':' itself. The list and
 * boolean helpers at the end use only the reader's public calls.
 */
#include "jsonval/reader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "jsonval/write.h"
#include "util/hex.h"

namespace corvel {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// `cp` must be at most 0x10FFFF and no surrogate, which read_string has checked. U+00E9 takes the
// second branch: 0xC0 | 3 and 0x80 | 0x29 give the bytes C3 A9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// The only place that moves the cursor, so line and column cannot drift from it. A newline resets
// the column to 0, which makes the next byte column 1; an `n` past the end stops at the end.
void JsonReader::advance(size_t n) {
  for (size_t i = 0; i < n && pos_ < text_.size(); ++i) {
    if (text_[pos_++] == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
  }
}

std::string JsonReader::where() const {
  return " at line " + std::to_string(line_) + " column " + std::to_string(column_);
}

bool JsonReader::fail(std::string message) {
  // The first message is kept, so a caller that fails again on the way out cannot hide the cause.
  // The position counts consumed bytes, which is why many reads step over the offending byte
  // before failing: the column then names that byte.
  if (error_.empty()) error_ = std::move(message) + where();
  return false;
}

bool JsonReader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) advance(1);
  return true;
}

// A zero byte in the text also gives 0, so callers compare pos_ with the size to recognise the
// end.
char JsonReader::peek() {
  skip_ws();
  return pos_ < text_.size() ? text_[pos_] : 0;
}

bool JsonReader::expect(char c, std::string_view what) {
  if (peek() != c) {
    if (pos_ >= text_.size()) return fail("EOF while parsing " + std::string(what));
    advance(1);
    return fail("expected " + std::string(what));
  }
  advance(1);
  return true;
}

std::string JsonReader::describe_next() {
  char c = peek();
  switch (c) {
    case '"': return "string";
    case '{': return "map";
    case '[': return "sequence";
    case 't':
    case 'f': return "boolean";
    case 'n': return "null";
    default: break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) return "number";
  return "value";
}

bool JsonReader::read_string(std::string& out) {
  out.clear();
  if (peek() != '"') {
    if (pos_ >= text_.size()) return fail("EOF while parsing a string");
    return fail("invalid type: " + describe_next() + ", expected a string");
  }
  advance(1);
  while (true) {
    if (pos_ >= text_.size()) return fail("EOF while parsing a string");
    char c = text_[pos_];
    if (c == '"') {
      advance(1);
      return true;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      advance(1);
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c != '\\') {
      // Copy a run of plain bytes at once.
      size_t start = pos_;
      while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '\\' &&
             static_cast<unsigned char>(text_[pos_]) >= 0x20)
        advance(1);
      out.append(text_, start, pos_ - start);
      continue;
    }
    advance(1);
    if (pos_ >= text_.size()) return fail("EOF while parsing a string");
    char e = text_[pos_];
    advance(1);
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto read4 = [&](uint32_t& v) {
          v = 0;
          for (int i = 0; i < 4; ++i) {
            if (pos_ >= text_.size()) return fail("EOF while parsing a string");
            int h = util::hex_value(text_[pos_]);
            advance(1);
            if (h < 0) return fail("invalid escape");
            v = v * 16 + static_cast<uint32_t>(h);
          }
          return true;
        };
        uint32_t cp;
        if (!read4(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
            return fail("unexpected end of hex escape");
          advance(2);
          uint32_t lo;
          if (!read4(lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
          // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return fail("lone trailing surrogate in hex escape");
        }
        append_utf8(out, cp);
        break;
      }
      default: return fail("invalid escape");
    }
  }
}

bool JsonReader::read_null() {
  // False here is no failure: error_ is left alone and at most white space is consumed, so
  // read_nullable can go on to read the real value.
  if (peek() != 'n') return false;
  if (text_.substr(pos_, 4) != "null") return false;
  advance(4);
  return true;
}

bool JsonReader::read_number_token(std::string_view& token, bool& is_integer) {
  skip_ws();
  size_t start = pos_;
  // The scan runs ahead on `p` while pos_ stays put. The token is cut from the text without a
  // copy, so it is valid only as long as the text is.
  size_t p = pos_;
  auto digit = [&](size_t i) { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; };
  if (p < text_.size() && text_[p] == '-') ++p;
  if (!digit(p)) {
    advance(p - pos_ + (p < text_.size() ? 1 : 0));
    return fail("invalid number");
  }
  // A leading zero ends the integer part: `01` yields the token 0, and inside a list or object
  // next_item then refuses the 1 for lack of a comma.
  if (text_[p] == '0') {
    ++p;
  } else {
    while (digit(p)) ++p;
  }
  // Judged by spelling, not value: 1.0 and 1e3 are not integers.
  is_integer = true;
  if (p < text_.size() && text_[p] == '.') {
    is_integer = false;
    ++p;
    if (!digit(p)) {
      advance(p - pos_);
      return fail("invalid number");
    }
    while (digit(p)) ++p;
  }
  if (p < text_.size() && (text_[p] == 'e' || text_[p] == 'E')) {
    is_integer = false;
    ++p;
    if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) ++p;
    if (!digit(p)) {
      advance(p - pos_);
      return fail("invalid number");
    }
    while (digit(p)) ++p;
  }
  token = text_.substr(start, p - start);
  advance(p - pos_);
  return true;
}

bool JsonReader::read_f64(double& out) {
  char c = peek();
  if (!(c == '-' || (c >= '0' && c <= '9'))) {
    if (pos_ >= text_.size()) return fail("EOF while parsing a value");
    std::string got = describe_next();
    advance(1);
    return fail("invalid type: " + got + ", expected a number");
  }
  std::string_view token;
  bool is_integer;
  if (!read_number_token(token, is_integer)) return false;
  auto r = std::from_chars(token.data(), token.data() + token.size(), out);
  if (r.ec == std::errc::result_out_of_range) {
    // Too small to represent is still a number (it reads as zero, or the
    // nearest subnormal); too large is not.
    out = std::strtod(std::string(token).c_str(), nullptr);
    // 1e-400 becomes 0 and is accepted; 1e999 becomes infinity and goes on to the refusal below.
    if (std::isfinite(out)) return true;
  }
  if (r.ec == std::errc::result_out_of_range || !std::isfinite(out)) return fail("number out of range");
  if (r.ec != std::errc()) return fail("invalid number");
  return true;
}

bool JsonReader::read_integer_token(std::string_view type, std::string_view& token) {
  char c = peek();
  if (!(c == '-' || (c >= '0' && c <= '9'))) {
    if (pos_ >= text_.size()) return fail("EOF while parsing a value");
    std::string got = describe_next();
    advance(1);
    return fail("invalid type: " + got + ", expected " + std::string(type));
  }
  bool is_integer;
  if (!read_number_token(token, is_integer)) return false;
  if (!is_integer)
    return fail("invalid type: floating point `" + std::string(token) + "`, expected " + std::string(type));
  return true;
}

bool JsonReader::read_i64(int64_t& out) {
  std::string_view token;
  if (!read_integer_token("i64", token)) return false;
  auto r = std::from_chars(token.data(), token.data() + token.size(), out);
  if (r.ec != std::errc()) return fail("invalid value: integer `" + std::string(token) + "`, expected i64");
  return true;
}

bool JsonReader::read_u32(uint32_t& out) {
  std::string_view token;
  if (!read_integer_token("u32", token)) return false;
  auto r = std::from_chars(token.data(), token.data() + token.size(), out);
  // The sign test refuses `-0` too; 4294967296 is one too large and fails through r.ec.
  if (token.front() == '-' || r.ec != std::errc())
    return fail("invalid value: integer `" + std::string(token) + "`, expected u32");
  return true;
}

bool JsonReader::begin(char open, std::string_view what) {
  if (peek() != open) {
    if (pos_ >= text_.size()) return fail("EOF while parsing a value");
    std::string got = describe_next();
    advance(1);
    return fail("invalid type: " + got + ", expected " + std::string(what));
  }
  advance(1);
  return true;
}

// The caller starts with first = true and hands the same two flags back on each call. The close is
// tested before the comma, so an empty container ends at once, and a second test after the comma
// refuses `[1,]`. A leading comma as in `[,1]` is let through here and refused by the read of the
// item itself.
bool JsonReader::next_item(char close, std::string_view container, bool& done, bool& first) {
  char c = peek();
  done = false;
  if (c == close) {
    advance(1);
    done = true;
    return true;
  }
  if (!first) {
    if (c != ',') {
      if (pos_ >= text_.size()) return fail("EOF while parsing " + std::string(container));
      advance(1);
      return fail(std::string("expected `,` or `") + close + "`");
    }
    advance(1);
    if (peek() == close) {
      advance(1);
      return fail("trailing comma");
    }
  }
  first = false;
  if (pos_ >= text_.size()) return fail("EOF while parsing " + std::string(container));
  return true;
}

// True covers both a key and the closing brace, so test `done` before using `key`, which at the
// brace still holds its old text. The ':' is unread on return.
bool JsonReader::next_key(std::string& key, bool& done, bool& first) {
  if (!next_item('}', "an object", done, first)) return false;
  if (done) return true;
  if (peek() != '"') {
    advance(1);
    return fail("key must be a string");
  }
  return read_string(key);
}

bool JsonReader::next_element(bool& done, bool& first) { return next_item(']', "a list", done, first); }

bool JsonReader::skip_value(int depth) {
  // The bound is checked before anything is read. From depth 0 each container adds one, so a value
  // inside 128 nested containers is refused, which limits the recursion and the stack it uses.
  if (depth >= kMaxDepth) return fail("recursion limit exceeded");
  char c = peek();
  if (pos_ >= text_.size()) return fail("EOF while parsing a value");
  switch (c) {
    case '"': {
      std::string ignored;
      return read_string(ignored);
    }
    case '{': {
      advance(1);
      bool first = true, done = false;
      std::string key;
      while (true) {
        if (!next_key(key, done, first)) return false;
        if (done) return true;
        if (!expect(':', "`:`")) return false;
        if (!skip_value(depth + 1)) return false;
      }
    }
    case '[': {
      advance(1);
      bool first = true, done = false;
      while (true) {
        if (!next_element(done, first)) return false;
        if (done) return true;
        if (!skip_value(depth + 1)) return false;
      }
    }
    case 't':
      if (text_.substr(pos_, 4) == "true") { advance(4); return true; }
      break;
    case 'f':
      if (text_.substr(pos_, 5) == "false") { advance(5); return true; }
      break;
    case 'n':
      if (text_.substr(pos_, 4) == "null") { advance(4); return true; }
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        std::string_view token;
        bool is_integer;
        return read_number_token(token, is_integer);
      }
  }
  // Misspelt literals such as `tru` break out of the switch to here and share this message.
  advance(1);
  return fail("expected value");
}

std::string number_text(double v) {
  std::string s;
  append_float(s, v);
  return s;
}

bool read_bool(JsonReader& r, bool& out) {
  // No boolean read of its own: the first byte tells which literal must
  // follow, and skipping it checks that it does.
  const char c = r.peek();
  if (c != 't' && c != 'f') return r.fail("invalid type: expected a boolean");
  // Set from the first byte, before the rest is checked: for `tru` this writes true and the next
  // line fails, so `out` counts only on success.
  out = c == 't';
  return r.skip_value(1);
}

namespace {
// Appends to `out` without clearing it. When an element fails, those before it stay: `[1, 2, "x"]`
// leaves 1 and 2 behind.
template <typename T, typename ReadFn>
bool read_list(JsonReader& r, std::vector<T>& out, ReadFn read) {
  if (!r.begin_array("a sequence")) return false;
  bool first = true, done = false;
  while (true) {
    if (!r.next_element(done, first)) return false;
    if (done) return true;
    T v;
    if (!read(v)) return false;
    out.push_back(v);
  }
}
}  // namespace

bool read_f64_list(JsonReader& r, std::vector<double>& out) {
  return read_list(r, out, [&](double& v) { return r.read_f64(v); });
}
bool read_u32_list(JsonReader& r, std::vector<uint32_t>& out) {
  return read_list(r, out, [&](uint32_t& v) { return r.read_u32(v); });
}

// The cursor is left alone, so the reported position is where the caller stopped:
// read_closed_object calls this after the key or after its ':', depending on `style`. Only the
// at_key wording puts " or " before the last name.
bool fail_unlisted(JsonReader& r, const std::string& key, std::span<const std::string_view> keys, UnlistedKey style) {
  std::string out = "unknown field `" + key + "`, expected ";
  if (style == UnlistedKey::at_value) out += "one of ";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += style == UnlistedKey::at_key && i + 1 == keys.size() ? " or " : ", ";
    out += "`" + std::string(keys[i]) + "`";
  }
  return r.fail(std::move(out));
}

}  // namespace corvel
