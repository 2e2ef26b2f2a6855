// The engine's event stream arrives in network reads whose boundaries fall
// anywhere, even inside a UTF-8 sequence or a "data:" prefix. The fuzzer picks
// the body and where it is cut into chunks; the reader must keep its tally and
// timing consistent, and the sample built from them must agree with the
// verdict.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "generator/stream.h"
#include "util/utf8.h"

namespace {

void check_sample(const corvel::RequestSample& s, const corvel::StreamTally& tally,
                  const corvel::StreamTiming& timing, uint32_t max_tokens, bool timed_out) {
  FUZZ_CHECK(s.ok == !s.failure_reason.has_value());
  FUZZ_CHECK(!s.short_stop || s.ok);
  FUZZ_CHECK(s.ttft_ms.has_value() == s.e2el_ms.has_value());
  FUZZ_CHECK(s.engine_error == tally.engine_error);
  if (tally.engine_error) {
    FUZZ_CHECK(tally.done && tally.engine_error->size() <= corvel::kErrorBodyLimit);
    FUZZ_CHECK(corvel::util::is_valid_utf8(*tally.engine_error));
  }
  if (!timing.first_token_at) {
    FUZZ_CHECK(!s.ok && s.no_first_token && !s.ttft_ms && s.output_tokens == 0 && s.itl_ms.empty());
    FUZZ_CHECK(s.timed_out == timed_out);
    return;
  }
  FUZZ_CHECK(!s.no_first_token && !s.timed_out);
  FUZZ_CHECK(s.ttft_ms && std::isfinite(*s.ttft_ms) && *s.ttft_ms >= 0);
  FUZZ_CHECK(std::isfinite(*s.e2el_ms) && *s.e2el_ms >= *s.ttft_ms);
  if (s.tpot_ms) FUZZ_CHECK(s.output_tokens >= 2 && std::isfinite(*s.tpot_ms) && *s.tpot_ms >= 0);
  for (double gap : s.itl_ms) FUZZ_CHECK(std::isfinite(gap) && gap >= 0);

  // What reasoning adds stays within what the pieces say.
  if (s.reasoning_tokens) FUZZ_CHECK(*s.reasoning_tokens > 0 && *s.reasoning_tokens <= tally.content_chunks);
  if (s.answer_ttft_ms) FUZZ_CHECK(std::isfinite(*s.answer_ttft_ms) && *s.answer_ttft_ms >= *s.ttft_ms);
  // An error event fails the request as a broken stream, whatever came before it.
  if (tally.engine_error) {
    FUZZ_CHECK(!s.ok && !s.short_stop && s.failure_reason == corvel::RequestFailureReason::connection_interrupted);
    return;
  }
  const corvel::Verdict v = corvel::verdict(tally, s.output_tokens, max_tokens);
  FUZZ_CHECK(s.ok == (v != corvel::Verdict::invalid));
  FUZZ_CHECK(s.short_stop == (v == corvel::Verdict::short_stop));
  if (v == corvel::Verdict::complete) FUZZ_CHECK(s.output_tokens == max_tokens);
  if (v == corvel::Verdict::short_stop) FUZZ_CHECK(s.output_tokens > 0 && s.output_tokens < max_tokens);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint32_t max_tokens = in.ConsumeIntegralInRange<uint32_t>(0, 300);
  const bool timed_out = in.ConsumeBool();
  const bool stream_error = in.ConsumeBool();

  std::string line_buffer;
  corvel::StreamTally tally;
  corvel::StreamTiming timing;
  timing.start = corvel::Clock::now();
  timing.last_activity_at = timing.start;

  while (in.remaining_bytes() > 0 && !tally.done) {
    // Chunk lengths come from the tail of the input, chunk bytes from its head.
    const size_t len = in.ConsumeIntegralInRange<size_t>(0, in.remaining_bytes());
    const std::string chunk = in.ConsumeBytesAsString(len);
    const std::optional<std::string> reason_before = tally.finish_reason;
    corvel::scan_lines(line_buffer, chunk, tally, timing);

    FUZZ_CHECK(line_buffer.size() <= corvel::kLineBufferLimit);
    FUZZ_CHECK(line_buffer.find('\n') == std::string::npos);
    // The first finish reason sticks.
    if (reason_before) FUZZ_CHECK(tally.finish_reason == reason_before);
    if (tally.finish_reason) FUZZ_CHECK(!tally.finish_reason->empty() && timing.ended_at);
    if (tally.done) FUZZ_CHECK(timing.ended_at);
    FUZZ_CHECK(timing.first_token_at.has_value() == (tally.content_chunks > 0));
    FUZZ_CHECK(timing.itl_ms.size() == (tally.content_chunks > 0 ? tally.content_chunks - 1 : 0));
    FUZZ_CHECK(tally.reasoning_pieces <= tally.content_chunks);
    if (timing.first_answer_at) FUZZ_CHECK(timing.first_token_at && *timing.first_answer_at >= *timing.first_token_at);
    if (tally.reasoning_before_answer) FUZZ_CHECK(timing.first_answer_at && tally.reasoning_pieces > 0);
  }

  check_sample(corvel::sample_from_stream(tally, timing, max_tokens, timed_out, stream_error), tally, timing,
               max_tokens, timed_out);
  return 0;
}
