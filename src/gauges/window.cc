#include "gauges/window.h"

#include <algorithm>
#include <array>
#include <set>

namespace corvel::gauges {
namespace {

constexpr size_t kNone = kFamilies.size();

size_t family_index(const Family* f) { return static_cast<size_t>(f - kFamilies.data()); }

// An interval's sum over the series of one counter family.
struct CounterDelta {
  double sum = 0;
  bool known = false;      // some series was read at both ends of the interval
  bool backwards = false;  // some series went down: the interval tells nothing
  std::optional<double> value() const {
    if (!known || backwards) return std::nullopt;
    return sum;
  }
};

void keep_max(std::optional<double>& m, double v) { m = m ? std::max(*m, v) : v; }

}  // namespace

Derived Window::add(const Page& page) {
  // Per meaning, the first family in table order that the page publishes.
  std::array<size_t, kMeanings> chosen;
  chosen.fill(kNone);
  for (const Sample& s : page.samples) {
    size_t& c = chosen[static_cast<size_t>(s.family->meaning)];
    c = std::min(c, family_index(s.family));
  }

  std::array<double, kMeanings> sum{};
  std::array<uint32_t, kMeanings> n{};
  std::array<CounterDelta, kMeanings> delta;
  std::set<std::string_view> replicas;
  std::unordered_map<std::string, double> now;
  for (const Sample& s : page.samples) {
    const auto m = static_cast<size_t>(s.family->meaning);
    if (chosen[m] != family_index(s.family)) continue;
    if (!s.replica.empty()) replicas.insert(s.replica);
    if (s.family->kind == Kind::gauge) {
      sum[m] += s.value;
      ++n[m];
      continue;
    }
    now.emplace(s.series, s.value);
    auto before = last_.find(s.series);
    if (before == last_.end()) continue;  // a series new in this window: its first value is its baseline
    if (s.value < before->second) {
      delta[m].backwards = true;
    } else {
      delta[m].sum += s.value - before->second;
      delta[m].known = true;
    }
  }
  // Series gone from the page are forgotten: one that comes back starts over.
  last_ = std::move(now);

  Derived d;
  auto gauge = [&](Meaning m) -> std::optional<double> {
    const auto i = static_cast<size_t>(m);
    if (n[i] == 0) return std::nullopt;
    return is_share(m) ? sum[i] / n[i] : sum[i];
  };
  d.running = gauge(Meaning::running);
  d.waiting = gauge(Meaning::waiting);
  d.kv_usage = gauge(Meaning::kv_usage);
  d.replicas = std::max<uint32_t>(1, static_cast<uint32_t>(replicas.size()));
  for (const CounterDelta& c : delta) d.restarted = d.restarted || c.backwards;

  d.preemptions = delta[static_cast<size_t>(Meaning::preemptions)].value();
  const std::optional<double> queries = delta[static_cast<size_t>(Meaning::prefix_queries)].value();
  const std::optional<double> hits = delta[static_cast<size_t>(Meaning::prefix_hits)].value();
  // More hits than lookups is no rate at all: the two counters disagree.
  if (queries && hits && *hits <= *queries) {
    d.prefix_queries = queries;
    d.prefix_hits = hits;
    if (*queries > 0) d.prefix_hit_rate = *hits / *queries;
  } else if (chosen[static_cast<size_t>(Meaning::prefix_queries)] == kNone) {
    d.prefix_hit_rate = gauge(Meaning::prefix_hit_rate);
  }
  return d;
}

void FigureSum::add(const Derived& d) {
  ++scrapes_;
  if (d.running) {
    ++running_n_;
    running_sum_ += *d.running;
    keep_max(max_running_, *d.running);
  }
  if (d.waiting) {
    ++waiting_n_;
    if (*d.waiting > 0) ++waiting_busy_;
    keep_max(max_waiting_, *d.waiting);
  }
  if (d.kv_usage) keep_max(max_kv_, *d.kv_usage);
  if (d.prefix_queries && d.prefix_hits) {
    counted_ = true;
    queries_ += *d.prefix_queries;
    hits_ += *d.prefix_hits;
  } else if (d.prefix_hit_rate) {
    ++rate_n_;
    rate_sum_ += *d.prefix_hit_rate;
  }
  if (d.preemptions) preemptions_ = preemptions_.value_or(0) + *d.preemptions;
  replicas_ = std::max(replicas_, d.replicas);
}

rules::EngineFigures FigureSum::figures() const {
  rules::EngineFigures f;
  f.scrapes = scrapes_;
  f.max_waiting = max_waiting_;
  f.max_running = max_running_;
  if (running_n_) f.mean_running = running_sum_ / running_n_;
  f.max_kv_usage = max_kv_;
  if (counted_) {
    if (queries_ > 0) f.prefix_hit_rate = hits_ / queries_;
  } else if (rate_n_) {
    f.prefix_hit_rate = rate_sum_ / rate_n_;
  }
  f.preemptions = preemptions_;
  if (waiting_n_) f.waiting_share = static_cast<double>(waiting_busy_) / waiting_n_;
  f.replicas = replicas_;
  return f;
}

}  // namespace corvel::gauges
