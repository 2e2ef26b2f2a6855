/*
 * Turns Json values into text by walking the value tree and appending to one output string.
 * append_value chooses by type and calls itself for members and elements; strings get their
 * escapes from append_string_contents, and floats are laid out by append_float from their shortest
 * round-trip digits. The same walk serves both forms: indent 0 adds no white space, while a
 * non-zero indent puts each item on its own line. Existing output is kept, so callers can build a
 * longer text around a value.
 */
#include "jsonval/write.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "util/hex.h"

namespace corvel {
namespace {

void append_string(std::string& out, const std::string& s) {
  out.push_back('"');
  append_string_contents(out, s);
  out.push_back('"');
}

void append_integer(std::string& out, const Json& v) {
  // The longest values, 18446744073709551615 and -9223372036854775808, take 20 characters, so
  // to_chars cannot run out of room. Unsigned numbers have their own branch because those above
  // the int64_t range would come out negative.
  char buf[24];
  std::to_chars_result r = v.is_number_unsigned()
                               ? std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>())
                               : std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
  out.append(buf, r.ptr);
}

void append_value(std::string& out, const Json& v, int indent, int depth);

void newline(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent * depth), ' ');
}

void append_value(std::string& out, const Json& v, int indent, int depth) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: append_integer(out, v); break;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isfinite(d)) append_float(out, d);
      else out += "null";
      break;
    }
    case Json::value_t::string: append_string(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(out, indent, depth + 1);
        append_value(out, e, indent, depth + 1);
      }
      // The closing bracket goes back to the array's own depth; an empty array stays `[]` on one
      // line.
      if (indent && !v.empty()) newline(out, indent, depth);
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(out, indent, depth + 1);
        append_string(out, it.key());
        out.push_back(':');
        if (indent) out.push_back(' ');
        append_value(out, it.value(), indent, depth + 1);
      }
      if (indent && !v.empty()) newline(out, indent, depth);
      out.push_back('}');
      break;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: out += "null"; break;
  }
}

}  // namespace

void append_string_contents(std::string& out, std::string_view s) {
  size_t run = 0;  // start of the pending run of bytes that need no escape
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, because with a signed char the bytes from 0x80 up would be negative and pass for
    // control characters.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // For a"b the quote at index 1 flushes `a`, moves run to 2 and writes the escape; the append
    // after the loop adds `b`.
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        util::append_hex_byte(out, c);
    }
  }
  // When the last byte was escaped, run equals the size and this appends nothing.
  out.append(s, run, std::string::npos);
}

void append_float(std::string& out, double value) {
  // Text, not JSON (JSON writes null first): a span that overflowed reads as
  // such instead of as the digits of "inf" cut into a mantissa.
  if (!std::isfinite(value)) {
    out += std::isnan(value) ? "nan" : value < 0 ? "-inf" : "inf";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: "d.ddde+XX".
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e_pos = sci.find('e');
  std::string_view mant = sci.substr(0, e_pos);
  int exp = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars accepts a minus sign but no plus.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  std::string digits;
  digits.reserve(mant.size());
  for (char c : mant)
    if (c != '.') digits.push_back(c);

  if (negative) out.push_back('-');
  double mag = std::fabs(value);
  // Beyond these bounds plain notation would need long rows of zeros: 1e16 is written `1e16` and
  // 0.0000015 is written `1.5e-6`.
  if (mag < 1e-5 || mag >= 1e16) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, exp);
    out.append(eb, er.ptr);
    return;
  }
  int n = static_cast<int>(digits.size());
  // The point goes after exp + 1 digits. 1234.5 has digits 12345 and exp 3, giving `1234.5`; 1500
  // has digits 15, so two zeros and `.0` follow, which keeps a whole value recognisable as a
  // float. 0.00123 has exp -3, so two zeros come before 123.
  if (exp >= 0) {
    int int_len = exp + 1;
    if (n <= int_len) {
      out += digits;
      out.append(static_cast<size_t>(int_len - n), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<size_t>(int_len));
      out.push_back('.');
      out.append(digits, static_cast<size_t>(int_len), std::string::npos);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
}

void append_json(std::string& out, const Json& value) { append_value(out, value, 0, 0); }

std::string to_json(const Json& value) {
  std::string out;
  append_value(out, value, 0, 0);
  return out;
}

std::string to_pretty_json(const Json& value) {
  std::string out;
  // Two spaces per level, and no newline after the last bracket.
  append_value(out, value, 2, 0);
  return out;
}

}  // namespace corvel
