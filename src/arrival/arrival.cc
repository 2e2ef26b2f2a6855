/*
 * Turns the arrival member of a job into a checked ArrivalSpec in two steps. read_raw_arrival only
 * parses and records which members were given; validate_arrival then applies the ranges and the
 * rules between members, returning the first problem as a job error. A spec holds either a trace
 * or a list of ascending rates. For rates, requests_at later gives the size of each rate point,
 * from a fixed request count or from the sending time.
 */
#include "arrival/arrival.h"

#include <cmath>

#include "jsonval/reader.h"

namespace corvel {
namespace {

// The longest allowed window as text, built once for the error messages below.
const std::string kWindowText = arrival_window_text();

}  // namespace

// A fixed request count wins at every rate; otherwise the count is rate times seconds, rounded up,
// so 2.5 requests/s for 3 s gives 8. The result stays between 1 and kMaxArrivalRequests.
uint32_t ArrivalSpec::requests_at(double rate) const {
  if (requests) return *requests;
  double n = std::ceil(rate * seconds);
  // Written as a negation so that NaN also yields 1.
  if (!(n >= 1)) return 1;
  // Checked before the cast, because converting a double beyond the range of uint32_t is
  // undefined.
  if (n > static_cast<double>(kMaxArrivalRequests)) return static_cast<uint32_t>(kMaxArrivalRequests);
  return static_cast<uint32_t>(n);
}

bool read_raw_arrival(JsonReader& r, RawArrival& out) {
  // The arrival member is this harness's own: a key it does not know is a
  // typo that would otherwise change the run unseen.
  static constexpr std::string_view kKeys[] = {"rates",   "distribution",   "burstiness", "requests",
                                               "seconds", "maxConcurrency", "search",     "trace"};
  if (!read_closed_object(r, "struct RawArrival", kKeys, UnlistedKey::at_value, [&](const std::string& key) {
        if (key == "rates") {
          // Records that the member was present, so an empty list is reported by validate_arrival
          // as empty and not here as missing.
          out.has_rates = true;
          return read_f64_list(r, out.rates);
        }
        // The optional members stay unset when absent, which lets validation tell a given value
        // from a default and refuse members that do not belong together.
        if (key == "distribution") return r.read_string(out.distribution.emplace());
        if (key == "burstiness") return r.read_f64(out.burstiness.emplace());
        if (key == "requests") return r.read_u32(out.requests.emplace());
        if (key == "seconds") return r.read_f64(out.seconds.emplace());
        if (key == "maxConcurrency")
          return read_nullable(r, out.max_concurrency, [&](uint32_t& v) { return r.read_u32(v); });
        if (key == "search") return read_bool(r, out.search.emplace());
        // `trace` is the one listed key left, so it has no test of its own. A key added to kKeys
        // needs a branch above this line, or its value would be read as a trace.
        return read_nullable(r, out.trace, [&](RawTrace& t) { return read_raw_trace(r, t); });
      }))
    return false;
  // Only the lack of both is caught here; giving both is refused in validate_arrival.
  if (!out.has_rates && !out.trace) return r.fail("missing field `rates`");
  return true;
}

// Takes the raw value by copy or move so its rates and trace can be moved into the spec. The order
// of checks matters: the rates are proven positive and ascending before the window and count
// limits use the first and last of them.
Result<ArrivalSpec> validate_arrival(RawArrival raw) {
  ArrivalSpec spec;
  if (raw.trace) {
    // A trace brings its own instants and sizes: nothing that shapes a
    // schedule of rates applies beside it.
    const std::pair<const char*, bool> others[] = {
        {"rates", raw.has_rates},          {"distribution", raw.distribution.has_value()},
        {"burstiness", raw.burstiness.has_value()}, {"requests", raw.requests.has_value()},
        {"seconds", raw.seconds.has_value()},   {"search", raw.search.has_value()}};
    // Reports the first offending member in table order. maxConcurrency is not in the table
    // because it also applies to a trace.
    for (const auto& [name, given] : others) {
      if (given)
        return BenchError::job_invalid(std::string("arrival takes rates or trace, not both: arrival.") + name +
                                       " does not apply to a trace");
    }
    Result<TraceSpec> trace = validate_trace(std::move(*raw.trace));
    if (!trace.ok()) return std::move(trace).error();
    spec.trace = std::move(trace).value();
    if (raw.max_concurrency) {
      if (*raw.max_concurrency < 1) return BenchError::job_invalid("arrival.maxConcurrency must be at least 1");
      spec.max_concurrency = raw.max_concurrency;
    }
    return spec;
  }
  if (raw.rates.empty()) return BenchError::job_invalid("arrival.rates is empty");
  if (raw.rates.size() > kMaxArrivalRates) {
    return BenchError::job_invalid("arrival.rates has " + std::to_string(raw.rates.size()) + " rates; at most " +
                                   std::to_string(kMaxArrivalRates) + " are allowed");
  }
  for (size_t i = 0; i < raw.rates.size(); ++i) {
    double rate = raw.rates[i];
    // The negated comparison refuses NaN along with zero and negative rates.
    if (!(rate > 0)) return BenchError::job_invalid("arrival.rates must be above 0, not " + number_text(rate));
    // Equal neighbours fail too: 2, 2 is refused. From here on front() is the lowest rate and
    // back() the highest.
    if (i > 0 && !(rate > raw.rates[i - 1])) {
      return BenchError::job_invalid("arrival.rates must be strictly ascending: " + number_text(rate) + " follows " +
                                     number_text(raw.rates[i - 1]));
    }
  }
  spec.rates = std::move(raw.rates);

  if (raw.distribution) {
    const std::string& d = *raw.distribution;
    if (d == "poisson") spec.distribution = ArrivalDistribution::poisson;
    else if (d == "constant") spec.distribution = ArrivalDistribution::constant;
    else if (d == "gamma") spec.distribution = ArrivalDistribution::gamma;
    else return BenchError::job_invalid("unknown arrival distribution '" + d + "'");
  }
  if (raw.burstiness) {
    // Tests the spec and not the raw text, so a job that gives burstiness without a distribution
    // is judged by the spec's default.
    if (spec.distribution != ArrivalDistribution::gamma) {
      return BenchError::job_invalid("arrival.burstiness applies only to the gamma distribution, not " +
                                     std::string(distribution_name(spec.distribution)));
    }
    // Kept apart from the minimum below so that zero, negative values and NaN get the plainer
    // message.
    if (!(*raw.burstiness > 0)) {
      return BenchError::job_invalid("arrival.burstiness must be above 0, not " + number_text(*raw.burstiness));
    }
    if (*raw.burstiness < kMinBurstiness) {
      return BenchError::job_invalid("arrival.burstiness must be at least " + number_text(kMinBurstiness) +
                                     ", not " + number_text(*raw.burstiness) +
                                     ": below it most gaps vanish and the requests go out in a few bursts");
    }
    spec.burstiness = *raw.burstiness;
  }
  if (raw.requests && raw.seconds) return BenchError::job_invalid("arrival takes requests or seconds, not both");
  if (raw.requests) {
    // Also keeps the unsigned `requests - 1` below from wrapping.
    if (*raw.requests < 1) return BenchError::job_invalid("arrival.requests must be at least 1");
    if (*raw.requests > kMaxArrivalRequests) {
      return BenchError::job_invalid("arrival.requests must be at most " + std::to_string(kMaxArrivalRequests));
    }
    spec.requests = raw.requests;
  }
  if (raw.seconds) {
    if (!(*raw.seconds > 0)) {
      return BenchError::job_invalid("arrival.seconds must be above 0, not " + number_text(*raw.seconds));
    }
    if (*raw.seconds > kMaxArrivalWindowSeconds) {
      return BenchError::job_invalid("arrival.seconds must be at most " + kWindowText + ", not " +
                                     number_text(*raw.seconds));
    }
    spec.seconds = *raw.seconds;
  }
  if (spec.requests) {
    // A schedule of n requests spans (n - 1) / rate; the lowest rate spans longest.
    const double window = static_cast<double>(*spec.requests - 1) / spec.rates.front();
    if (!(window <= kMaxArrivalWindowSeconds)) {
      return BenchError::job_invalid("arrival: " + std::to_string(*spec.requests) + " requests at " +
                                     number_text(spec.rates.front()) + " requests/s would take " +
                                     number_text(window) + " s to send; a rate point sends for at most " +
                                     kWindowText);
    }
  } else {
    // Ascending rates: the last one needs the most requests.
    double most = std::ceil(spec.rates.back() * spec.seconds);
    // A product that overflows to infinity fails this comparison and is refused.
    if (!(most <= static_cast<double>(kMaxArrivalRequests))) {
      return BenchError::job_invalid("arrival: " + number_text(spec.rates.back()) + " requests/s for " +
                                     number_text(spec.seconds) + " s would send more than " +
                                     std::to_string(kMaxArrivalRequests) + " requests in one rate point");
    }
  }
  if (raw.max_concurrency) {
    if (*raw.max_concurrency < 1) return BenchError::job_invalid("arrival.maxConcurrency must be at least 1");
    spec.max_concurrency = raw.max_concurrency;
  }
  // An absent search member means no search.
  spec.search = raw.search.value_or(false);
  return spec;
}

}  // namespace corvel
