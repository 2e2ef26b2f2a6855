// A strict, position-aware JSON reader for the job file.
//
// nlohmann's parser reports no positions for member-level problems and lets a
// duplicate key win silently, so the job file is read with this small cursor
// instead: it checks the grammar of RFC 8259 as it goes, tracks line and column
// (1-based; the column counts bytes consumed on the line), and bounds nesting so
// a hostile file cannot exhaust the stack.
//
// Below the reader sit the few shapes every job member reader shares (a value
// that may be null, a closed object whose keys are all listed, a list of
// numbers), so each member's reader is its key table and its checks.
//
// Not thread-safe; one reader per text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // Every operation returns false on failure and leaves the description in error().
  bool skip_ws();
  // Consumes `c` after white space, or fails with "expected <what>".
  bool expect(char c, std::string_view what);
  // Peeks the next non-space byte (0 at the end).
  char peek();
  bool at_end() { return peek() == 0 && pos_ >= text_.size(); }

  bool read_string(std::string& out);
  bool read_null();  // true and consumed when the next value is null
  // Typed reads: fail with an "invalid type"/"invalid value" description.
  bool read_u32(uint32_t& out);
  bool read_i64(int64_t& out);
  bool read_f64(double& out);
  // Skips any value, whatever its type, within the nesting bound.
  bool skip_value(int depth = 0);

  // Object iteration: begin consumes "{"; next_key reads the next key (returns
  // false with done=true at "}"), leaving the cursor before ":" consumed.
  bool begin_object(std::string_view what) { return begin('{', what); }
  bool next_key(std::string& key, bool& done, bool& first);

  // Array iteration, same pattern.
  bool begin_array(std::string_view what) { return begin('[', what); }
  bool next_element(bool& done, bool& first);

  bool fail(std::string message);
  const std::string& error() const { return error_; }
  // " at line L column C" for the current position.
  std::string where() const;

  static constexpr int kMaxDepth = 128;

 private:
  bool read_number_token(std::string_view& token, bool& is_integer);
  bool begin(char open, std::string_view what);
  // Steps past the separator before the next item of an object or array, or
  // past its closing bracket (done = true).
  bool next_item(char close, std::string_view container, bool& done, bool& first);
  // Reads an integer token for `type`, refusing fractions and exponents.
  bool read_integer_token(std::string_view type, std::string_view& token);
  std::string describe_next();
  void advance(size_t n);

  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t column_ = 0;
  std::string error_;
};

// Reads a value that may be null: null leaves `out` empty, anything else is
// read by `read` into a fresh value.
template <typename T, typename ReadFn>
bool read_nullable(JsonReader& r, std::optional<T>& out, ReadFn read) {
  if (r.read_null()) {
    out.reset();
    return true;
  }
  return read(out.emplace());
}

// A number as a job file shows it (1.0, 0.5), for the messages about its values.
std::string number_text(double v);

// `true` or `false`.
bool read_bool(JsonReader& r, bool& out);
// An array of numbers.
bool read_f64_list(JsonReader& r, std::vector<double>& out);
bool read_u32_list(JsonReader& r, std::vector<uint32_t>& out);

// Where and in which words a closed object refuses a key it does not list.
// Both are kept because job files and their tests already see each.
enum class UnlistedKey : uint8_t {
  // At the key, before its ':': "unknown field `k`, expected `a`, `b` or `c`".
  at_key,
  // After its ':', so a repeated key of any name is a duplicate first:
  // "unknown field `k`, expected one of `a`, `b`, `c`".
  at_value,
};

// The refusal of unlisted `key`, in `style`'s words; always false.
bool fail_unlisted(JsonReader& r, const std::string& key, std::span<const std::string_view> keys, UnlistedKey style);

// Reads an object every key of which is in `keys` (`what` names it in a type
// error): `read(key)` is called with the cursor on each value; a key given
// twice fails with "duplicate field". Missing keys are the caller's to check.
template <typename ReadFn>
bool read_closed_object(JsonReader& r, std::string_view what, std::span<const std::string_view> keys,
                        UnlistedKey style, ReadFn read) {
  if (!r.begin_object(what)) return false;
  std::vector<std::string> seen;
  std::string key;
  bool first = true, done = false;
  while (true) {
    if (!r.next_key(key, done, first)) return false;
    if (done) return true;
    bool listed = false;
    for (std::string_view k : keys) listed = listed || k == key;
    if (!listed && style == UnlistedKey::at_key) return fail_unlisted(r, key, keys, style);
    for (const std::string& s : seen)
      if (s == key) return r.fail("duplicate field `" + key + "`");
    seen.push_back(key);
    if (!r.expect(':', "`:`")) return false;
    if (!listed) return fail_unlisted(r, key, keys, style);
    if (!read(key)) return false;
  }
}

}  // namespace corvel
