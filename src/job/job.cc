#include <set>

#include "job/job.h"
#include "job/json_reader.h"
#include "suite/v2.h"

namespace corvel {
namespace {

// Reads an optional member: null counts as absent.
template <typename T, typename ReadFn>
bool read_nullable(JsonReader& r, std::optional<T>& out, ReadFn read) {
  if (r.read_null()) {
    out.reset();
    return true;
  }
  T v{};
  if (!read(v)) return false;
  out = std::move(v);
  return true;
}

bool read_u32_list(JsonReader& r, std::vector<uint32_t>& out) {
  if (!r.begin_array("a sequence")) return false;
  bool first = true, done = false;
  while (true) {
    if (!r.next_element(done, first)) return false;
    if (done) return true;
    uint32_t v;
    if (!r.read_u32(v)) return false;
    out.push_back(v);
  }
}

// A map from string to T; a repeated key keeps its last value.
template <typename T, typename ReadFn>
bool read_map(JsonReader& r, std::map<std::string, T>& out, ReadFn read) {
  if (!r.begin_object("a map")) return false;
  bool first = true, done = false;
  std::string key;
  while (true) {
    if (!r.next_key(key, done, first)) return false;
    if (done) return true;
    if (!r.expect(':', "`:`")) return false;
    T v{};
    if (!read(v)) return false;
    out[key] = v;
  }
}

bool read_pruning(JsonReader& r, RawPruning& out) {
  if (!r.begin_object("struct RawPruning")) return false;
  bool first = true, done = false;
  bool have_margin = false;
  std::set<std::string> seen;
  std::string key;
  auto f64 = [&](double& v) { return r.read_f64(v); };
  auto i64 = [&](int64_t& v) { return r.read_i64(v); };
  while (true) {
    if (!r.next_key(key, done, first)) return false;
    if (done) break;
    bool listed = key == "margin" || key == "bars" || key == "incumbents";
    if (listed && !seen.insert(key).second) return r.fail("duplicate field `" + key + "`");
    if (!r.expect(':', "`:`")) return false;
    if (key == "margin") {
      if (!r.read_f64(out.margin)) return false;
      have_margin = true;
    } else if (key == "bars") {
      if (!read_map(r, out.bars, f64)) return false;
    } else if (key == "incumbents") {
      if (!read_map(r, out.incumbents, i64)) return false;
    } else if (!r.skip_value(1)) {
      return false;
    }
  }
  if (!have_margin) return r.fail("missing field `margin`");
  return true;
}

}  // namespace

Result<RawJob> read_raw_job(std::string_view text) {
  JsonReader r(text);
  RawJob job;
  if (!r.begin_object("struct RawJob")) return BenchError::job_json(r.error());
  std::set<std::string> seen;
  std::string key;
  bool first = true, done = false;
  std::optional<std::string> base_url, model, profile;
  auto str = [&](std::string& v) { return r.read_string(v); };
  auto u32 = [&](uint32_t& v) { return r.read_u32(v); };
  auto f64 = [&](double& v) { return r.read_f64(v); };
  static const std::set<std::string> kListed = {
      "baseUrl", "model", "profile", "objective", "pruning", "maxParallel", "gpuIds", "suite", "corpusDir",
      "lockedClockMhz", "cpuPhysicalCores", "pcieNewErrors", "pcieMinGen", "pcieMinWidth", "pcieBandwidthGbps", "arrival"};
  while (true) {
    if (!r.next_key(key, done, first)) return BenchError::job_json(r.error());
    if (done) break;
    if (kListed.count(key) && !seen.insert(key).second) {
      r.fail("duplicate field `" + key + "`");
      return BenchError::job_json(r.error());
    }
    if (!r.expect(':', "`:`")) return BenchError::job_json(r.error());
    bool ok = true;
    if (key == "baseUrl") {
      std::string v;
      ok = r.read_string(v);
      base_url = std::move(v);
    } else if (key == "model") {
      std::string v;
      ok = r.read_string(v);
      model = std::move(v);
    } else if (key == "profile") {
      std::string v;
      ok = r.read_string(v);
      profile = std::move(v);
    } else if (key == "objective") {
      ok = read_nullable(r, job.objective, str);
    } else if (key == "pruning") {
      ok = read_nullable(r, job.pruning, [&](RawPruning& p) { return read_pruning(r, p); });
    } else if (key == "maxParallel") {
      uint32_t v;
      ok = r.read_u32(v);
      job.max_parallel = v;
    } else if (key == "gpuIds") {
      ok = read_u32_list(r, job.gpu_ids);
    } else if (key == "suite") {
      ok = read_nullable(r, job.suite, str);
    } else if (key == "corpusDir") {
      ok = read_nullable(r, job.corpus_dir, str);
    } else if (key == "lockedClockMhz") {
      ok = read_nullable(r, job.locked_clock_mhz, f64);
    } else if (key == "cpuPhysicalCores") {
      ok = read_nullable(r, job.cpu_physical_cores, u32);
    } else if (key == "pcieNewErrors") {
      ok = read_nullable(r, job.pcie_new_errors, u32);
    } else if (key == "pcieMinGen") {
      ok = read_nullable(r, job.pcie_min_gen, u32);
    } else if (key == "pcieMinWidth") {
      ok = read_nullable(r, job.pcie_min_width, u32);
    } else if (key == "pcieBandwidthGbps") {
      ok = read_nullable(r, job.pcie_bandwidth_gbps, f64);
    } else if (key == "arrival") {
      ok = read_nullable(r, job.arrival, [&](RawArrival& a) { return read_raw_arrival(r, a); });
    } else {
      ok = r.skip_value(1);
    }
    if (!ok) return BenchError::job_json(r.error());
  }
  for (auto [name, value] : {std::pair{"baseUrl", &base_url}, {"model", &model}, {"profile", &profile}}) {
    if (!*value) {
      r.fail(std::string("missing field `") + name + "`");
      return BenchError::job_json(r.error());
    }
  }
  r.skip_ws();
  if (!r.at_end()) {
    r.fail("trailing characters");
    return BenchError::job_json(r.error());
  }
  job.base_url = std::move(*base_url);
  job.model = std::move(*model);
  job.profile = std::move(*profile);
  return job;
}

Result<Job> Job::parse_json(std::string_view text) {
  Result<RawJob> raw = read_raw_job(text);
  if (!raw.ok()) return std::move(raw).error();
  return from_raw(std::move(raw).value());
}

Result<Job> Job::from_raw(RawJob raw) {
  if (raw.suite) {
    const std::string& s = *raw.suite;
    std::string_view suite = suite::v2::kSuite;
    bool accepted = s == suite || (s.size() > suite.size() && s.compare(0, suite.size(), suite) == 0 &&
                                   s[suite.size()] == ':');
    if (!accepted) return BenchError::suite_unsupported(s);
  }
  std::optional<LoadProfile> profile = profile_from_name(raw.profile);
  if (!profile) return BenchError::job_invalid("unknown profile '" + raw.profile + "'");
  std::optional<Objective> objective;
  if (raw.objective && !raw.objective->empty() && *raw.objective != "null") {
    objective = objective_from_name(*raw.objective);
    if (!objective) return BenchError::job_invalid("unknown objective '" + *raw.objective + "'");
  }
  if (raw.base_url.empty()) return BenchError::job_invalid("baseUrl is empty");
  while (!raw.base_url.empty() && raw.base_url.back() == '/') raw.base_url.pop_back();

  Job job;
  job.base_url = std::move(raw.base_url);
  job.model = std::move(raw.model);
  job.profile = *profile;
  job.objective = objective;
  job.pruning = std::move(raw.pruning);
  job.max_parallel = raw.max_parallel.value_or(4);
  if (job.max_parallel < 1) job.max_parallel = 1;
  job.gpu_ids = std::move(raw.gpu_ids);
  job.corpus_dir = std::move(raw.corpus_dir);
  job.locked_clock_mhz = raw.locked_clock_mhz;
  job.cpu_physical_cores = raw.cpu_physical_cores;
  job.pcie_new_errors = raw.pcie_new_errors;
  job.pcie_min_gen = raw.pcie_min_gen;
  job.pcie_min_width = raw.pcie_min_width;
  job.pcie_bandwidth_gbps = raw.pcie_bandwidth_gbps;
  if (raw.arrival) {
    Result<ArrivalSpec> arrival = validate_arrival(std::move(*raw.arrival));
    if (!arrival.ok()) return std::move(arrival).error();
    job.arrival = std::move(arrival).value();
  }
  return job;
}

std::optional<ImageSpec> image_spec(LoadProfile p) {
  if (p == LoadProfile::vision) return ImageSpec{1, 336, 336};
  return std::nullopt;
}

std::string image_spec_text(const std::optional<ImageSpec>& spec) {
  if (!spec) return "no image (ImageSpec: none)";
  return "ImageSpec { count: " + std::to_string(spec->count) + ", width: " + std::to_string(spec->width) +
         ", height: " + std::to_string(spec->height) + " }";
}

}  // namespace corvel
