// LineReader: splits an input stream into lines for the two readers of the
// report (event streams and request logs), with bounded memory.
//
// A line is handed out as a view into the reader's buffer, valid until the
// next call, followed in memory by at least kLinePadding readable bytes, so a
// SIMD JSON parser may read past its end. The line feed and a carriage return
// before it are not part of the line. Memory is bounded by the longest line
// allowed plus one read chunk.
//
// Thread-safety: one reader per thread.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/report_error.h"

namespace corvel::report {

inline constexpr size_t kLinePadding = 64;
// An event line holds at most a run's metrics record; a request line at most
// one request's gaps. Anything longer is not a stream of ours.
inline constexpr size_t kMaxLineBytes = size_t{64} << 20;

struct Line {
  std::string_view text;
  uint64_t number = 0;     // 1-based line number in its file
  bool terminated = true;  // false for a last line without its line feed
};

// The start of a bad line, printable, for an error message.
std::string excerpt(std::string_view text);

class LineReader {
 public:
  // `name` is how errors name the input ("events.jsonl", "standard input").
  LineReader(std::istream& in, std::string name, size_t max_line = kMaxLineBytes);

  // The next line; nothing at the end of the input; an input error when the
  // stream fails to read or a line is longer than max_line.
  Outcome<std::optional<Line>> next();

  const std::string& name() const { return name_; }

 private:
  bool fill();  // reads one more chunk; false at end of input or on error

  std::istream& in_;
  std::string name_;
  size_t max_line_;
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;  // unread bytes are buf_[begin_, end_)
  uint64_t number_ = 0;
  bool eof_ = false;
};

}  // namespace corvel::report
