#include "report/requests.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include <simdjson.h>

#include "report/intervals.h"
#include "report/lines.h"
#include "rules/distortion.h"
#include "rules/slo.h"

// The parser is told not to copy the line into a padded buffer of its own, so it may read up to
// SIMDJSON_PADDING bytes past the text. A smaller kLinePadding would let it read beyond the
// reader's buffer.
static_assert(corvel::report::kLinePadding >= simdjson::SIMDJSON_PADDING, "lines must be padded for the parser");

namespace corvel::report {
namespace {

namespace dom = simdjson::dom;

// Integers are converted as well; null, a string or any other kind comes back as nullopt, so the
// figure counts as missing rather than as zero.
std::optional<double> number(dom::element e) {
  double v = 0;
  if (e.is_number() && !e.get_double().get(v) && std::isfinite(v)) return v;
  return std::nullopt;
}

// Negative, fractional and larger values give nullopt instead of wrapping round; a null point
// takes this way too.
std::optional<uint32_t> u32(dom::element e) {
  uint64_t v = 0;
  if (e.is_uint64() && !e.get_uint64().get(v) && v <= UINT32_MAX) return static_cast<uint32_t>(v);
  return std::nullopt;
}

// A null gives the empty string, so a line with failure null counts as completed.
std::string text(dom::element e) {
  std::string_view v;
  if (e.is_string() && !e.get_string().get(v)) return std::string(v);
  return {};
}

// Linear-interpolated quantile of sorted values, the harness's percentile rule.
double quantile(const std::vector<double>& sorted, double p) {
  // REQUIRES a non-empty list, because size() - 1 would wrap round. For {10, 20, 30, 40} and p =
  // 50 the rank is 1.5, so the result lies halfway between 20 and 30: 25.
  const double rank = p / 100.0 * static_cast<double>(sorted.size() - 1);
  const auto lo = static_cast<size_t>(std::floor(rank)), hi = static_cast<size_t>(std::ceil(rank));
  return lo == hi ? sorted[lo] : sorted[lo] + (sorted[hi] - sorted[lo]) * (rank - static_cast<double>(lo));
}

// The percentile rule of the harness (linear interpolation between the two
// ranks around p), found by selection; reorders `v`. REQUIRES: !v.empty().
double selected_percentile(std::vector<double>& v, double p) {
  if (v.size() == 1) return v[0];
  const double rank = p / 100.0 * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<size_t>(std::floor(rank)), hi = static_cast<size_t>(std::ceil(rank));
  // After this v[lo] is the value a full sort would put there and nothing behind it is smaller, so
  // the smallest value of the tail is the next rank. With five values and p = 99 the rank is 3.96:
  // lo is 3 and the result is a + 0.96 * (b - a).
  std::nth_element(v.begin(), v.begin() + lo, v.end());
  const double a = v[lo];
  // A whole rank needs no neighbour. At p = 100 the tail would be empty and min_element would
  // return the end iterator.
  if (lo == hi) return a;
  const double b = *std::min_element(v.begin() + lo + 1, v.end());
  return a + (b - a) * (rank - static_cast<double>(lo));
}

}  // namespace

void PromptReuse::add(std::optional<double> prompt, std::optional<double> cached, std::optional<double> reusable) {
  if (!prompt) return;
  const auto tokens = static_cast<uint64_t>(*prompt);
  ++prompts;
  prompt_tokens += tokens;
  if (cached) {
    ++cached_prompts;
    cached_prompt_tokens += tokens;
    cached_tokens += static_cast<uint64_t>(*cached);
  }
  if (reusable) {
    ++reusable_prompts;
    reusable_prompt_tokens += tokens;
    reusable_tokens += static_cast<uint64_t>(*reusable);
  }
}

std::optional<double> PromptReuse::cached_share() const {
  if (cached_prompt_tokens == 0) return std::nullopt;
  return static_cast<double>(cached_tokens) / static_cast<double>(cached_prompt_tokens);
}

std::optional<double> PromptReuse::reusable_share() const {
  if (reusable_prompt_tokens == 0) return std::nullopt;
  return static_cast<double>(reusable_tokens) / static_cast<double>(reusable_prompt_tokens);
}

namespace {

class Reader {
 public:
  explicit Reader(RequestLog& log) : log_(log) {}

  // Adds one parsed line; false when the line is not a JSON object.
  bool add(dom::object line) {
    std::optional<uint32_t> point;
    LoggedRequest r;
    std::string phase;
    std::optional<uint32_t> concurrency;
    std::optional<double> tpot, rate, queue, duration, reasoning, answer_ttft, cached, reusable;
    uint64_t tokens = 0;
    std::optional<uint32_t> status, turn, prefix_group;
    dom::array itl;
    bool has_itl = false;
    for (dom::key_value_pair kv : line) {
      const std::string_view k = kv.key;
      if (k == "point") point = u32(kv.value);
      else if (k == "phase") phase = text(kv.value);
      else if (k == "concurrency") concurrency = u32(kv.value);
      else if (k == "index") r.index = u32(kv.value).value_or(0);
      else if (k == "sent_s") r.sent_s = number(kv.value).value_or(0);
      else if (k == "ttft_ms") r.ttft_ms = number(kv.value);
      else if (k == "tpot_ms") tpot = r.tpot_ms = number(kv.value);
      else if (k == "intended_s") r.intended_s = number(kv.value);
      else if (k == "e2e_ms") r.e2e_ms = number(kv.value);
      else if (k == "itl_ms") has_itl = !kv.value.get_array().get(itl);
      else if (k == "output_tokens") tokens = u32(kv.value).value_or(0);
      else if (k == "failure") r.failure = text(kv.value);
      else if (k == "http_status") status = u32(kv.value);
      else if (k == "rate") rate = number(kv.value);
      else if (k == "queue_ms") queue = number(kv.value);
      else if (k == "prompt_tokens") r.prompt_tokens = number(kv.value);
      else if (k == "duration_s") duration = number(kv.value);
      else if (k == "turn") turn = u32(kv.value);
      else if (k == "prefix_group") prefix_group = u32(kv.value);
      else if (k == "reasoning_tokens") reasoning = number(kv.value);
      else if (k == "answer_ttft_ms") answer_ttft = number(kv.value);
      else if (k == "cached_tokens") cached = number(kv.value);
      else if (k == "reusable_tokens") reusable = number(kv.value);
      else if (k == "run" && !log_.identity) identity(kv.value);
    }
    if (!point) {
      ++log_.unmeasured;
      return true;
    }
    r.point = *point;
    LogPoint& p = open(*point);
    if (p.requests == 0) {
      p.phase = phase;
      p.concurrency = concurrency;
      p.rate = rate;
      p.duration_s = duration;
    }
    ++p.requests;
    if (r.prompt_tokens) log_.has_prompt_tokens = true;
    if (prefix_group && r.prompt_tokens) p.prefixed_prompt_tokens.push_back(*r.prompt_tokens);
    p.reuse.add(r.prompt_tokens, cached, reusable);
    if (turn) p.reuse_by_turn[*turn].add(r.prompt_tokens, cached, reusable);
    // Every request's gaps count towards the burst rule, as in the harness;
    // only completed requests' gaps make the point's gap percentiles.
    const bool completed = r.failure.empty();
    if (has_itl) {
      // A gap's time (when its piece came) places it in a stretch of the point.
      double at_ms = r.ttft_ms.value_or(0);
      for (dom::element g : itl) {
        std::optional<double> v = number(g);
        if (!v) continue;
        ++p.gaps;
        if (rules::burst_gap(*v)) ++p.burst_gaps;
        if (!completed) continue;
        at_ms += *v;
        gaps_.push_back(*v);
        gap_request_.push_back(static_cast<uint32_t>(p.completed));
        gap_at_s_.push_back(r.sent_s + at_ms / 1000.0);
      }
    }
    if (!completed) {
      ++p.failures[r.failure];
      if (r.failure == "http_error" && status) ++p.http_statuses[std::to_string(*status)];
    } else {
      ++p.completed;
      p.output_tokens += tokens;
      if (r.ttft_ms) p.ttft_ms.push_back(*r.ttft_ms);
      if (r.ttft_ms && turn) p.ttft_by_turn[*turn].push_back(*r.ttft_ms);
      // The harness's own test of a good request; a comparison with a missing figure fails.
      r.output_tokens = tokens;
      r.good = rules::request_good(r.ttft_ms, tpot);
      if (r.good) ++p.good;
      if (tpot) p.tpot_ms.push_back(*tpot);
      if (r.e2e_ms) p.e2e_ms.push_back(*r.e2e_ms);
      if (queue) p.queue_ms.push_back(*queue);
      if (reasoning) p.reasoning_tokens.push_back(*reasoning);
      if (answer_ttft) p.answer_ttft_ms.push_back(*answer_ttft);
    }
    log_.requests.push_back(std::move(r));
    return true;
  }

  // A point is otherwise closed when another one starts, which never happens for the last.
  void finish() { close(); }

 private:
  // The run's identity; members of the wrong type are left empty.
  void identity(dom::element e) {
    dom::object o;
    if (e.get_object().get(o)) return;
    RunIdentity id;
    for (dom::key_value_pair kv : o) {
      const std::string_view k = kv.key;
      if (k == "bench_version") id.bench_version = text(kv.value);
      else if (k == "profile") id.profile = text(kv.value);
      else if (k == "objective" && kv.value.is_string()) id.objective = text(kv.value);
    }
    log_.identity = std::move(id);
  }

  LogPoint& open(uint32_t ordinal) {
    // The usual case: the line belongs to the same point as the one before it, so the gaps keep
    // collecting.
    if (current_ && log_.points[*current_].ordinal == ordinal) return log_.points[*current_];
    close();
    // The position is taken before the point is appended, so it is the index the new element will
    // get. An ordinal already present means its lines resumed after another point's.
    auto [it, fresh] = log_.by_ordinal.try_emplace(ordinal, log_.points.size());
    if (fresh) {
      log_.points.emplace_back();
      log_.points.back().ordinal = ordinal;
    } else {
      log_.points[it->second].split = true;
    }
    current_ = it->second;
    return log_.points[*current_];
  }

  // Reduces the gaps of the point whose lines just ended: exact p50 and p99
  // by selection (no sort of every gap), and the plotted distribution from
  // an even sample of at most kCdfSample gaps.
  void close() {
    if (!current_) return;
    LogPoint& p = log_.points[*current_];
    if (p.split) {
      p.itl_p50_ms.reset();
      p.itl_p99_ms.reset();
      p.itl_p99_low_ms.reset();
      p.itl_p99_high_ms.reset();
      p.itl_cdf.clear();
    } else if (!gaps_.empty()) {
      const size_t stride = (gaps_.size() + kCdfSample - 1) / kCdfSample;
      std::vector<double> sample;
      for (size_t i = 0; i < gaps_.size(); i += stride) sample.push_back(gaps_[i]);
      std::sort(sample.begin(), sample.end());
      p.itl_cdf.resize(kCdfSteps + 1);
      for (int i = 0; i <= kCdfSteps; ++i) p.itl_cdf[i] = quantile(sample, 100.0 * i / kCdfSteps);
      // Before the selections below reorder the gaps.
      const Estimate e = gap_p99_interval();
      p.itl_p50_ms = selected_percentile(gaps_, 50);
      p.itl_p99_ms = selected_percentile(gaps_, 99);
      p.itl_p99_low_ms = std::min(e.low, *p.itl_p99_ms);
      p.itl_p99_high_ms = std::max(e.high, *p.itl_p99_ms);
    }
    gaps_.clear();
    gap_request_.clear();
    gap_at_s_.clear();
    current_.reset();
  }

  // The gap p99's interval from the gaps' order statistics, its ranks
  // widened for gaps that move together: by request, and by stretch of the
  // point's time (kBatches of them); the wider of the two.
  Estimate gap_p99_interval() const {
    std::optional<Estimate> by_request = clustered_percentile_interval(gaps_, gap_request_, 99);
    const auto [first, last] = std::minmax_element(gap_at_s_.begin(), gap_at_s_.end());
    std::vector<uint32_t> stretch(gaps_.size(), 0);
    if (*last > *first) {
      const double width = (*last - *first) / static_cast<double>(kBatches);
      for (size_t i = 0; i < gaps_.size(); ++i)
        stretch[i] = static_cast<uint32_t>(std::min<double>(kBatches - 1, std::floor((gap_at_s_[i] - *first) / width)));
    }
    std::optional<Estimate> by_time = clustered_percentile_interval(gaps_, stretch, 99);
    return {by_request->value, std::min(by_request->low, by_time->low), std::max(by_request->high, by_time->high)};
  }

  RequestLog& log_;
  std::optional<size_t> current_;
  // Of the current point's completed requests: each gap, the request it
  // belongs to (its number among them) and when its piece came.
  std::vector<double> gaps_;
  std::vector<uint32_t> gap_request_;
  std::vector<double> gap_at_s_;
};

}  // namespace

Outcome<RequestLog> read_request_log(std::istream& in, const std::string& source) {
  RequestLog log;
  log.source = source;
  LineReader lines(in, source);
  Reader reader(log);
  dom::parser parser;
  for (;;) {
    Outcome<std::optional<Line>> next = lines.next();
    if (!next.ok()) return next.error();
    if (!next.value()) break;
    const Line& line = *next.value();
    log.lines = line.number;
    if (line.text.find_first_not_of(" \t") == std::string_view::npos) continue;
    dom::element root;
    dom::object object;
    // The reader leaves kLinePadding readable bytes after every line.
    auto error = parser.parse(line.text.data(), line.text.size(), false).get(root);
    if (!error && !root.get_object().get(object)) {
      reader.add(object);
      continue;
    }
    // An unterminated line that fails to parse is taken as a write cut short, and the lines before
    // it are kept. An unterminated line that parses has already been added above.
    if (!line.terminated) {
      log.last_line_cut = true;
      break;
    }
    return ReportError::input(source + ":" + std::to_string(line.number) + ": not a request line (" +
                              (error ? std::string(simdjson::error_message(error)) : "not a JSON object") +
                              "): " + excerpt(line.text));
  }
  reader.finish();
  return log;
}

// Copies the text into a stream, so padding, cut-off and error rules are those of
// read_request_log.
Outcome<RequestLog> parse_request_log(std::string_view text, const std::string& source) {
  std::istringstream in{std::string(text)};
  return read_request_log(in, source);
}

}  // namespace corvel::report
