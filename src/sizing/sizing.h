// Cutting text to an exact count of the engine's tokens. Every text the
// harness sizes (shared prefixes, trace blocks and tails, synthetic prompts)
// is "a fixed head, then the first n bytes of a source", and the engine's own
// count of that text must come out at a target. A Cut searches n for one such
// text; the caller counts the candidates it names, in rounds, through whatever
// counts as the engine does (its /tokenize endpoint, or a fake in tests).
//
// Tokenizers are not additive, so the search counts the whole text each time;
// it is monotone enough that a few counts find the exact length (a secant on
// the bytes per token, then bisection inside the bracket it has seen).
//
// Pure; a Cut is one caller's value. run_cuts calls the counter from the
// caller's thread only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

// Counts texts as the engine counts the prompts of the requests it will get.
class TokenCounter {
 public:
  virtual ~TokenCounter() = default;
  // One count per text, in order; nothing for a text the engine did not count.
  virtual std::vector<std::optional<uint64_t>> count(std::span<const std::string> texts) = 0;
};

// Counts a cut may take before it settles for the closest length seen.
inline constexpr uint32_t kMaxCutCounts = 24;

class Cut {
 public:
  // `target`: the tokens the whole text must count; `max_bytes`: the longest
  // the source can give; `guess`: the first length to try; `bytes_per_token`:
  // the step to take from one count until two counts give the engine's own.
  Cut(uint64_t target, size_t max_bytes, size_t guess, double bytes_per_token = 4.0);

  // True once the exact count was found, or no length is left to try.
  bool done() const { return done_; }
  // The source length to count next. REQUIRES: !done().
  size_t next() const { return next_; }
  // The engine's count of the text of next() bytes; nothing when it gave none
  // (the cut then ends on what it had).
  void take(std::optional<uint64_t> tokens);

  // The closest length seen (exact when found; ties go to the shorter text,
  // so a miss errs on the short side), and its count (nothing when none
  // came: the length is then the first guess, the ratio's).
  size_t bytes() const { return best_tokens_ ? best_bytes_ : first_; }
  std::optional<uint64_t> tokens() const { return best_tokens_; }
  uint64_t target() const { return target_; }
  size_t max_bytes() const { return max_bytes_; }
  uint32_t counts() const { return counts_; }
  // The bytes per token this cut found (or was given).
  double per_token() const { return per_token_; }
  // Before its first count: starts from the guess's tokens at `per_token`
  // bytes each instead, as cuts of the same kind before it found.
  void reseed(double per_token);
  // Before its first count: starts at `bytes` instead (a fit's guess).
  void restart_at(size_t bytes);

 private:
  void settle(size_t candidate);

  uint64_t target_;
  size_t max_bytes_;
  double per_token_;
  double guess_tokens_;
  size_t first_;  // the first length tried
  size_t next_;
  bool done_ = false;
  uint32_t counts_ = 0;
  // The bracket: the longest length counted under the target, the shortest over it.
  size_t lo_ = 0;
  std::optional<uint64_t> lo_tokens_;
  size_t hi_;
  std::optional<uint64_t> hi_tokens_;
  size_t best_bytes_ = 0;
  std::optional<uint64_t> best_tokens_;
  size_t last_bytes_ = 0;
  std::optional<uint64_t> last_tokens_;
};

// The text of cut `i` at `bytes` bytes of its source.
using CutText = std::function<std::string(size_t i, size_t bytes)>;

// One round of counting: the cuts still searching among [from, from + max)
// and the text each names next.
struct CutRound {
  std::vector<size_t> cuts;
  std::vector<std::string> texts;
};
CutRound next_round(std::span<const Cut> cuts, const CutText& text, size_t from, size_t max);
// Gives every cut of `round` its count. REQUIRES: counts.size() == round.cuts.size().
void take_round(std::span<Cut> cuts, const CutRound& round, std::span<const std::optional<uint64_t>> counts);

// The windows a driver takes the cuts in: a small first one, whose bytes per
// token then seed every cut not yet started (so most of a long list hits its
// target at the first or second count), then up to `window` at a time.
inline constexpr size_t kFirstCutWindow = 64;
size_t cut_window_end(size_t from, size_t total, size_t window);
// The median bytes per token of the cuts that counted at least twice (only
// they measured the engine's own); nothing when none did.
std::optional<double> median_per_token(std::span<const Cut> cuts);
// After the window [from, to) ended: the median bytes per token its cuts
// found seeds every cut from `to` on.
void reseed_after(std::span<Cut> cuts, size_t from, size_t to);

// The engine's counts fitted, by least squares, to what a text shows without
// its tokenizer: tokens ≈ a + b·bytes + c·words + d·marks, a word being a run
// of letters and digits (bytes from 0x80 count as letters) and a mark any
// other byte that is not white space. Tokenizers split on words and
// punctuation first, so texts of the same bytes but more words or marks count
// more; the fit guesses a text's first length far closer than one slope.
class CountFit {
 public:
  void add(std::string_view text, uint64_t tokens);
  // The predicted count; nothing until enough texts were counted, or where
  // the words and marks explain little more than the bytes alone (a
  // tokenizer even in bytes per token, which one slope already guesses best).
  std::optional<double> predict(std::string_view text) const;

 private:
  static constexpr int kTerms = 4;
  // The least-squares weights of the first `terms` terms and their residual
  // sum of squares; nothing when they cannot be solved.
  std::optional<std::pair<std::array<double, kTerms>, double>> solve(int terms) const;

  double xx_[kTerms][kTerms] = {};
  double xy_[kTerms] = {};
  double yy_ = 0;
  uint64_t texts_ = 0;
  mutable bool solved_ = false;
  mutable std::optional<std::array<double, kTerms>> weights_;
};
// Every count of `round` added to `fit`.
void learn_round(CountFit& fit, const CutRound& round, std::span<const std::optional<uint64_t>> counts);
// After a window ended: every cut from `to` on is reseeded as reseed_after
// gives, then each of the next window's, [to, until), starts at the shortest
// length the fit says reaches its target (only those: the fit keeps learning).
void reseed_after(std::span<Cut> cuts, size_t from, size_t to, size_t until, const CutText& text,
                  const CountFit& fit);

// Drives every cut to its end, window by window, each round one call of
// `counter`.
void run_cuts(std::span<Cut> cuts, const CutText& text, TokenCounter& counter, size_t window = 1024);

// The first `bytes` bytes of `text` (all of it when shorter), cut back to a
// whole UTF-8 character.
std::string whole_chars(std::string_view text, size_t bytes);

// How close a set of cuts came: how many hit their target exactly, and the
// largest miss in tokens (a cut without a count counts as its whole target).
struct CutError {
  size_t exact = 0;
  size_t total = 0;
  uint64_t worst = 0;
  uint64_t counts = 0;  // the counts asked of the engine, `extra` included
  // Adds another chunk's figures.
  void add(const CutError& other);
};
// `extra`: counts spent on parts cut before these (a trace's blocks).
CutError cut_error(std::span<const Cut> cuts, std::span<const Cut> extra = {});

// "[bench] sized <n> <what> with the engine's /tokenize: all exact (<c>
// counts)" or "..., <k> exact, the rest within <w> tokens (<c> counts)". One
// line, no newline.
std::string cut_error_line(const CutError& error, std::string_view what);

}  // namespace corvel
