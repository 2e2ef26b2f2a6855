/*
 * Builds prompt text for trace lines by cutting pieces out of one pool of joined corpus text. A
 * piece starts with a bracketed label and number and continues from a pool offset hashed from the
 * seed and that number. A prompt strings together the pieces of its hash blocks, then fills what
 * is left with a piece of its own. The object holds a reference to the trace, which must outlive
 * it, while the corpus texts are copied into the pool.
 */
#include "trace/prompts.h"

#include <algorithm>
#include <cmath>

#include "tokens/tokens.h"

namespace corvel {
namespace {

uint64_t mix(uint64_t x) {
  // splitmix64's finaliser: every input bit moves every output bit.
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

TracePrompts::TracePrompts(const Trace& trace, std::span<const std::string> texts, uint32_t seed,
                           uint32_t block_tokens, double chars_per_token)
    : trace_(trace), seed_(seed), chars_per_token_(chars_per_token),
      block_bytes_(bytes_for_tokens(block_tokens, chars_per_token)) {
  for (const std::string& t : texts) {
    if (t.empty()) continue;
    if (!pool_.empty()) pool_ += ' ';
    pool_ += t;
  }
  // The pool must not be empty, because offsets are taken modulo its size.
  if (pool_.empty()) pool_ = "text";
  // The closing space separates the last text from the first when reading wraps around.
  pool_ += ' ';
}

void TracePrompts::append_pool(std::string& out, uint64_t offset, size_t n) const {
  // An offset that lands inside a character is moved back to that character's first byte.
  size_t at = offset % pool_.size();
  while (at > 0 && continuation(pool_[at])) --at;
  // Trimming at the end stops here, so bytes that earlier pieces wrote are never removed.
  const size_t start = out.size();
  while (n > 0) {
    const size_t take = std::min(n, pool_.size() - at);
    out.append(pool_, at, take);
    n -= take;
    at = 0;
  }
  // A character cut at the end is dropped whole.
  size_t end = out.size();
  size_t lead = end;
  while (lead > start && continuation(out[lead - 1])) --lead;
  if (lead > start) {
    const unsigned char c = static_cast<unsigned char>(out[lead - 1]);
    const size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (end - (lead - 1) < want) out.resize(lead - 1);
  }
}

void TracePrompts::append_part(std::string& out, std::string_view label, int64_t number, uint64_t offset,
                               size_t n) const {
  std::string head = "[";
  head += label;
  head += ' ';
  head += std::to_string(number);
  head += "] ";
  // A piece too small for its label holds only the label's first n bytes; this also keeps the
  // subtraction below from wrapping.
  if (head.size() >= n) {
    out.append(head, 0, n);
    return;
  }
  out += head;
  append_pool(out, offset, n - head.size());
}

std::string TracePrompts::block_text(int64_t id) const {
  std::string out;
  out.reserve(block_bytes_);
  // The offset expression must stay the same as in prompt(), or a block's text alone would differ
  // from its text inside a prompt.
  append_part(out, "block", id, mix(mix(seed_) ^ static_cast<uint64_t>(id)), block_bytes_);
  return out;
}

std::string TracePrompts::prompt(size_t i) const {
  const TraceLine& line = trace_.lines[i];
  const size_t total = bytes_for_tokens(line.input_length, chars_per_token_);
  std::string out;
  out.reserve(total);
  for (int64_t id : trace_.blocks_of(line)) {
    // Block ids left over once the length is reached add nothing.
    if (out.size() >= total) break;
    const size_t before = out.size();
    append_part(out, "block", id, mix(mix(seed_) ^ static_cast<uint64_t>(id)), block_bytes_);
    // The last block may reach past the prompt's length: it is cut there,
    // on a whole character.
    if (out.size() > total) {
      // With blocks of 400 bytes and a total of 1000, the third block is cut after 200 bytes. If
      // the line had only two blocks, the remaining 200 bytes would be its own text.
      size_t cut = total;
      while (cut > before && continuation(out[cut])) --cut;
      out.resize(cut);
    }
  }
  if (out.size() < total) {
    // The changed seed gives a line's own text a different offset hash from a block with the same
    // number.
    append_part(out, "request", line.line, mix(mix(seed_ + 1) ^ line.line), total - out.size());
  }
  return out;
}

}  // namespace corvel
