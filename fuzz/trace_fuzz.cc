// A trace file is recorded elsewhere and may be anything: reading it must end
// in a Trace or a job error, the file reader and the in-memory reader must
// agree, and what they keep must hold to the window, the limit and the order
// the replay relies on. The prompts built from it must have their lengths and
// share their blocks' text.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "sizing/ratio.h"
#include "trace/prompts.h"
#include "trace/reader.h"
#include "util/utf8.h"

namespace {

// The same bytes as a file, for the reader that reads in slices.
std::string as_file(std::string_view text) {
  static int fd = memfd_create("trace", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(ftruncate(fd, 0) == 0);
  FUZZ_CHECK(pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()));
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  corvel::TraceSpec member;
  member.path = "trace.jsonl";
  member.speedup = in.ConsumeBool() ? 1.0 : in.ConsumeFloatingPointInRange(1e-3, 1e3);
  member.block_tokens = in.ConsumeIntegralInRange<uint32_t>(1, 1024);
  if (in.ConsumeBool()) member.start_ms = in.ConsumeIntegralInRange<int32_t>(-1000, 100000);
  if (in.ConsumeBool()) member.end_ms = in.ConsumeIntegralInRange<int32_t>(-1000, 100000);
  if (in.ConsumeBool()) member.limit = in.ConsumeIntegralInRange<uint32_t>(1, 64);
  const double cpt = in.ConsumeFloatingPointInRange(corvel::kMinCharsPerToken, corvel::kMaxCharsPerToken);
  const uint32_t seed = in.ConsumeIntegral<uint32_t>();
  std::string corpus = in.ConsumeRandomLengthString(256);
  if (!corvel::util::is_valid_utf8(corpus)) corpus = "plain corpus text";
  const std::string text = in.ConsumeRemainingBytesAsString();

  corvel::Result<corvel::Trace> parsed = corvel::parse_trace(text, member);
  corvel::TraceSpec file_spec = member;
  file_spec.path = as_file(text);
  corvel::Result<corvel::Trace> read = corvel::read_trace_file(file_spec);
  FUZZ_CHECK(parsed.ok() == read.ok());
  if (!parsed.ok()) {
    FUZZ_CHECK(parsed.error().kind() == corvel::BenchError::Kind::JobInvalid);
    FUZZ_CHECK(parsed.error().display() == read.error().display());
    return 0;
  }
  const corvel::Trace& t = parsed.value();
  FUZZ_CHECK(t.lines.size() == read.value().lines.size());
  FUZZ_CHECK(t.hash_ids == read.value().hash_ids);
  FUZZ_CHECK(!t.lines.empty());
  if (member.limit) FUZZ_CHECK(t.lines.size() <= *member.limit);
  for (size_t i = 0; i < t.lines.size(); ++i) {
    const corvel::TraceLine& l = t.lines[i];
    FUZZ_CHECK(l.line >= 1 && l.line <= t.file_lines);
    FUZZ_CHECK(l.line == read.value().lines[i].line);
    FUZZ_CHECK(std::isfinite(l.timestamp_ms));
    FUZZ_CHECK(l.input_length >= 1 && l.output_length >= 1);
    FUZZ_CHECK(uint64_t{l.hash_begin} + l.hash_count <= t.hash_ids.size());
    if (member.start_ms) FUZZ_CHECK(l.timestamp_ms >= *member.start_ms);
    if (member.end_ms) FUZZ_CHECK(l.timestamp_ms < *member.end_ms);
    if (i > 0) {
      FUZZ_CHECK(l.line > t.lines[i - 1].line);
      FUZZ_CHECK(l.timestamp_ms >= t.lines[i - 1].timestamp_ms);
    }
  }
  const double span = corvel::replay_span_s(t, member.speedup);
  FUZZ_CHECK(std::isfinite(span) && span >= 0);
  (void)corvel::check_model_length(t, static_cast<double>(in.ConsumeIntegral<uint16_t>()));

  const std::vector<std::string> texts{corpus};
  const corvel::TracePrompts prompts(t, texts, seed, member.block_tokens, cpt);
  const bool ascii = std::all_of(corpus.begin(), corpus.end(), [](char c) { return (c & 0x80) == 0; });
  for (size_t i = 0; i < prompts.size(); ++i) {
    const corvel::TraceLine& l = t.lines[i];
    const uint64_t want = corvel::bytes_for_tokens(l.input_length, cpt);
    if (want > (64u << 10)) continue;  // memory, not logic: the sizes scale alike
    const std::string p = prompts.prompt(i);
    FUZZ_CHECK(corvel::util::is_valid_utf8(p));
    FUZZ_CHECK(p.size() <= want && p.size() + 4 * (l.hash_count + 1) >= want);
    if (ascii) FUZZ_CHECK(p.size() == want);
    // The first block opens the prompt with the block's own text, cut at the
    // prompt's length.
    if (l.hash_count > 0) {
      const std::string block = prompts.block_text(t.hash_ids[l.hash_begin]);
      const size_t n = std::min(block.size(), p.size());
      if (ascii) FUZZ_CHECK(p.compare(0, n, block, 0, n) == 0);
    }
  }
  return 0;
}
