/*
 * Works out which of the configured faults hit one request and merges them into a single
 * RequestFaults. Share-based picks hash the seed, the spec's position and the request number and
 * keep no state, so the result for a request is the same in whatever order requests are resolved.
 * Where several matching specs carry a value for the same kind, the earliest in the list wins;
 * plain flags just accumulate.
 */
#include "faults.h"

#include <algorithm>

namespace corvel::sim {
namespace {

uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// A list must be sorted ascending, or the binary search can miss entries. Draws stay below 1, so a
// share of 0 picks nothing and 1 picks every request.
bool selected(const FaultSelector& sel, uint64_t seed, uint64_t stream, uint64_t req) {
  switch (sel.mode) {
    case FaultSelector::Mode::kAll:
      return true;
    case FaultSelector::Mode::kShare:
      return seeded_uniform(seed, stream, req) < sel.share;
    case FaultSelector::Mode::kList:
      return std::binary_search(sel.requests.begin(), sel.requests.end(), req);
  }
  return false;
}

template <typename T>
void set_once(std::optional<T>& slot, T value) {
  if (!slot) slot = value;
}

}  // namespace

// Stepping before mixing matters: mix(0) is 0.
uint64_t SplitMix::next() {
  state_ += 0x9e3779b97f4a7c15ull;
  return mix(state_);
}

// Keeps the top 53 bits, which a double holds exactly, so the largest result is 1 - 2^-53.
double seeded_uniform(uint64_t seed, uint64_t stream, uint64_t index) {
  uint64_t h = mix(seed + 0x9e3779b97f4a7c15ull);
  h = mix(h ^ (stream * 0xd6e8feb86659fd93ull));
  h = mix(h ^ (index + 0x632be59bd9b4e019ull));
  return static_cast<double>(h >> 11) * 0x1.0p-53;
}

RequestFaults resolve_faults(const std::vector<FaultSpec>& specs, uint64_t seed, uint64_t req) {
  RequestFaults f;
  bool batch_set = false;
  for (size_t i = 0; i < specs.size(); ++i) {
    const FaultSpec& s = specs[i];
    // Adding i gives each spec its own draws, so two specs with share 0.5 don't simply pick the
    // same requests; reordering specs changes the picks.
    if (!selected(s.selector, seed, kStreamFault + i, req)) continue;
    switch (s.kind) {
      case FaultKind::kHttpError:
        if (!f.http_status) {
          f.http_status = static_cast<uint32_t>(s.a);
          f.http_body_bytes = s.b;
        }
        break;
      case FaultKind::kStallHead: set_once(f.stall_head_ms, s.a); break;
      case FaultKind::kStallAfter:
        // Both values come from the same spec, never mixed from two.
        if (!f.stall_after_pieces) {
          f.stall_after_pieces = s.a;
          f.stall_after_ms = s.b;
        }
        break;
      case FaultKind::kCutAfter: set_once(f.cut_after, s.a); break;
      case FaultKind::kEarlyStop: set_once(f.early_stop, s.a); break;
      case FaultKind::kLongLine: set_once(f.long_line_bytes, s.a); break;
      case FaultKind::kErrorEvent: set_once(f.error_event, s.a); break;
      case FaultKind::kBatchPieces:
        // The flag, not the value, marks the first match, so a later spec can't override even a
        // value equal to the default.
        if (!batch_set) f.batch_pieces = s.a;
        batch_set = true;
        break;
      case FaultKind::kNoDone: f.no_done = true; break;
      case FaultKind::kNoUsage: f.no_usage = true; break;
      case FaultKind::kUsageFloat: f.usage_float = true; break;
      case FaultKind::kEmptyStream: f.empty_stream = true; break;
      case FaultKind::kNonUtf8: f.non_utf8 = true; break;
      case FaultKind::kBadChunked: f.bad_chunked = true; break;
      case FaultKind::kEndlessLine: f.endless_line = true; break;
      case FaultKind::kResetHead: f.reset_head = true; break;
    }
  }
  return f;
}

}  // namespace corvel::sim
