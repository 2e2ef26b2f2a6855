// The synthetic trace generator: seeded JSON-lines traces in the format the
// harness replays (timestamp in ms, input_length, output_length, hash_ids),
// with Poisson or bursty (gamma) arrivals, log-normal sizes and conversations
// whose later turns reuse the blocks of their earlier ones, as a prefix cache
// would see them. Tests, examples and benchmarks use traces made here, so the
// repository holds no recorded traffic.
//
// Pure; the same options give the same bytes on every run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/arrival_distribution.h"

namespace corvel::tracegen {

struct Options {
  uint32_t lines = 1000;
  double rate = 10.0;  // mean requests per second of the trace's own clock
  ArrivalDistribution arrivals = ArrivalDistribution::poisson;  // poisson or gamma ("bursty")
  double burstiness = 0.25;  // gamma shape for bursty arrivals: below 1 the requests bunch
  double input_median = 512, input_sigma = 0.8;  // new prompt tokens of a line, log-normal
  double output_median = 128, output_sigma = 0.6;
  uint32_t input_max = 16384, output_max = 4096;
  uint32_t block_tokens = 512;
  double follow_up = 0.5;  // share of lines that continue an open conversation
  uint32_t max_turns = 8;  // a conversation ends after this many lines
  // A follow-up comes no sooner than its parent's answer could have ended and
  // been read: the parent's instant, its output at this rate, then the think time.
  double answer_tokens_per_s = 50;
  double think_ms = 1000;
  bool hash_ids = true;
  uint32_t seed = 1;
};

// The message for a bad option value, or nothing.
std::optional<std::string> check(const Options& o);

// The trace, one line per request with a newline after each. REQUIRES: check(o) is empty.
std::string generate(const Options& o);

}  // namespace corvel::tracegen
