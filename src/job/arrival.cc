/*
 * Turns the job's arrival object into a checked schedule description in two passes. The first
 * walks the JSON through the reader's cursor and records what was given, stopping at the first
 * false so the reader's own error stands; the second judges the values and fills the defaults. Raw
 * optionals carry the difference between absent and given from one pass to the other, which the
 * second needs to reject members that exclude each other. A trace and a list of rates part ways at
 * the start of the second pass, and the trace branch returns before any rate check.
 */
#include "job/arrival.h"

#include <cmath>
#include <set>

#include "jsonval/reader.h"
#include "jsonval/write.h"

namespace corvel {
namespace {

// A number as the job file would show it (1.0 -> 1.0, 0.5 -> 0.5).
std::string number_text(double v) {
  std::string s;
  append_float(s, v);
  return s;
}

const std::string kWindowText =
    std::to_string(static_cast<long>(kMaxArrivalWindowSeconds)) + " s (" +
    std::to_string(static_cast<long>(kMaxArrivalWindowSeconds / 3600)) + " h)";

// Appends to out as it goes, so a failure midway leaves the numbers read so far behind. An empty
// array is accepted here and left for validate_arrival to refuse.
bool read_f64_list(JsonReader& r, std::vector<double>& out) {
  if (!r.begin_array("a sequence")) return false;
  bool first = true, done = false;
  while (true) {
    if (!r.next_element(done, first)) return false;
    if (done) return true;
    double v;
    if (!r.read_f64(v)) return false;
    out.push_back(v);
  }
}

// The reader has no boolean read of its own; the first byte tells which
// literal must follow, and skipping it checks that it does.
bool read_bool(JsonReader& r, bool& out) {
  char c = r.peek();
  if (c != 't' && c != 'f') return r.fail("invalid type: expected a boolean");
  // Set before the literal is checked, so out means something only when the skip below succeeds:
  // the word tru stores true and then fails.
  out = c == 't';
  return r.skip_value(1);
}

// Null empties the optional; anything else first creates a value and then reads into it in place.
// After a failed read the optional still holds that value, so has_value tells nothing until the
// read has returned true.
template <typename T, typename ReadFn>
bool read_nullable(JsonReader& r, std::optional<T>& out, ReadFn read) {
  if (r.read_null()) {
    out.reset();
    return true;
  }
  return read(out.emplace());
}

bool read_raw_trace(JsonReader& r, RawTrace& out) {
  if (!r.begin_object("struct RawTrace")) return false;
  std::set<std::string> seen;
  std::string key;
  bool first = true, done = false;
  auto f64 = [&](double& v) { return r.read_f64(v); };
  auto u32 = [&](uint32_t& v) { return r.read_u32(v); };
  while (true) {
    if (!r.next_key(key, done, first)) return false;
    if (done) break;
    if (!seen.insert(key).second) return r.fail("duplicate field `" + key + "`");
    if (!r.expect(':', "`:`")) return false;
    bool ok = true;
    // The first three hand the value straight to a typed read, while the last three go through
    // read_nullable, so a null startMs, endMs or limit ends up the same as one left out.
    if (key == "path") ok = r.read_string(out.path.emplace());
    else if (key == "speedup") ok = r.read_f64(out.speedup.emplace());
    else if (key == "blockTokens") ok = r.read_u32(out.block_tokens.emplace());
    else if (key == "startMs") ok = read_nullable(r, out.start_ms, f64);
    else if (key == "endMs") ok = read_nullable(r, out.end_ms, f64);
    else if (key == "limit") ok = read_nullable(r, out.limit, u32);
    else
      return r.fail("unknown field `" + key +
                    "`, expected one of `path`, `speedup`, `blockTokens`, `startMs`, `endMs`, `limit`");
    if (!ok) return false;
  }
  // The path is set as soon as its key is met, so this catches only an absent key; an empty string
  // passes here and is refused by validate_trace.
  if (!out.path) return r.fail("missing field `path`");
  return true;
}

Result<TraceSpec> validate_trace(RawTrace raw) {
  TraceSpec t;
  if (raw.path->empty()) return BenchError::job_invalid("arrival.trace.path is empty");
  // The system would read the path only up to the NUL: another file.
  if (raw.path->find('\0') != std::string::npos)
    return BenchError::job_invalid("arrival.trace.path contains a NUL character (\\u0000)");
  t.path = std::move(*raw.path);
  if (raw.speedup) {
    // The negated comparison also refuses a NaN, which compares false with every number, along
    // with zero and negative values.
    if (!(*raw.speedup > 0))
      return BenchError::job_invalid("arrival.trace.speedup must be above 0, not " + number_text(*raw.speedup));
    t.speedup = *raw.speedup;
  }
  if (raw.block_tokens) {
    if (*raw.block_tokens < 1) return BenchError::job_invalid("arrival.trace.blockTokens must be at least 1");
    if (*raw.block_tokens > kMaxTracePromptTokens)
      return BenchError::job_invalid("arrival.trace.blockTokens must be at most " +
                                     std::to_string(kMaxTracePromptTokens) + ", not " +
                                     std::to_string(*raw.block_tokens));
    t.block_tokens = *raw.block_tokens;
  }
  // With one bound alone there is nothing to compare. Equal bounds are refused too: startMs 1000
  // with endMs 1000 is an error, while endMs 1001 passes.
  if (raw.start_ms && raw.end_ms && !(*raw.end_ms > *raw.start_ms)) {
    return BenchError::job_invalid("arrival.trace.endMs must be above startMs: " + number_text(*raw.end_ms) +
                                   " is not above " + number_text(*raw.start_ms));
  }
  t.start_ms = raw.start_ms;
  t.end_ms = raw.end_ms;
  if (raw.limit) {
    if (*raw.limit < 1) return BenchError::job_invalid("arrival.trace.limit must be at least 1");
    t.limit = raw.limit;
  }
  return t;
}

}  // namespace

// An explicit count wins and ignores the rate. Otherwise 2.5 requests/s over the default 60 s
// gives 150, and 0.01 requests/s gives 0.6, which is rounded up to 1.
uint32_t ArrivalSpec::requests_at(double rate) const {
  if (requests) return *requests;
  double n = std::ceil(rate * seconds);
  // The range is settled while n is still a double, because converting a double that does not fit
  // into uint32_t is undefined. The negated test also turns a NaN into 1.
  if (!(n >= 1)) return 1;
  if (n > static_cast<double>(kMaxArrivalRequests)) return static_cast<uint32_t>(kMaxArrivalRequests);
  return static_cast<uint32_t>(n);
}

bool read_raw_arrival(JsonReader& r, RawArrival& out) {
  if (!r.begin_object("struct RawArrival")) return false;
  std::set<std::string> seen;
  std::string key;
  bool first = true, done = false;
  while (true) {
    if (!r.next_key(key, done, first)) return false;
    if (done) break;
    if (!seen.insert(key).second) return r.fail("duplicate field `" + key + "`");
    if (!r.expect(':', "`:`")) return false;
    bool ok = true;
    if (key == "rates") {
      ok = read_f64_list(r, out.rates);
      // Remembers that the key was there even when the list is empty. An empty list beside a trace
      // then still counts as a conflict, and without a trace it gets the error about an empty list
      // instead of a missing field.
      out.has_rates = true;
    } else if (key == "distribution") {
      ok = r.read_string(out.distribution.emplace());
    } else if (key == "burstiness") {
      ok = r.read_f64(out.burstiness.emplace());
    } else if (key == "requests") {
      ok = r.read_u32(out.requests.emplace());
    } else if (key == "seconds") {
      ok = r.read_f64(out.seconds.emplace());
    } else if (key == "maxConcurrency") {
      if (r.read_null()) out.max_concurrency.reset();
      else ok = r.read_u32(out.max_concurrency.emplace());
    } else if (key == "search") {
      ok = read_bool(r, out.search.emplace());
    } else if (key == "trace") {
      ok = read_nullable(r, out.trace, [&](RawTrace& t) { return read_raw_trace(r, t); });
    } else {
      // The arrival member is this harness's own: a key it does not know is a
      // typo that would otherwise change the run unseen.
      return r.fail("unknown field `" + key +
                    "`, expected one of `rates`, `distribution`, `burstiness`, `requests`, `seconds`, "
                    "`maxConcurrency`, `search`, `trace`");
    }
    if (!ok) return false;
  }
  if (!out.has_rates && !out.trace) return r.fail("missing field `rates`");
  return true;
}

Result<ArrivalSpec> validate_arrival(RawArrival raw) {
  ArrivalSpec spec;
  if (raw.trace) {
    // A trace brings its own instants and sizes: nothing that shapes a
    // schedule of rates applies beside it.
    const std::pair<const char*, bool> others[] = {
        {"rates", raw.has_rates},          {"distribution", raw.distribution.has_value()},
        {"burstiness", raw.burstiness.has_value()}, {"requests", raw.requests.has_value()},
        {"seconds", raw.seconds.has_value()},   {"search", raw.search.has_value()}};
    // The first given member in table order is the one named: with both seconds and search beside
    // a trace, the error speaks of seconds. maxConcurrency is not in the table because a trace may
    // have it too.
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
    if (!(rate > 0)) return BenchError::job_invalid("arrival.rates must be above 0, not " + number_text(rate));
    // Each rate is compared with the one before it, so 1, 2, 2 fails at the third. Strict order
    // makes front() the lowest and back() the highest rate, which the two limits near the end
    // depend on.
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
    // The distribution defaults to poisson, so burstiness given without a distribution is refused
    // as well.
    if (spec.distribution != ArrivalDistribution::gamma) {
      return BenchError::job_invalid("arrival.burstiness applies only to the gamma distribution, not " +
                                     std::string(distribution_name(spec.distribution)));
    }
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
  // A fixed count already bounds the size of a point, so what is left to bound is its time; a
  // fixed window bounds the time, so what is left is the count.
  if (spec.requests) {
    // A schedule of n requests spans (n - 1) / rate; the lowest rate spans longest.
    const double window = static_cast<double>(*spec.requests - 1) / spec.rates.front();
    // At 1 request/s, 86401 requests span exactly 86400 s and pass, while 86402 fail. A rate so
    // small that the division overflows gives infinity, which fails here too.
    if (!(window <= kMaxArrivalWindowSeconds)) {
      return BenchError::job_invalid("arrival: " + std::to_string(*spec.requests) + " requests at " +
                                     number_text(spec.rates.front()) + " requests/s would take " +
                                     number_text(window) + " s to send; a rate point sends for at most " +
                                     kWindowText);
    }
  } else {
    // Ascending rates: the last one needs the most requests.
    double most = std::ceil(spec.rates.back() * spec.seconds);
    // Uses the default window when seconds was left out: 2000 requests/s for 60 s makes 120000 and
    // is refused, while 1000 makes 60000 and passes.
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
  spec.search = raw.search.value_or(false);
  return spec;
}

}  // namespace corvel
