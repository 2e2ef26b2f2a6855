/*
 * Searches, for many texts at once, the source length whose whole text counts to a target number
 * of tokens. The driver works window by window: each round collects the next length of every
 * unfinished cut, has the counter count those texts in one call, and hands the counts back, which
 * either ends a cut or narrows its bracket and picks another length. The same counts feed a
 * least-squares fit. When a window ends, its slopes and the fit choose starting lengths for later
 * cuts, which accept them only before their first count.
 */
#include "sizing/sizing.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>

namespace corvel {
namespace {

uint64_t miss(uint64_t tokens, uint64_t target) { return tokens > target ? tokens - target : target - tokens; }

// After this many counts inside a bracket the secant has had its chance:
// halve the bracket instead, so a tokenizer that is not near-linear still ends.
constexpr uint32_t kSecantCounts = 6;

}  // namespace

// The initializers rely on the declaration order of the members: `guess_tokens_` divides by
// `per_token_`, and `next_` copies `first_`. The guess is also kept in tokens, before clipping, so
// that reseed can rescale it: 400 bytes at 4 is 100 tokens, which at 5 bytes each becomes 500.
Cut::Cut(uint64_t target, size_t max_bytes, size_t guess, double bytes_per_token)
    : target_(target), max_bytes_(max_bytes), per_token_(bytes_per_token > 0 ? bytes_per_token : 4.0),
      guess_tokens_(static_cast<double>(guess) / per_token_), first_(std::min(guess, max_bytes)), next_(first_),
      hi_(max_bytes) {}

void Cut::reseed(double per_token) {
  if (counts_ > 0 || done_ || !(per_token > 0)) return;
  per_token_ = per_token;
  first_ = next_ = std::min(static_cast<size_t>(std::llround(guess_tokens_ * per_token)), max_bytes_);
}

void Cut::restart_at(size_t bytes) {
  if (counts_ > 0 || done_) return;
  first_ = next_ = std::min(bytes, max_bytes_);
}

void Cut::take(std::optional<uint64_t> tokens) {
  ++counts_;
  if (!tokens) {
    done_ = true;
    return;
  }
  const size_t b = next_;
  const uint64_t t = *tokens;
  if (!best_tokens_ || miss(t, target_) < miss(*best_tokens_, target_) ||
      (miss(t, target_) == miss(*best_tokens_, target_) && b < best_bytes_)) {
    best_bytes_ = b;
    best_tokens_ = t;
  }
  // The bytes one token takes: the secant of the last two counts, once
  // there are two (the head's tokens cancel out).
  if (last_tokens_ && *last_tokens_ != t && last_bytes_ != b)
    per_token_ = std::abs(static_cast<double>(b) - last_bytes_) / std::abs(static_cast<double>(t) - *last_tokens_);
  last_bytes_ = b;
  last_tokens_ = t;
  if (t == target_) {
    done_ = true;
    return;
  }
  if (t < target_) {
    lo_ = b;
    lo_tokens_ = t;
  } else {
    hi_ = b;
    hi_tokens_ = t;
  }
  const double per_token = per_token_;
  if (counts_ >= kMaxCutCounts) {
    done_ = true;
    return;
  }
  double candidate;
  if (lo_tokens_ && hi_tokens_) {
    // Equal or reversed counts at the two ends would make the divisor below zero or wrap it, so
    // they bisect as well.
    if (counts_ > kSecantCounts || *hi_tokens_ <= *lo_tokens_) {
      candidate = (static_cast<double>(lo_) + hi_) / 2;
    } else {
      // Interpolates between the ends: with 300 bytes for 70 tokens, 500 for 120 and a target of
      // 100, the next length is 300 + 30 * 200 / 50 = 420.
      candidate = lo_ + static_cast<double>(target_ - *lo_tokens_) * (static_cast<double>(hi_) - lo_) /
                            static_cast<double>(*hi_tokens_ - *lo_tokens_);
    }
  } else if (lo_tokens_) {
    // A token takes at least a byte: stepping one byte per missing token
    // cannot overshoot, so no step is shorter.
    candidate = lo_ + static_cast<double>(target_ - t) * std::max(per_token, 1.0);
  } else {
    candidate = static_cast<double>(hi_) - static_cast<double>(t - target_) * std::max(per_token, 1.0);
  }
  // A step down can pass zero, as from 40 bytes and 30 tokens towards 10 tokens at 4 bytes each
  // (40 - 80). Cast to size_t, a negative length would wrap to a huge one.
  settle(candidate < 0 ? 0 : static_cast<size_t>(std::llround(candidate)));
}

void Cut::settle(size_t candidate) {
  // Only lengths strictly inside the bracket are left to try.
  const size_t lower = lo_tokens_ ? lo_ + 1 : 0;
  const size_t upper = hi_tokens_ ? (hi_ == 0 ? 0 : hi_ - 1) : max_bytes_;
  // The search is over when no length is left: the empty source is already over the target, the
  // whole source is still under it, or the ends are neighbours (41 and 42 give lower 42, upper
  // 41).
  if ((hi_tokens_ && hi_ == 0) || lower > upper) {
    done_ = true;
    return;
  }
  // Clamping makes each count shrink the bracket even when the candidate rounds onto one of its
  // ends. It needs lower <= upper, which the check above ensures.
  next_ = std::clamp(candidate, lower, upper);
}

CutRound next_round(std::span<const Cut> cuts, const CutText& text, size_t from, size_t max) {
  CutRound round;
  const size_t end = std::min(cuts.size(), from + max);
  for (size_t i = from; i < end; ++i) {
    if (cuts[i].done()) continue;
    // The index is into the whole `cuts`, not the window, because take_round uses it to find the
    // cut again.
    round.cuts.push_back(i);
    round.texts.push_back(text(i, cuts[i].next()));
  }
  return round;
}

void take_round(std::span<Cut> cuts, const CutRound& round, std::span<const std::optional<uint64_t>> counts) {
  // Cuts beyond the end of a short reply take nothing, which ends them. Left untouched they would
  // name the same length again, and the loop in run_cuts could go on forever.
  for (size_t k = 0; k < round.cuts.size(); ++k) cuts[round.cuts[k]].take(k < counts.size() ? counts[k] : std::nullopt);
}

size_t cut_window_end(size_t from, size_t total, size_t window) {
  // A window of 0 counts as 1, so the end always moves forward. With 200 cuts and a window of 100,
  // the ends are 64, 164 and 200.
  return std::min(total, from + (from == 0 ? kFirstCutWindow : std::max<size_t>(window, 1)));
}

std::optional<double> median_per_token(std::span<const Cut> cuts) {
  std::vector<double> found;
  for (const Cut& c : cuts)
    if (c.counts() >= 2) found.push_back(c.per_token());
  if (found.empty()) return std::nullopt;
  std::nth_element(found.begin(), found.begin() + found.size() / 2, found.end());
  // For an even number of values this is the upper of the middle two: 3, 4, 5, 6 give 5.
  return found[found.size() / 2];
}

void reseed_after(std::span<Cut> cuts, size_t from, size_t to) {
  const std::optional<double> median = median_per_token(cuts.subspan(from, to - from));
  if (!median) return;
  for (size_t i = to; i < cuts.size(); ++i) cuts[i].reseed(*median);
}

namespace {

// 1, bytes, words, marks of `text`.
std::array<double, 4> features(std::string_view text) {
  // "Hello, world!" gives 13 bytes, 2 words and 2 marks.
  double words = 0, marks = 0;
  bool in_word = false;
  for (unsigned char c : text) {
    const bool letter = std::isalnum(c) || c >= 0x80;
    if (letter && !in_word) ++words;
    else if (!letter && !std::isspace(c)) ++marks;
    in_word = letter;
  }
  return {1.0, static_cast<double>(text.size()), words, marks};
}

}  // namespace

// Only running sums of products are kept, so the fit's size does not grow with the texts. Each new
// text also discards the cached weights.
void CountFit::add(std::string_view text, uint64_t tokens) {
  const std::array<double, kTerms> f = features(text);
  for (int i = 0; i < kTerms; ++i) {
    for (int j = 0; j < kTerms; ++j) xx_[i][j] += f[i] * f[j];
    xy_[i] += f[i] * static_cast<double>(tokens);
  }
  yy_ += static_cast<double>(tokens) * static_cast<double>(tokens);
  ++texts_;
  solved_ = false;
}

std::optional<std::pair<std::array<double, CountFit::kTerms>, double>> CountFit::solve(int terms) const {
  // The normal equations, by elimination with partial pivoting; a little
  // ridge keeps a term the texts never varied from breaking it.
  double a[kTerms][kTerms + 1];
  for (int i = 0; i < terms; ++i) {
    for (int j = 0; j < terms; ++j) a[i][j] = xx_[i][j];
    a[i][i] += 1e-9 * (xx_[i][i] + 1);
    a[i][terms] = xy_[i];
  }
  for (int col = 0; col < terms; ++col) {
    int pivot = col;
    for (int r = col + 1; r < terms; ++r)
      if (std::abs(a[r][col]) > std::abs(a[pivot][col])) pivot = r;
    if (!(std::abs(a[pivot][col]) > 0)) return std::nullopt;
    std::swap(a[col], a[pivot]);
    // Clears the column above the pivot as well as below it, so the matrix ends up diagonal and
    // each weight is a single division.
    for (int r = 0; r < terms; ++r) {
      if (r == col) continue;
      const double k = a[r][col] / a[col][col];
      for (int j = col; j <= terms; ++j) a[r][j] -= k * a[col][j];
    }
  }
  std::array<double, kTerms> w{};
  double explained = 0;
  for (int i = 0; i < terms; ++i) {
    w[i] = a[i][terms] / a[i][i];
    if (!std::isfinite(w[i])) return std::nullopt;
    explained += w[i] * xy_[i];
  }
  // At the least-squares solution the residual equals the sum of squared counts minus the
  // explained part; rounding can take it slightly below zero, hence the floor.
  return std::pair{w, std::max(yy_ - explained, 0.0)};
}

std::optional<double> CountFit::predict(std::string_view text) const {
  if (texts_ < 16) return std::nullopt;
  if (!solved_) {
    // Set before solving, so an unusable fit is remembered too and not solved again until another
    // text is added. These members change inside a const method, so concurrent calls on one fit
    // need a lock.
    solved_ = true;
    weights_.reset();
    // The two-term solution uses the constant and the bytes alone. If it leaves a residual of 100,
    // the full fit must leave less than 25 to be used.
    const auto full = solve(kTerms), bytes = solve(2);
    // Worth it only where words and marks explain most of what bytes leave.
    if (full && bytes && full->second < 0.25 * bytes->second) weights_ = full->first;
  }
  if (!weights_) return std::nullopt;
  const std::array<double, kTerms> f = features(text);
  double sum = 0;
  for (int i = 0; i < kTerms; ++i) sum += (*weights_)[i] * f[i];
  return sum;
}

void learn_round(CountFit& fit, const CutRound& round, std::span<const std::optional<uint64_t>> counts) {
  for (size_t k = 0; k < round.texts.size() && k < counts.size(); ++k)
    if (counts[k]) fit.add(round.texts[k], *counts[k]);
}

void reseed_after(std::span<Cut> cuts, size_t from, size_t to, size_t until, const CutText& text,
                  const CountFit& fit) {
  reseed_after(cuts, from, to);
  for (size_t i = to; i < std::min(until, cuts.size()); ++i) {
    Cut& c = cuts[i];
    if (c.counts() > 0 || c.done()) continue;
    // The shortest length predicted to reach the target: predictions grow
    // with the length, so a bisection finds it.
    // Searched up to a few times the slope's guess, never the whole source
    // (a tail's may be the corpus).
    const size_t reach = std::min(c.max_bytes(), 4 * c.next() + 64);
    const std::optional<double> whole = fit.predict(text(i, reach));
    // Whether a prediction exists depends on the fit and not on the text, so the remaining cuts
    // would get none either.
    if (!whole) return;
    // Half a token less, so that a prediction of 99.6 counts as reaching 100.
    const double target = static_cast<double>(c.target()) - 0.5;
    // Even the longest length considered falls short, so the cut keeps the start the median gave
    // it.
    if (*whole < target) continue;
    size_t lo = 0, hi = reach;
    // `hi` stays a length predicted to reach the target, and everything below `lo` is taken to
    // fall short, so they meet at the shortest one.
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (fit.predict(text(i, mid)).value_or(0) >= target) hi = mid;
      else lo = mid + 1;
    }
    c.restart_at(lo);
  }
}

void CutError::add(const CutError& other) {
  exact += other.exact;
  total += other.total;
  worst = std::max(worst, other.worst);
  counts += other.counts;
}

void run_cuts(std::span<Cut> cuts, const CutText& text, TokenCounter& counter, size_t window) {
  CountFit fit;
  for (size_t from = 0; from < cuts.size();) {
    const size_t to = cut_window_end(from, cuts.size(), window);
    for (;;) {
      CutRound round = next_round(cuts, text, from, to - from);
      // This is reached because every count ends its cut or narrows it, and kMaxCutCounts bounds
      // the rest.
      if (round.cuts.empty()) break;
      const std::vector<std::optional<uint64_t>> counts = counter.count(round.texts);
      take_round(cuts, round, counts);
      learn_round(fit, round, counts);
    }
    reseed_after(cuts, from, to, cut_window_end(to, cuts.size(), window), text, fit);
    from = to;
  }
}

std::string whole_chars(std::string_view text, size_t bytes) {
  // Returning here also keeps text[bytes] below in range.
  if (bytes >= text.size()) return std::string(text);
  // A byte of the form 10xxxxxx continues a character: the cut moves before it.
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return std::string(text.substr(0, bytes));
}

CutError cut_error(std::span<const Cut> cuts, std::span<const Cut> extra) {
  CutError e;
  e.total = cuts.size();
  for (const Cut& c : cuts) {
    const uint64_t m = c.tokens() ? miss(*c.tokens(), c.target()) : c.target();
    e.exact += m == 0;
    e.worst = std::max(e.worst, m);
    e.counts += c.counts();
  }
  // Earlier cuts add only the counts they cost; their hits and misses stay out of the figures.
  for (const Cut& c : extra) e.counts += c.counts();
  return e;
}

std::string cut_error_line(const CutError& error, std::string_view what) {
  std::string line = "[bench] sized " + std::to_string(error.total) + " " + std::string(what) +
                     " with the engine's /tokenize: ";
  const std::string counts = " (" + std::to_string(error.counts) + (error.counts == 1 ? " count)" : " counts)");
  // An empty set also lands here, as 0 equals 0.
  if (error.exact == error.total) return line + "all exact" + counts;
  return line + std::to_string(error.exact) + " exact, the rest within " + std::to_string(error.worst) +
         (error.worst == 1 ? " token" : " tokens") + counts;
}

}  // namespace corvel
