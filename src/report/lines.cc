/*
 * Cuts a stream into lines inside one growing buffer. next() searches the unread bytes for a line
 * feed and asks fill() for another chunk whenever none is found. The two share begin_ and end_,
 * and fill() may shift or reallocate the bytes between them, so next() recomputes its pointers on
 * each round.
 */
#include "report/lines.h"

#include <cstring>

namespace corvel::report {
namespace {
constexpr size_t kChunk = size_t{64} << 10;
}

LineReader::LineReader(std::istream& in, std::string name, size_t max_line)
    : in_(in), name_(std::move(name)), max_line_(max_line), buf_(kChunk + kLinePadding) {}

bool LineReader::fill() {
  if (eof_) return false;
  if (begin_ > 0) {  // keep the partial line at the front
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Makes room for a whole chunk plus the padding before reading, so the padding after end_ exists
  // even when the chunk fills up.
  if (buf_.size() - end_ < kChunk + kLinePadding) buf_.resize(end_ + kChunk + kLinePadding);
  in_.read(buf_.data() + end_, static_cast<std::streamsize>(kChunk));
  const auto got = static_cast<size_t>(in_.gcount());
  end_ += got;
  if (got == 0) eof_ = true;
  return got > 0;
}

Outcome<std::optional<Line>> LineReader::next() {
  size_t scanned = begin_;
  for (;;) {
    const char* start = buf_.data() + begin_;
    const void* nl = end_ > scanned ? std::memchr(buf_.data() + scanned, '\n', end_ - scanned) : nullptr;
    if (nl != nullptr) {
      const size_t len = static_cast<const char*>(nl) - start;
      if (len > max_line_) break;
      begin_ += len + 1;
      std::string_view text(start, len);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      return std::optional<Line>(Line{text, ++number_, true});
    }
    // A partial line of exactly max_line_ bytes goes on, since its line feed may be the next byte.
    // A carriage return counts towards the length.
    if (end_ - begin_ > max_line_) break;
    scanned = end_;
    const size_t kept = end_ - begin_;
    if (!fill()) {
      if (in_.bad()) return ReportError::input(name_ + ": read failed after line " + std::to_string(number_));
      if (begin_ == end_) return std::optional<Line>();
      std::string_view text(buf_.data() + begin_, end_ - begin_);
      begin_ = end_;
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      return std::optional<Line>(Line{text, ++number_, false});
    }
    scanned = begin_ + kept;  // fill() moved the partial line to the front
  }
  const std::string limit = max_line_ >= (size_t{1} << 20) ? std::to_string(max_line_ >> 20) + " MiB"
                                                            : std::to_string(max_line_) + " bytes";
  return ReportError::input(name_ + ":" + std::to_string(number_ + 1) + ": line longer than " + limit +
                            "; not an event stream or request log");
}

std::string excerpt(std::string_view text) {
  std::string out;
  // Works byte by byte, so a two-byte UTF-8 letter becomes two question marks.
  for (char c : text.substr(0, 40)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (text.size() > 40) out += "...";
  return out;
}

}  // namespace corvel::report
