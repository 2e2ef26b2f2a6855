// Removes the HTTP/1.1 message framing from a response body as its bytes arrive:
// chunked transfer coding, a content length, or "until the peer closes". It works
// in place on the connection's receive buffer, so the streaming reader sees body
// bytes without a copy in the common case of one chunk per network read.
//
// It knows nothing of sockets or of the head (the head parser decides the
// framing). Not thread-safe; one per connection.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvel {

class BodyDecoder {
 public:
  enum class Framing : uint8_t { none, chunked, length, until_close };
  enum class Step : uint8_t { more, done, error };

  // Starts a body. `length` is read only for Framing::length. Framing::none is a
  // body that is already complete (no bytes belong to it).
  void reset(Framing framing, uint64_t length = 0);

  // Decodes in[0, n). Writes the body bytes found to the front of `in` (moving
  // them over the framing, so the output never overtakes the input), sets
  // `out` to their count and `used` to the input consumed. Stops at the end of
  // the body: bytes after it are left unconsumed. `more`: all input consumed
  // and the body goes on; `error`: the framing is broken (nothing more may be
  // decoded).
  Step decode(char* in, size_t n, size_t& used, size_t& out);

  enum class Piece : uint8_t { data, end, error, more };
  // The next piece of the body from what is pending in buf[begin, end),
  // decoded in place: `data` with `bytes` viewing it, the body's `end`, a
  // framing `error`, or `more` once every pending byte is used. Bytes before a
  // framing error are delivered first; the error comes on the next call.
  Piece next_piece(char* buf, size_t& begin, size_t end, const char*& bytes, size_t& size);

  // The peer closed the connection: the end of an until-close body, an error
  // for any other unfinished one.
  Step end_of_input();

  // Starts the body a complete response head announces (`head`: Beast's
  // response parser, or anything with its is_done, chunked and content_length).
  template <typename Head>
  void reset_from(const Head& head) {
    if (head.is_done()) {
      reset(Framing::none);
    } else if (head.chunked()) {
      reset(Framing::chunked);
    } else if (head.content_length()) {
      reset(Framing::length, *head.content_length());
    } else {
      reset(Framing::until_close);
    }
  }

  bool done() const { return state_ == State::done; }
  bool failed() const { return state_ == State::error; }

 private:
  enum class State : uint8_t {
    size,        // hex digits of a chunk size
    size_ext,    // white space or an extension after the digits, up to CR
    size_lf,     // LF after a chunk-size line
    data,        // `remaining` bytes of chunk (or whole-body) data
    data_cr,     // CR after chunk data
    data_lf,     // LF after chunk data
    trailer,       // start of a trailer line (CR here ends the trailers)
    trailer_name,  // the field name of a trailer line, up to ':'
    trailer_line,  // the rest of a trailer line, up to CR
    trailer_lf,  // LF ending a trailer line
    last_lf,     // LF ending the trailer section
    until_close,
    done,
    error,
  };

  // Longest chunk-size or trailer line accepted.
  static constexpr uint32_t kMaxFramingLine = 64 * 1024;
  static bool is_line_state(State s) {
    return s == State::size || s == State::size_ext || s == State::trailer_name || s == State::trailer_line;
  }

  State state_ = State::done;
  Framing framing_ = Framing::none;
  uint64_t remaining_ = 0;
  unsigned digits_ = 0;
  unsigned name_ = 0;
  uint32_t line_ = 0;  // bytes of the current framing line
  bool in_ext_ = false;
};

}  // namespace corvel
