/*
 * Builds synthetic prompts whose shared text follows the block ids of a trace, sized by a
 * bytes-per-token ratio or by measured cuts. A seeded hash of an id picks an offset into one
 * wrapping pool of corpus text, so a text can be rebuilt at any length without being stored.
 * plan() splits each line into whole blocks and a tail. Block cuts must be taken before tails are
 * measured, because a tail is counted behind its blocks. PromptSizing drives that order in
 * batches, and the first tails taken switch prompt() from the ratio to the measured sizes.
 */
#include "trace/prompts.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "sizing/ratio.h"

namespace corvel {
namespace {

uint64_t mix(uint64_t x) {
  // splitmix64's finaliser: every input bit moves every output bit.
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// True for a UTF-8 byte of the form 10xxxxxx, which lies inside a character, so a cut just before
// it would split that character.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

TracePrompts::TracePrompts(const Trace& trace, std::span<const std::string> texts, uint32_t seed,
                           uint32_t block_tokens, double chars_per_token)
    : trace_(trace), block_tokens_(block_tokens), seed_(seed), chars_per_token_(chars_per_token),
      block_bytes_(bytes_for_tokens(block_tokens, chars_per_token)) {
  for (const std::string& t : texts) {
    if (t.empty()) continue;
    if (!pool_.empty()) pool_ += ' ';
    pool_ += t;
  }
  // append_pool takes offsets modulo the pool's size, so the pool must not be empty.
  if (pool_.empty()) pool_ = "text";
  // Keeps the last text and the first apart where a read wraps round.
  pool_ += ' ';
}

void TracePrompts::append_pool(std::string& out, uint64_t offset, size_t n) const {
  size_t at = offset % pool_.size();
  while (at > 0 && continuation(pool_[at])) --at;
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
  // The lead byte tells how long the last character should be. If the copy ended on E2 82, want is
  // 3 but only 2 bytes are there, so both are dropped.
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
  // The labels are ASCII, so the head may be cut at any byte. For block 42 it takes 11 bytes: n =
  // 20 leaves 9 for the pool, while n = 5 gives just "[bloc".
  if (head.size() >= n) {
    out.append(head, 0, n);
    return;
  }
  out += head;
  append_pool(out, offset, n - head.size());
}

// The offset expression must stay the same as in prompt(), line_text() and the sized overload, or
// lines sharing an id would stop sharing text.
std::string TracePrompts::block_text(int64_t id) const {
  std::string out;
  out.reserve(block_bytes_);
  append_part(out, "block", id, mix(mix(seed_) ^ static_cast<uint64_t>(id)), block_bytes_);
  return out;
}

// Without measured tails the ratio decides. With 2048-byte blocks and a total of 5000, ASCII text
// from three blocks grows to 2048, 4096 and 6144 bytes and is then cut back to 5000.
std::string TracePrompts::prompt(size_t i) const {
  if (!tails_.empty()) return line_text(i, tails_[i]);
  const TraceLine& line = trace_.lines[i];
  const size_t total = bytes_for_tokens(line.input_length, chars_per_token_);
  std::string out;
  out.reserve(total);
  for (int64_t id : trace_.blocks_of(line)) {
    if (out.size() >= total) break;
    const size_t before = out.size();
    append_part(out, "block", id, mix(mix(seed_) ^ static_cast<uint64_t>(id)), block_bytes_);
    // The last block may reach past the prompt's length: it is cut there,
    // on a whole character.
    if (out.size() > total) {
      size_t cut = total;
      while (cut > before && continuation(out[cut])) --cut;
      out.resize(cut);
    }
  }
  if (out.size() < total) {
    // seed_ + 1 keeps a line's own text from hashing the same input as a block whose id equals the
    // line number.
    append_part(out, "request", line.line, mix(mix(seed_ + 1) ^ line.line), total - out.size());
  }
  return out;
}

// Ids enter cut_ids_ in order of first sight, and block_cuts, block_cut_text and take_block_cuts
// all index that order, so planning again changes what their positions mean.
size_t TracePrompts::plan(uint64_t overhead) {
  overhead_ = overhead;
  std::vector<int64_t>& ids = cut_ids_;
  ids.clear();
  std::unordered_set<int64_t> seen;
  whole_.assign(trace_.lines.size(), 0);
  for (size_t i = 0; i < trace_.lines.size(); ++i) {
    const TraceLine& line = trace_.lines[i];
    const uint64_t room = line.input_length > overhead ? line.input_length - overhead : 0;
    // With input_length 1300, overhead 20 and blocks of 512 the room is 1280, so 2 blocks are
    // whole. A third id on that line becomes its tail.
    whole_[i] = static_cast<uint32_t>(std::min<uint64_t>(line.hash_count, room / block_tokens_));
    for (int64_t id : trace_.blocks_of(line).first(whole_[i]))
      if (seen.insert(id).second) ids.push_back(id);
  }
  return ids.size();
}

std::vector<Cut> TracePrompts::block_cuts(size_t from, size_t count) const {
  // A start past the end gives a count of 0 instead of wrapping the subtraction.
  count = std::min(count, cut_ids_.size() - std::min(from, cut_ids_.size()));
  std::vector<Cut> cuts;
  cuts.reserve(count);
  for (size_t k = 0; k < count; ++k)
    cuts.emplace_back(block_tokens_ + overhead_, room_for(block_tokens_), block_bytes_, chars_per_token_);
  return cuts;
}

// At a ratio of 3 the floor of 8 bytes per token applies, at 5 the doubled 10.
size_t TracePrompts::room_for(uint64_t tokens) const {
  // Room for a tokenizer twice as thrifty as the ratio says.
  return bytes_for_tokens(tokens, std::max(2 * chars_per_token_, 8.0)) + 64;
}

// from must be the value given to block_cuts, since a cut carries no id and is matched by
// position.
void TracePrompts::take_block_cuts(size_t from, std::span<const Cut> cuts) {
  for (size_t k = 0; from + k < cut_ids_.size() && k < cuts.size(); ++k)
    sized_[cut_ids_[from + k]] = static_cast<uint32_t>(cuts[k].bytes());
}

std::vector<Cut> TracePrompts::tail_cuts(size_t from, size_t count) const {
  const size_t end = std::min(trace_.lines.size(), from + count);
  std::vector<Cut> cuts;
  cuts.reserve(end - std::min(from, end));
  for (size_t i = from; i < end; ++i) {
    const uint64_t want = trace_.lines[i].input_length;
    // Whole blocks count at their nominal size here: 20 + 2 × 512 = 1044, which leaves a first
    // guess of 256 tokens for a line of 1300.
    const uint64_t fixed = overhead_ + uint64_t{whole_[i]} * block_tokens_;
    const uint64_t rest = want > fixed ? want - fixed : 0;
    // The head's real count may fall short of its nominal one (tokens merge
    // or split across block joins): the tail may need up to the whole prompt.
    cuts.emplace_back(want, room_for(want), rest == 0 ? 0 : bytes_for_tokens(rest, chars_per_token_), chars_per_token_);
  }
  return cuts;
}

void TracePrompts::take_tail_cuts(size_t from, std::span<const Cut> cuts) {
  // Lines not yet taken keep the ratio's tail, as if their cut had not counted.
  if (tails_.empty()) {
    // Sized for the whole trace at once, because prompt() indexes tails_ for any line as soon as
    // it is not empty.
    tails_.resize(trace_.lines.size());
    for (size_t i = 0; i < trace_.lines.size(); ++i) {
      const uint64_t fixed = overhead_ + uint64_t{whole_[i]} * block_tokens_;
      const uint64_t want = trace_.lines[i].input_length;
      tails_[i] = want > fixed ? static_cast<uint32_t>(bytes_for_tokens(want - fixed, chars_per_token_)) : 0;
    }
  }
  for (size_t i = 0; from + i < tails_.size() && i < cuts.size(); ++i)
    tails_[from + i] = static_cast<uint32_t>(cuts[i].bytes());
}

// The offset does not depend on the length, so a shorter text is a prefix of a longer one and
// trying another length only moves the end.
std::string TracePrompts::block_text(int64_t id, size_t bytes) const {
  std::string out;
  out.reserve(bytes);
  append_part(out, "block", id, mix(mix(seed_) ^ static_cast<uint64_t>(id)), bytes);
  return out;
}

std::string TracePrompts::line_text(size_t i, size_t tail) const {
  const TraceLine& line = trace_.lines[i];
  const std::span<const int64_t> ids = trace_.blocks_of(line);
  std::string out;
  for (int64_t id : ids.first(whole_[i])) {
    // A block whose cut was never taken falls back to the ratio's size.
    const auto at = sized_.find(id);
    append_part(out, "block", id, mix(mix(seed_) ^ static_cast<uint64_t>(id)),
                at != sized_.end() ? at->second : block_bytes_);
  }
  if (tail == 0) return out;
  // The tail opens the next block when the line names one, so lines that
  // share it also share its first tokens; else it is the line's own text.
  if (whole_[i] < ids.size()) {
    const int64_t id = ids[whole_[i]];
    append_part(out, "block", id, mix(mix(seed_) ^ static_cast<uint64_t>(id)), tail);
  } else {
    append_part(out, "request", line.line, mix(mix(seed_ + 1) ^ line.line), tail);
  }
  return out;
}

// Building this already changes the prompts, through plan(). chunk must be above 0, since next()
// advances by it.
PromptSizing::PromptSizing(TracePrompts& prompts, uint64_t overhead, size_t chunk)
    : prompts_(prompts), chunk_(chunk), distinct_(prompts.plan(overhead)) {}

bool PromptSizing::next() {
  for (;;) {
    // 100000 blocks at the default chunk of 65536 give batches from 0 and 65536, the second with
    // 34464 cuts. Once the blocks run out the loop goes round again for the lines, so a replay
    // with no whole block starts there directly.
    if (next_from_ < (tails_ ? prompts_.size() : distinct_)) {
      from_ = next_from_;
      next_from_ = from_ + chunk_;
      cuts_ = tails_ ? prompts_.tail_cuts(from_, chunk_) : prompts_.block_cuts(from_, chunk_);
      if (seed_)
        for (Cut& c : cuts_) c.reseed(*seed_);
      return true;
    }
    if (tails_) return false;
    // A tail's bytes per token are its own kind's, not a block's.
    tails_ = true;
    next_from_ = 0;
    seed_.reset();
  }
}

std::string PromptSizing::text(size_t k, size_t bytes) const {
  return tails_ ? prompts_.line_text(from_ + k, bytes) : prompts_.block_cut_text(from_ + k, bytes);
}

// Call it after counting and before the following next(), which overwrites cuts_ and from_.
void PromptSizing::take() {
  if (tails_) prompts_.take_tail_cuts(from_, cuts_);
  else prompts_.take_block_cuts(from_, cuts_);
  (tails_ ? lines_ : blocks_).add(cut_error(cuts_));
  // A batch that yields no median leaves the earlier seed in place.
  if (std::optional<double> m = median_per_token(cuts_)) seed_ = m;
}

CutError PromptSizing::error() const {
  CutError e = lines_;
  e.counts += blocks_.counts;
  return e;
}

}  // namespace corvel
