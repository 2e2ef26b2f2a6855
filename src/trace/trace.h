// A timed trace as the harness replays it: the lines kept after the window and
// the limit, each with its instant, its sizes and its shared blocks. Shared by
// the reader that fills it, the job that carries it, the driver that replays
// it and the log that names each request's line; a plain record.
//
// Read-only once loaded; safe to share between threads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace corvel {

// One replayed line of the trace file.
struct TraceLine {
  uint32_t line = 0;             // 1-based line number in the file
  double timestamp_ms = 0.0;     // as in the file, before any speedup
  uint32_t input_length = 0;     // prompt tokens, at least 1
  uint32_t output_length = 0;    // output budget in tokens, at least 1
  uint32_t hash_begin = 0;       // its block ids: Trace::hash_ids[hash_begin, hash_begin + hash_count)
  uint32_t hash_count = 0;
};

struct Trace {
  std::vector<TraceLine> lines;   // in file order; timestamps non-decreasing
  std::vector<int64_t> hash_ids;   // every line's block ids, back to back
  uint64_t file_lines = 0;         // lines the file holds (blank ones included)

  std::span<const int64_t> blocks_of(const TraceLine& l) const {
    return std::span<const int64_t>(hash_ids).subspan(l.hash_begin, l.hash_count);
  }
};

}  // namespace corvel
