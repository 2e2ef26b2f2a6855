#include "tracegen/tracegen.h"

#include <algorithm>
#include <cmath>

#include "suite/v2/arrivals.h"
#include "suite/v2/rng.h"

namespace corvel::tracegen {
namespace {

// One Mulberry32 stream of the generator's own seed.
class Draws {
 public:
  explicit Draws(uint32_t seed) : seed_(seed) {}
  double unit() { return (static_cast<double>(suite::v2::mulberry32_draw(seed_, ++m_)) + 0.5) * suite::v2::kTwoToMinus32; }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(unit() * n) % n; }
  uint32_t lognormal(double median, double sigma, uint32_t max) {
    const double u1 = unit();
    const double u2 = unit();
    const double x = std::round(median * std::exp(sigma * suite::v2::box_muller(u1, u2)));
    return static_cast<uint32_t>(std::clamp(x, 1.0, static_cast<double>(max)));
  }

 private:
  uint32_t seed_;
  uint64_t m_ = 0;
};

// Removes element i in constant time; the order of the open conversations
// does not matter, only that it is the same on every run.
template <typename T>
void swap_remove(std::vector<T>& v, size_t i) {
  if (i + 1 != v.size()) v[i] = std::move(v.back());
  v.pop_back();
}

struct Conversation {
  std::vector<int64_t> blocks;  // the full blocks of its last prompt
  uint64_t context = 0;         // tokens its next turn repeats: last prompt and answer
  uint32_t turns = 0;
  double ready_ms = 0;          // the earliest instant of its next turn
};

// Open conversations tried for a follow-up before a line starts a new one:
// enough that a ready one is usually found, few enough to stay linear.
constexpr int kFollowUpTries = 8;

}  // namespace

std::optional<std::string> check(const Options& o) {
  if (o.lines < 1) return "--lines must be at least 1";
  if (!(o.rate > 0) || !std::isfinite(o.rate)) return "--rate must be a number above 0";
  if (!(o.burstiness >= 0.1) || !std::isfinite(o.burstiness)) return "--burstiness must be at least 0.1";
  if (!(o.input_median >= 1) || !(o.output_median >= 1)) return "the medians must be at least 1 token";
  if (!(o.input_sigma >= 0) || !(o.output_sigma >= 0)) return "the sigmas must be at least 0";
  if (o.input_max < 1 || o.output_max < 1) return "the maxima must be at least 1 token";
  if (o.block_tokens < 1) return "--block-tokens must be at least 1";
  if (!(o.follow_up >= 0 && o.follow_up <= 1)) return "--follow-up must be between 0 and 1";
  if (o.max_turns < 1) return "--max-turns must be at least 1";
  if (!(o.answer_tokens_per_s > 0) || !std::isfinite(o.answer_tokens_per_s))
    return "--answer-tokens-per-s must be a number above 0";
  if (!(o.think_ms >= 0) || !std::isfinite(o.think_ms)) return "--think-ms must be at least 0";
  return std::nullopt;
}

std::string generate(const Options& o) {
  const std::vector<double> offsets =
      suite::v2::arrival_offsets(o.arrivals, o.rate, o.burstiness, o.lines, o.seed ^ 0x9E3779B9u);
  Draws draws(o.seed);
  std::vector<Conversation> open;
  int64_t next_id = 0;
  std::string out;
  out.reserve(static_cast<size_t>(o.lines) * 96);
  for (uint32_t i = 0; i < o.lines; ++i) {
    const double pick = draws.unit();
    const uint32_t fresh = draws.lognormal(o.input_median, o.input_sigma, o.input_max);
    const uint32_t output = draws.lognormal(o.output_median, o.output_sigma, o.output_max);
    // A follow-up repeats the conversation so far and adds the new text; one
    // that would outgrow the longest prompt starts a new conversation instead.
    // Only a conversation whose answer is over and read can go on now.
    const double now_ms = static_cast<double>(std::llround(offsets[i] * 1000.0));
    size_t which = open.size();
    if (!open.empty() && pick < o.follow_up) {
      for (int attempt = 0; attempt < kFollowUpTries && which == open.size(); ++attempt) {
        const size_t k = draws.below(static_cast<uint32_t>(open.size()));
        if (open[k].context + fresh > o.input_max) {
          swap_remove(open, k);
          if (open.empty()) break;
        } else if (open[k].ready_ms <= now_ms) {
          which = k;
        }
      }
    }
    Conversation conv = which < open.size() ? std::move(open[which]) : Conversation{};
    const uint64_t input = conv.context + fresh;
    // Blocks: the earlier prompt's full blocks again, then new ids to cover the
    // rest (the last one partial), as a block-hashing cache would number them.
    std::vector<int64_t> blocks = conv.blocks;
    const uint64_t needed = (input + o.block_tokens - 1) / o.block_tokens;
    while (blocks.size() < needed) blocks.push_back(next_id++);
    blocks.resize(needed);

    out += "{\"timestamp\":";
    out += std::to_string(std::llround(offsets[i] * 1000.0));
    out += ",\"input_length\":";
    out += std::to_string(input);
    out += ",\"output_length\":";
    out += std::to_string(output);
    if (o.hash_ids) {
      out += ",\"hash_ids\":[";
      for (size_t k = 0; k < blocks.size(); ++k) {
        if (k) out += ',';
        out += std::to_string(blocks[k]);
      }
      out += ']';
    }
    out += "}\n";

    blocks.resize(input / o.block_tokens);
    conv.blocks = std::move(blocks);
    conv.context = input + output;
    conv.ready_ms = now_ms + output / o.answer_tokens_per_s * 1000.0 + o.think_ms;
    ++conv.turns;
    const bool more = conv.turns < o.max_turns && o.follow_up > 0;
    if (which < open.size()) {
      if (more) open[which] = std::move(conv);
      else swap_remove(open, which);
    } else if (more) {
      open.push_back(std::move(conv));
    }
  }
  return out;
}

}  // namespace corvel::tracegen
