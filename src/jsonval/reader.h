// A strict, position-aware JSON reader for the job file.
//
// nlohmann's parser reports no positions for member-level problems and lets a
// duplicate key win silently, so the job file is read with this small cursor
// instead: it checks the grammar of RFC 8259 as it goes, tracks line and column
// (1-based; the column counts bytes consumed on the line), and bounds nesting so
// a hostile file cannot exhaust the stack.
//
// Not thread-safe; one reader per text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace corvel
