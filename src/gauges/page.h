// Reading an engine's /metrics page (the Prometheus text format) into the
// samples of the recognised families (families.h). Everything else on the page
// is passed over without being copied.
//
// A line that is not a well-formed sample (labels not UTF-8 included) is
// skipped and counted, as is a recognised sample whose value is NaN or
// infinite or out of its meaning's range (every one counts or shares, so
// none is negative, and no share is above 1), or which repeats a series
// already read; a page over kMaxPageBytes is refused whole. Nothing here
// throws, allocates per unrecognised line or reads past the page.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gauges/families.h"

namespace corvel::gauges {

// A page larger than this is no engine's gauges; it is refused unread.
inline constexpr size_t kMaxPageBytes = 8u << 20;
// Recognised samples kept of one page: hundreds of replicas' worth; the rest
// are counted, so a hostile page cannot make every scrape line megabytes long.
inline constexpr size_t kMaxSamples = 10000;

struct Sample {
  const Family* family = nullptr;
  // The name with its labels as one key, labels in page order with their
  // values escaped as on the page: vllm:num_requests_running{engine="0"}.
  std::string series;
  // The values of the replica labels (kReplicaLabels), joined; empty for a
  // sample that names no replica.
  std::string replica;
  double value = 0;
};

struct Page {
  std::vector<Sample> samples;  // in page order
  uint64_t malformed = 0;       // lines neither a comment, blank, nor a sample
  uint64_t non_finite = 0;      // recognised samples with a NaN or infinite value
  uint64_t out_of_range = 0;    // recognised samples below 0, or a share above 1
  uint64_t repeated = 0;        // recognised samples repeating a series
  uint64_t over_limit = 0;      // recognised samples past kMaxSamples
};

// The recognised samples of `text`; nothing when it is over kMaxPageBytes.
std::optional<Page> parse_page(std::string_view text);

}  // namespace corvel::gauges
