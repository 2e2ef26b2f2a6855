// One streaming request's exchange with an engine, as a state machine that
// never sees a socket: the connection feeds it the bytes it reads (with the
// instant they were read), tells it when the request is written, when the
// peer closed and when a deadline passed; it answers with what it wants next
// (to write, to read, nothing) and until when, and with the request's events:
// the head, every piece scanned into the sample, the end of the message, an
// error. Every rule of a request lives here: the first-token limit, the limit
// between pieces, one retry when a pooled connection turns out dead before
// any answer, the error body read up to its bound, and the rest of a message
// read after "[DONE]" (outside the sample) within a short grace so the
// connection can be kept.
//
// The response head is parsed by Beast; the body framing is decoded in place
// in the connection's buffer (BodyDecoder); the event lines by scan_lines.
//
// Thread-safety: none; one exchange per connection slot, on its loop thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "generator/body_decoder.h"
#include "generator/stream.h"
#include "records/sample.h"

namespace corvel::reactor {

// The bytes a connection has read and the machine not yet used: buf[begin,
// end) of a buffer of `size` bytes, decoded in place.
struct Input {
  char* buf = nullptr;
  size_t size = 0;
  size_t begin = 0, end = 0;
  size_t pending() const { return end - begin; }
  bool full() const { return begin == 0 && end == size; }
  // Moves what is pending to the front once the tail is full, and gives the
  // room after it.
  std::pair<char*, size_t> space() {
    if (begin == end) begin = end = 0;
    if (end == size && begin > 0) compact();
    return {buf + end, size - end};
  }
  void compact();
};

// What a request is, as the machine needs it.
struct Terms {
  uint32_t max_tokens = 0;
  Clock::duration limit{};                 // to the first piece, and between pieces
  std::optional<Clock::duration> budget;   // an earlier first-piece deadline: budget + 0.5 s
  const StreamTap* tap = nullptr;
  std::string* answer = nullptr;
  // Whether the rest of a message is read after "[DONE]" (the client stops
  // waiting for it after engines that never end their messages).
  bool drain = true;
};

class Exchange {
 public:
  enum class Want : uint8_t { write, read, none };

  // What a step came to.
  //  more:    nothing to report; see want() and deadline()
  //  sampled: the request's sample is ready in take_sample(); the machine may
  //           still want to read the rest of its message (want() == read)
  //  retry:   the pooled connection was dead before any answer: the same
  //           request again, on a fresh connection (begin_attempt(false))
  //  over:    nothing more; end() says what becomes of the connection
  enum class Step : uint8_t { more, sampled, retry, over };

  // How the connection is left when the exchange is over.
  //  keep:        the message ended cleanly with keep-alive and nothing after it
  //  close:       closed without blame (an error, a timeout, an early end)
  //  close_asked: the engine asked to close (Connection: close, HTTP/1.0)
  //  unended:     the message's end did not come within the grace
  enum class End : uint8_t { keep, close, close_asked, unended };

  Exchange();
  ~Exchange();

  // A new request, timed from `start` (when it went out or is about to).
  void begin(const Terms& terms, Clock::time_point start);
  // A connection for it: a pooled one (`reused`: a dead one is retried once),
  // or a fresh one still to be opened. Wants to write once it is open.
  void begin_attempt(bool reused);

  // The request is written: the machine waits for the head.
  Step written(Clock::time_point now);
  // New bytes in `in`, read at `now`; `arrived` is the kernel's stamp of the
  // newest of them when the read had one (the pieces they complete are timed
  // by it, and a deadline is judged by it). Uses what it can and leaves the
  // rest pending.
  Step feed(Input& in, Clock::time_point now, std::optional<Clock::time_point> arrived = std::nullopt);
  // The peer closed its end (a read returned end of file).
  Step closed(Input& in, Clock::time_point at);
  // The connection failed: connect, write or read. `os_error` in the system's
  // words; `local_shortage` when this machine ran short (not the engine's fault).
  Step failed(std::optional<std::string> os_error, bool local_shortage);
  // deadline() passed with nothing more read: the wait ends there, and the
  // connection is not kept.
  Step expired(Clock::time_point now);

  Want want() const {
    switch (phase_) {
      case Phase::opening:
        return Want::write;
      case Phase::head:
      case Phase::stream:
      case Phase::error_body:
      case Phase::draining:
        return Want::read;
      case Phase::idle:
      case Phase::over:
        break;
    }
    return Want::none;
  }
  // When the machine gives up waiting; meaningful while want() != none.
  Clock::time_point deadline() const { return deadline_; }
  RequestSample take_sample() { return std::move(sample_); }
  // Pieces of output read so far in this request.
  uint32_t pieces() const { return tally_.content_chunks; }
  End end() const { return end_; }

 private:
  enum class Phase : uint8_t { idle, opening, head, stream, error_body, draining, over };
  struct Head;

  Step read_head(Input& in);
  Step read_stream(Input& in);
  Step read_error_body(Input& in);
  Step drain(Input& in);
  Step open_failed(bool reused_failed, std::optional<std::string> os_error = std::nullopt,
                   bool local_shortage = false);
  RequestSample stream_sample();
  RequestSample error_body_sample() const;
  Step finish_stream(Input& in);
  Step finish_error_body(Input& in);
  Step cut_short();
  Step complete(Input* in, RequestSample sample, bool may_drain);
  Step end_as(End end);

  Terms terms_;
  // The read being fed: its instant for the deadlines, its stamp for the pieces.
  Clock::time_point at_{};
  std::optional<Clock::time_point> arrived_;
  Phase phase_ = Phase::idle;
  Clock::time_point d1_{}, deadline_{};
  // The attempt.
  bool first_attempt_ = true;
  bool reused_ = false;
  size_t received_ = 0;  // bytes fed before the head was complete
  std::unique_ptr<Head> head_;
  uint16_t status_ = 0;
  bool keep_alive_ = false;
  bool head_done_ = false;
  BodyDecoder body_;
  // The reading.
  bool clean_end_ = false;
  bool timed_out_ = false, stream_error_ = false;
  StreamTally tally_;
  StreamTiming timing_;
  std::string line_buffer_;
  std::string gathered_;
  uint32_t piece_reads_ = 0;
  size_t drained_ = 0;
  RequestSample sample_;
  End end_ = End::close;
};

}  // namespace corvel::reactor
