// What one streamed request measured (RequestSample) and what the probe made of
// it (ProbeResult, ProbeOutcome). Shared by the load generator, the analysis and
// the outputs.
//
// Plain values; safe to copy between threads.
#pragma once

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/workload_tag.h"

namespace corvel {

enum class RequestFailureReason : uint8_t {
  first_token_timeout,
  empty_response,
  decode_timeout,
  connection_failed,
  connection_interrupted,
  http_error,
  invalid_completion,
};

// True iff `err` (an errno from making or connecting a socket) says this
// machine ran short, not the engine: descriptors of the process or the
// system (EMFILE, ENFILE), or local ports (EADDRNOTAVAIL).
inline bool is_local_shortage(int err) { return err == EMFILE || err == ENFILE || err == EADDRNOTAVAIL; }

// The name the reason is written under in every JSON output.
std::string_view failure_reason_name(RequestFailureReason r);

// How late the harness read a request's pieces: for each piece timed by the
// kernel's receive stamp (the instant its last byte reached the host), the
// time from that stamp to the parse of its line. A fixed histogram of half
// octaves (96 bytes a request), so a point can take quantiles over all its
// pieces (LatenessTotal) without keeping a figure per piece. Pieces without a
// kernel stamp are not in it.
struct Lateness {
  // Bucket 0 holds lateness under 1,024 ns; bucket i > 0 the half octave
  // [2^o, 1.5 * 2^o) or [1.5 * 2^o, 2^(o+1)) ns above it; the last, from
  // 0.54 s, is open.
  static constexpr size_t kBuckets = 40;
  uint32_t pieces = 0;
  int64_t max_ns = 0;
  std::array<uint16_t, kBuckets> counts{};  // each stops at 65,535

  void add(int64_t ns);
};

// The lateness of many requests' pieces together.
struct LatenessTotal {
  uint64_t pieces = 0;
  int64_t max_ns = 0;
  std::array<uint64_t, Lateness::kBuckets> counts{};

  void add(const Lateness& request);
  // The q-quantile in milliseconds, at the upper end of its bucket (at most
  // 1.5x high, never above the largest seen); absent without a piece.
  std::optional<double> quantile_ms(double q) const;
};

struct RequestSample {
  std::optional<double> ttft_ms;
  std::optional<double> tpot_ms;
  std::optional<double> e2el_ms;
  std::vector<double> itl_ms;
  std::optional<std::string> error_body;  // HTTP errors only; at most 4096 bytes, valid UTF-8
  std::optional<uint16_t> http_status;    // HTTP errors only
  std::optional<std::string> os_error;    // connection_failed: the system's reason, when it gave one
  // connection_failed because this machine ran out of what a connection needs
  // (see is_local_shortage): the harness's fault, never the engine's.
  bool local_shortage = false;
  // A turn never sent because an earlier turn of its conversation failed:
  // not ok, and no failure_reason (the engine never saw it).
  bool not_sent = false;
  // Not sent (so not_sent too) because the conversation ended before it: with
  // the answers already drawn, this turn would pass the engine's model length.
  bool over_model_length = false;
  std::optional<std::string> finish_reason;  // the first non-empty one the stream sent
  // The prompt's size as the engine counted it (usage.prompt_tokens), when it
  // said; the harness sends text, so only the engine's tokenizer knows.
  std::optional<uint32_t> prompt_tokens;
  // The prompt tokens the engine found in its prefix cache
  // (usage.prompt_tokens_details.cached_tokens), when it said.
  std::optional<uint32_t> cached_tokens;
  // Pieces that carried reasoning (a reasoning model's thinking), counted in
  // output_tokens too; absent when none came.
  std::optional<uint32_t> reasoning_tokens;
  // From the start to the first piece of the answer proper, when reasoning
  // came before it: what a user of a reasoning model waits for.
  std::optional<double> answer_ttft_ms;
  // The engine's own words when an error event ended the stream
  // (connection_interrupted); at most 4096 bytes, valid UTF-8.
  std::optional<std::string> engine_error;
  uint32_t output_tokens = 0;
  uint32_t max_tokens = 0;  // the request's output budget, once its stream was read; 0 before
  // Body reads that delivered at least one timed piece: pieces per read tell a
  // stream that arrives in bursts from one that arrives piece by piece.
  uint32_t piece_reads = 0;
  Lateness lateness;  // of the pieces that carried a kernel receive stamp
  bool ok = false;
  bool short_stop = false;
  bool no_first_token = false;
  bool timed_out = false;
  std::optional<RequestFailureReason> failure_reason;  // absent exactly when ok
};

// One request of a point as it was sent: its place in the point's prepared
// order, when it left relative to the point's clock, and what it measured.
struct RequestRecord {
  uint64_t index = 0;
  double sent_s = 0;
  RequestSample sample;
  WorkloadTag workload;  // all absent outside a workload
};

struct ProbeResult {
  std::optional<double> ttft_ms;
  std::optional<double> itl_ms;  // mean gap, only for a completed probe of > 5 tokens
  uint32_t output_tokens = 0;
  bool timed_out = false;
  bool profile_unavailable = false;
  std::optional<RequestFailureReason> failure_reason;
};

// The probe's outcome: a result, or no result that still carries the request's
// failure reason. A probe error is reported separately as a BenchError.
struct ProbeOutcome {
  std::optional<ProbeResult> result;
  std::optional<RequestFailureReason> failure_reason;  // meaningful when !result
};

}  // namespace corvel
