/*
 * Strips HTTP/1.1 body framing with a state machine that a buffer may interrupt at any byte, since
 * state, counters and the remaining length live in the object between calls. A reset picks the
 * starting state, decode advances it and compacts the body bytes in place, and next_piece loops
 * over decode to hand out one run at a time. When the peer closes, end_of_input decides whether
 * the body was whole. Done and error hold until the next reset.
 */
#include "generator/body_decoder.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "util/hex.h"

namespace corvel {

namespace {

bool is_token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

// Clears every counter, because the previous body may have stopped in the middle of a line. A zero
// length is done at once, so decode then consumes nothing.
void BodyDecoder::reset(Framing framing, uint64_t length) {
  framing_ = framing;
  remaining_ = 0;
  digits_ = 0;
  name_ = 0;
  line_ = 0;
  in_ext_ = false;
  switch (framing) {
    case Framing::none:
      state_ = State::done;
      break;
    case Framing::chunked:
      state_ = State::size;
      break;
    case Framing::length:
      remaining_ = length;
      state_ = length == 0 ? State::done : State::data;
      break;
    case Framing::until_close:
      state_ = State::until_close;
      break;
  }
}

BodyDecoder::Step BodyDecoder::decode(char* in, size_t n, size_t& used, size_t& out) {
  size_t i = 0, o = 0;
  // Moves body bytes over the framing before them; a no-op for the first run.
  auto emit = [&](size_t k) {
    // Source and target may overlap, hence memmove; o never passes i, so unread input is not
    // overwritten.
    if (o != i) std::memmove(in + o, in + i, k);
    o += k;
    i += k;
  };
  while (i < n && state_ != State::done && state_ != State::error) {
    const char c = in[i];
    // A chunk-size or trailer line that never ends is broken framing, not a
    // slow body: fail it now rather than wait out the request's deadline.
    if (is_line_state(state_) && ++line_ > kMaxFramingLine) {
      state_ = State::error;
      break;
    }
    switch (state_) {
      case State::size: {
        int v = util::hex_value(c);
        if (v < 0) {
          // A size line needs at least one digit.
          state_ = digits_ == 0 ? State::error : State::size_ext;
          continue;  // the same byte, seen by the next state
        }
        // Above this bound, multiplying by 16 would lose the top bits. Otherwise "1a" gives 1,
        // then 1 * 16 + 10 = 26.
        if (remaining_ > (UINT64_MAX >> 4)) {
          state_ = State::error;
          break;
        }
        remaining_ = remaining_ * 16 + static_cast<uint64_t>(v);
        ++digits_;
        ++i;
        break;
      }
      case State::size_ext:
        if (c == '\r') {
          state_ = State::size_lf;
        } else if (c == '\n') {
          state_ = State::error;
        } else if (c == ';') {
          in_ext_ = true;
        } else if (!in_ext_ && c != ' ' && c != '\t') {
          state_ = State::error;
        }
        ++i;
        break;
      case State::size_lf:
        if (c != '\n') {
          state_ = State::error;
          break;
        }
        ++i;
        digits_ = 0;
        line_ = 0;
        in_ext_ = false;
        // Size 0 marks the last chunk. The data state is left only at 0 remaining, so the next
        // size always accumulates from 0.
        state_ = remaining_ == 0 ? State::trailer : State::data;
        break;
      case State::data: {
        // The minimum is taken in 64 bits, so a huge chunk size is not truncated before the
        // comparison.
        size_t k = static_cast<size_t>(std::min<uint64_t>(remaining_, n - i));
        emit(k);
        remaining_ -= k;
        if (remaining_ == 0) state_ = framing_ == Framing::chunked ? State::data_cr : State::done;
        break;
      }
      case State::data_cr:
        state_ = c == '\r' ? State::data_lf : State::error;
        ++i;
        break;
      case State::data_lf:
        state_ = c == '\n' ? State::size : State::error;
        ++i;
        break;
      case State::trailer:
        if (c == '\r') {
          state_ = State::last_lf;
          ++i;
        } else {
          // The byte is not consumed: it is the first of the field name and must be checked there.
          state_ = State::trailer_name;
        }
        break;
      case State::trailer_name:
        // A trailer is a header field: a non-empty token, then ':'.
        if (c == ':' && name_ > 0) {
          state_ = State::trailer_line;
        } else if (is_token_char(c)) {
          ++name_;
        } else {
          state_ = State::error;
          break;
        }
        ++i;
        break;
      case State::trailer_line:
        if (c == '\r') {
          name_ = 0;
          state_ = State::trailer_lf;
        }
        if (c == '\n') state_ = State::error;
        ++i;
        break;
      case State::trailer_lf:
        // The length limit applies to each trailer line separately.
        line_ = 0;
        state_ = c == '\n' ? State::trailer : State::error;
        ++i;
        break;
      case State::last_lf:
        state_ = c == '\n' ? State::done : State::error;
        ++i;
        break;
      case State::until_close:
        emit(n - i);
        break;
      case State::done:
      case State::error:
        break;
    }
  }
  used = i;
  out = o;
  if (state_ == State::error) return Step::error;
  return state_ == State::done ? Step::done : Step::more;
}

BodyDecoder::Step BodyDecoder::end_of_input() {
  if (state_ == State::until_close) state_ = State::done;
  if (state_ == State::done) return Step::done;
  state_ = State::error;
  return Step::error;
}

// Decode's result can be ignored because the state is tested on the next pass. Pending
// "3\r\nabc\r\n2\r\nde\r\n" yields one piece, "abcde", with begin advanced by 15. The end is
// tested before emptiness, so a finished body needs no further bytes.
BodyDecoder::Piece BodyDecoder::next_piece(char* buf, size_t& begin, size_t end, const char*& bytes, size_t& size) {
  for (;;) {
    if (failed()) return Piece::error;
    if (done()) return Piece::end;
    if (begin == end) return Piece::more;
    size_t used = 0, out = 0;
    char* at = buf + begin;
    decode(at, end - begin, used, out);
    begin += used;
    if (out > 0) {
      bytes = at;
      size = out;
      return Piece::data;
    }
  }
}

}  // namespace corvel
