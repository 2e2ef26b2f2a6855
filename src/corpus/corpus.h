// The prompt corpus: the 1000 request texts of a profile, their output budgets,
// the synthetic-image rule, and the identity that names them all.
//
// A Corpus is read-only after load() except for the image counter, an atomic
// that request tasks on any thread advance through next_image_urls().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "records/profile.h"

namespace corvel {

class Corpus {
 public:
  std::string id;  // "bench-v2:<profile>[+sampled-s20260711]@<16 hex>"
  std::vector<std::string> conversations;  // exactly 1000
  std::string probe_prompt;
  std::optional<std::vector<uint32_t>> output_lens;  // present iff sampled
  std::optional<ImageSpec> image;                    // present iff vision
  mutable std::atomic<uint64_t> image_requests{0};
  bool sampled = false;
  LoadProfile profile = LoadProfile::balanced;

  // Conversation i mod the number of conversations.
  std::string_view conversation_at(uint64_t i) const;
  // Sampled budget i mod its length, else the profile's fixed output length.
  uint32_t max_tokens_at(uint64_t i) const;
  // Takes the next image ordinal (even when generation then fails) and returns
  // image.count data URLs. REQUIRES: image present.
  Result<std::vector<std::string>> next_image_urls() const;
  // The images of n requests at once, for building a whole point before its
  // clock starts: takes n consecutive request numbers in one atomic step, so
  // element i is exactly what the i-th of n sequential next_image_urls() calls
  // would have returned (errors included), and encodes them on the caller and
  // the process's work pool (util::WorkPool::shared()). Blocks the caller until
  // all are done.
  // REQUIRES: image present.
  std::vector<Result<std::vector<std::string>>> next_image_urls_batch(size_t n) const;
};

// Finds, validates and builds the corpus of `profile`. `dir` is the command line's
// or the job's corpus directory. Errors are BenchError::corpus.
Result<std::unique_ptr<Corpus>> load(LoadProfile profile, std::optional<Objective> objective,
                                     const std::optional<std::string>& dir);

}  // namespace corvel
