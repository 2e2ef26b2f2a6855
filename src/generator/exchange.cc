#include "generator/exchange.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace corvel::reactor {

namespace http = boost::beast::http;

void Input::compact() {
  std::memmove(buf, buf + begin, end - begin);
  end -= begin;
  begin = 0;
}

struct Exchange::Head {
  http::response_parser<http::empty_body> parser;
};

Exchange::Exchange() = default;
Exchange::~Exchange() = default;

void Exchange::begin(const Terms& terms, Clock::time_point start) {
  using namespace std::chrono_literals;
  terms_ = terms;
  terms_.limit = std::clamp<Clock::duration>(terms.limit, Clock::duration::zero(), std::chrono::hours(24 * 365 * 100));
  Clock::duration first = terms_.limit;
  if (terms_.budget && *terms_.budget < terms_.limit)
    first = std::min(first, std::max(*terms_.budget, Clock::duration::zero()) + 500ms);
  d1_ = deadline_ = start + first;
  first_attempt_ = true;
  timed_out_ = stream_error_ = false;
  tally_ = StreamTally{};
  tally_.answer = terms_.answer;
  timing_ = StreamTiming{};
  timing_.start = start;
  timing_.last_activity_at = start;
  gathered_.clear();
  line_buffer_.clear();
  piece_reads_ = 0;
  sample_ = RequestSample{};
  end_ = End::close;
  phase_ = Phase::opening;
}

void Exchange::begin_attempt(bool reused) {
  reused_ = reused;
  received_ = 0;
  clean_end_ = false;
  head_done_ = false;
  keep_alive_ = false;
  head_.reset();
  phase_ = Phase::opening;
}

Exchange::Step Exchange::written(Clock::time_point) {
  phase_ = Phase::head;
  head_ = std::make_unique<Head>();
  head_->parser.body_limit(boost::none);
  head_->parser.header_limit(kResponseHeaderLimit);
  return Step::more;
}

Exchange::Step Exchange::feed(Input& in, Clock::time_point now, std::optional<Clock::time_point> arrived) {
  at_ = arrived ? std::min(*arrived, now) : now;
  arrived_ = arrived;
  switch (phase_) {
    case Phase::head:
      // The head is awaited until the first deadline, and an error body
      // gathered until then, judged by arrival as the stream is: what came
      // after it ends the wait there, whatever the status, however soon read.
      if (at_ >= d1_) return expired(at_);
      received_ += in.pending();
      return read_head(in);
    case Phase::stream:
      return read_stream(in);
    case Phase::error_body:
      if (at_ >= d1_) return expired(at_);
      return read_error_body(in);
    case Phase::draining:
      return drain(in);
    case Phase::idle:
    case Phase::opening:
    case Phase::over:
      break;
  }
  return Step::more;
}

// Beast reads the head only (it is not eager): the body's framing is decoded
// by hand, in place.
Exchange::Step Exchange::read_head(Input& in) {
  auto& parser = head_->parser;
  while (in.pending() > 0) {
    boost::system::error_code pe;
    const size_t n = parser.put(boost::asio::buffer(in.buf + in.begin, in.pending()), pe);
    in.begin += n;
    if (pe && pe != http::error::need_more) return open_failed(false);
    if (parser.is_header_done()) break;
    if (n == 0) break;
  }
  if (!parser.is_header_done()) {
    if (in.full()) return open_failed(false);
    return Step::more;
  }
  status_ = static_cast<uint16_t>(parser.get().result_int());
  keep_alive_ = parser.keep_alive();
  body_.reset_from(parser);
  head_done_ = true;
  head_.reset();
  if (status_ < 200 || status_ > 299) {
    phase_ = Phase::error_body;
    return read_error_body(in);
  }
  // One gap per piece after the first: reserving the budget spares the
  // regrowth while pieces arrive (bounded: the peer may exceed it).
  timing_.itl_ms.reserve(std::min<uint32_t>(terms_.max_tokens, 1u << 16));
  line_buffer_.reserve(1024);
  phase_ = Phase::stream;
  return read_stream(in);
}

Exchange::Step Exchange::read_stream(Input& in) {
  for (;;) {
    // What arrived before the deadline counts, however late it is read.
    deadline_ = timing_.first_token_at ? timing_.last_activity_at + terms_.limit : d1_;
    if (at_ >= deadline_) {
      timed_out_ = true;
      break;
    }
    const char* bytes = nullptr;
    size_t size = 0;
    const BodyDecoder::Piece p = body_.next_piece(in.buf, in.begin, in.end, bytes, size);
    if (p == BodyDecoder::Piece::more) {
      if (in.full()) {
        stream_error_ = true;
        break;
      }
      return Step::more;
    }
    if (p == BodyDecoder::Piece::end) {
      clean_end_ = keep_alive_;
      break;
    }
    if (p == BodyDecoder::Piece::error) {
      stream_error_ = true;
      break;
    }
    const std::string_view piece(bytes, size);
    if (terms_.tap != nullptr) terms_.tap->on_piece(terms_.tap->context, piece);
    const uint32_t pieces_before = tally_.content_chunks;
    scan_lines(line_buffer_, piece, tally_, timing_, arrived_);
    if (tally_.content_chunks != pieces_before) ++piece_reads_;
    if (tally_.done) break;
  }
  return finish_stream(in);
}

RequestSample Exchange::stream_sample() {
  RequestSample sample = sample_from_stream(tally_, std::move(timing_), terms_.max_tokens, timed_out_, stream_error_);
  sample.piece_reads = piece_reads_;
  return sample;
}

Exchange::Step Exchange::finish_stream(Input& in) {
  deadline_ = at_ + kMessageEndGrace;
  return complete(&in, stream_sample(), /*may_drain=*/true);
}

Exchange::Step Exchange::read_error_body(Input& in) {
  while (gathered_.size() < kErrorBodyLimit) {
    const char* bytes = nullptr;
    size_t size = 0;
    const BodyDecoder::Piece p = body_.next_piece(in.buf, in.begin, in.end, bytes, size);
    if (p == BodyDecoder::Piece::more && !in.full()) return Step::more;
    if (p == BodyDecoder::Piece::end) clean_end_ = keep_alive_;
    if (p != BodyDecoder::Piece::data) break;
    gathered_.append(bytes, std::min(size, kErrorBodyLimit - gathered_.size()));
  }
  return finish_error_body(in);
}

RequestSample Exchange::error_body_sample() const {
  RequestSample sample;
  sample.http_status = status_;
  sample.error_body = utf8_lossy(gathered_);
  sample.failure_reason = RequestFailureReason::http_error;
  return sample;
}

Exchange::Step Exchange::finish_error_body(Input& in) { return complete(&in, error_body_sample(), /*may_drain=*/false); }

// The request has its sample. The connection is kept only once its message
// has ended cleanly with keep-alive and nothing unread; a stream read to
// "[DONE]" whose message end has not arrived yet (servers that write the
// chunked terminator on its own) is drained first, after the sample, so its
// pieces' times are untouched. `in` is null when the sample ends the
// connection whatever it holds (a deadline passed, a connection failed).
Exchange::Step Exchange::complete(Input* in, RequestSample sample, bool may_drain) {
  sample_ = std::move(sample);
  if (in == nullptr) {
    phase_ = Phase::over;
    end_ = head_done_ && !keep_alive_ ? End::close_asked : End::close;
    return Step::sampled;
  }
  if (!clean_end_ && head_done_) {
    size_t used = 0, out = 0;
    if (in->pending() > 0) body_.decode(in->buf + in->begin, in->pending(), used, out);
    in->begin += used;
    clean_end_ = body_.done() && keep_alive_;
  }
  if (may_drain && !clean_end_ && head_done_ && keep_alive_ && tally_.done && !stream_error_ && !timed_out_ &&
      !body_.done() && terms_.drain) {
    phase_ = Phase::draining;
    drained_ = 0;
    return Step::sampled;
  }
  phase_ = Phase::over;
  if (clean_end_ && in->pending() == 0) {
    end_ = End::keep;
  } else {
    end_ = head_done_ && !keep_alive_ ? End::close_asked : End::close;
  }
  return Step::sampled;
}

// Reads what is left of the message after the sample was taken, within the
// grace finish_stream() set.
Exchange::Step Exchange::drain(Input& in) {
  for (;;) {
    const char* bytes = nullptr;
    size_t size = 0;
    const BodyDecoder::Piece p = body_.next_piece(in.buf, in.begin, in.end, bytes, size);
    if (p == BodyDecoder::Piece::data) {
      drained_ += size;
      if (drained_ <= kDrainLimit) continue;
      return end_as(End::unended);
    }
    if (p == BodyDecoder::Piece::more) {
      if (in.full()) return end_as(End::unended);
      return Step::more;
    }
    if (p == BodyDecoder::Piece::error) return end_as(End::unended);
    return end_as(in.pending() == 0 ? End::keep : End::close);
  }
}

Exchange::Step Exchange::end_as(End end) {
  phase_ = Phase::over;
  end_ = end;
  return Step::over;
}

Exchange::Step Exchange::closed(Input& in, Clock::time_point now) {
  at_ = now;
  switch (phase_) {
    case Phase::opening:
      return open_failed(reused_);
    case Phase::head:
      // The end of a pooled connection before any byte of the answer is the
      // engine having closed it while idle: retried once on a fresh one.
      return open_failed(reused_ && received_ == 0);
    case Phase::stream:
      // Every byte before the end was fed: an until-close body is complete,
      // any other is cut off.
      if (body_.end_of_input() == BodyDecoder::Step::error) stream_error_ = true;
      clean_end_ = false;  // the peer closed; nothing to reuse
      return finish_stream(in);
    case Phase::error_body:
      body_.end_of_input();
      clean_end_ = false;
      return finish_error_body(in);
    case Phase::draining:
      return end_as(body_.end_of_input() == BodyDecoder::Step::error ? End::unended : End::close);
    case Phase::idle:
    case Phase::over:
      break;
  }
  return Step::more;
}

Exchange::Step Exchange::failed(std::optional<std::string> os_error, bool local_shortage) {
  switch (phase_) {
    case Phase::opening:
      return open_failed(reused_, std::move(os_error), local_shortage);
    case Phase::head:
      return open_failed(reused_ && received_ == 0);
    case Phase::stream:
      stream_error_ = true;
      break;
    default:
      break;
  }
  return cut_short();
}

Exchange::Step Exchange::open_failed(bool reused_failed, std::optional<std::string> os_error, bool local_shortage) {
  if (reused_failed && first_attempt_) {
    // After an engine restart every idle pooled connection is dead: the retry
    // opens a fresh one rather than taking the next.
    first_attempt_ = false;
    head_.reset();
    return Step::retry;
  }
  RequestSample failed;
  failed.failure_reason = RequestFailureReason::connection_failed;
  failed.os_error = std::move(os_error);
  failed.local_shortage = local_shortage;
  return complete(nullptr, std::move(failed), false);
}

// A stream, an error body or a drain that ends before its message: the
// sample as it stands, and the connection goes with it.
Exchange::Step Exchange::cut_short() {
  switch (phase_) {
    case Phase::stream:
      return complete(nullptr, stream_sample(), false);
    case Phase::error_body:
      return complete(nullptr, error_body_sample(), false);
    case Phase::draining:
      return end_as(End::unended);
    default:
      return Step::more;
  }
}

// A deadline passed while the exchange waited: it ends the wait at once and
// the connection is not kept.
Exchange::Step Exchange::expired(Clock::time_point) {
  switch (phase_) {
    case Phase::opening:
    case Phase::head: {
      RequestSample late;
      late.failure_reason = RequestFailureReason::first_token_timeout;
      late.no_first_token = true;
      late.timed_out = true;
      return complete(nullptr, std::move(late), false);
    }
    case Phase::stream:
      timed_out_ = true;
      break;
    default:
      break;
  }
  return cut_short();
}

}  // namespace corvel::reactor
