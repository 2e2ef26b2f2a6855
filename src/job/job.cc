/*
 * Turns the text of a job file into a Job in two stages: the first reads the JSON into a RawJob,
 * driven by a table that pairs each known key with a function for its value, and the second checks
 * the values together and fills the defaults. The table also serves the hints for unknown keys:
 * these are collected while reading, carried through both structures and later turned into one
 * note each, with the closest known key. Within the second stage the profile and the arrival must
 * be settled before the workload, which is checked against both.
 */
#include <algorithm>
#include <cstdint>
#include <set>

#include "job/job.h"
#include "jsonval/reader.h"
#include "jsonval/write.h"
#include "suite/v2.h"

namespace corvel {
namespace {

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
    // Repeats are refused only for the three known keys. An unknown key may repeat, and its value
    // is still walked over so that the cursor lands on the next key.
    bool listed = key == "margin" || key == "bars" || key == "incumbents";
    if (listed && !seen.insert(key).second) return r.fail("duplicate field `" + key + "`");
    if (!r.expect(':', "`:`")) return false;
    if (key == "margin") {
      if (!r.read_f64(out.margin)) return false;
      // The margin is a plain number with no unset state, so a flag records that it was given;
      // bars and incumbents may be left out.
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

// A job while it is read: the three required members stay unset until seen.
struct JobDraft {
  RawJob job;
  std::optional<std::string> base_url, model, profile;
};

// Reads into a local first, so out stays unset when the read fails. Unlike the read_optional
// overloads, it has no null branch.
bool read_present(JsonReader& r, std::optional<std::string>& out) {
  std::string v;
  if (!r.read_string(v)) return false;
  out = std::move(v);
  return true;
}
bool read_optional(JsonReader& r, std::optional<std::string>& out) {
  return read_nullable(r, out, [&](std::string& v) { return r.read_string(v); });
}
bool read_optional(JsonReader& r, std::optional<uint32_t>& out) {
  return read_nullable(r, out, [&](uint32_t& v) { return r.read_u32(v); });
}
bool read_optional(JsonReader& r, std::optional<double>& out) {
  return read_nullable(r, out, [&](double& v) { return r.read_f64(v); });
}

// The members a job file may hold, each with the reader of its value. A listed
// member may appear once; any other member is skipped.
struct JobMember {
  std::string_view key;
  // A plain function pointer is enough because the table's lambdas capture nothing; what they need
  // arrives through the two parameters.
  bool (*read)(JsonReader&, JobDraft&);
};
constexpr JobMember kJobMembers[] = {
    {"baseUrl", [](JsonReader& r, JobDraft& d) { return read_present(r, d.base_url); }},
    {"model", [](JsonReader& r, JobDraft& d) { return read_present(r, d.model); }},
    {"profile", [](JsonReader& r, JobDraft& d) { return read_present(r, d.profile); }},
    {"objective", [](JsonReader& r, JobDraft& d) { return read_optional(r, d.job.objective); }},
    {"pruning",
     [](JsonReader& r, JobDraft& d) {
       return read_nullable(r, d.job.pruning, [&](RawPruning& p) { return read_pruning(r, p); });
     }},
    {"maxParallel",
     [](JsonReader& r, JobDraft& d) {
       uint32_t v;
       if (!r.read_u32(v)) return false;
       d.job.max_parallel = v;
       return true;
     }},
    {"gpuIds", [](JsonReader& r, JobDraft& d) { return read_u32_list(r, d.job.gpu_ids); }},
    {"suite", [](JsonReader& r, JobDraft& d) { return read_optional(r, d.job.suite); }},
    {"corpusDir", [](JsonReader& r, JobDraft& d) { return read_optional(r, d.job.corpus_dir); }},
    {"lockedClockMhz", [](JsonReader& r, JobDraft& d) { return read_optional(r, d.job.locked_clock_mhz); }},
    {"cpuPhysicalCores", [](JsonReader& r, JobDraft& d) { return read_optional(r, d.job.cpu_physical_cores); }},
    {"pcieNewErrors", [](JsonReader& r, JobDraft& d) { return read_optional(r, d.job.pcie_new_errors); }},
    {"pcieMinGen", [](JsonReader& r, JobDraft& d) { return read_optional(r, d.job.pcie_min_gen); }},
    {"pcieMinWidth", [](JsonReader& r, JobDraft& d) { return read_optional(r, d.job.pcie_min_width); }},
    {"pcieBandwidthGbps", [](JsonReader& r, JobDraft& d) { return read_optional(r, d.job.pcie_bandwidth_gbps); }},
    {"arrival",
     [](JsonReader& r, JobDraft& d) {
       return read_nullable(r, d.job.arrival, [&](RawArrival& a) { return read_raw_arrival(r, a); });
     }},
    {"workload",
     [](JsonReader& r, JobDraft& d) {
       return read_nullable(r, d.job.workload, [&](RawWorkload& w) { return read_raw_workload(r, w); });
     }},
};

// Enough to show every typo of a hand-written job; a generated file with
// thousands of extra members does not flood the terminal.
constexpr size_t kMaxUnknownKeysKept = 32;

// Levenshtein distance, case-insensitive: "maxparallel" is a typo too.
size_t edit_distance(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // One row is reused for the whole table: row[j] holds the distance between the part of a taken
  // so far and the first j bytes of b. diagonal saves the previous row's value one column to the
  // left, which has been overwritten by the time it is needed. For "modle" and "model" the result
  // is 2, since swapping two letters costs two edits.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

const JobMember* find_member(std::string_view key) {
  for (const JobMember& m : kJobMembers)
    if (m.key == key) return &m;
  return nullptr;
}

}  // namespace

// Some member is returned however far off it is, because the first row beats the starting
// distance. Ties keep the earlier row: an empty key is 5 edits from both "model" and "suite" and
// gives "model". The view points at a literal in the table, so it outlives the key.
std::string_view nearest_job_member(std::string_view key) {
  // A key of 1 MB is not compared in full: its first bytes tell as much.
  key = key.substr(0, 64);
  std::string_view best;
  size_t best_distance = SIZE_MAX;
  for (const JobMember& m : kJobMembers) {
    const size_t d = edit_distance(key, m.key);
    if (d < best_distance) best_distance = d, best = m.key;
  }
  return best;
}

std::vector<std::string> unknown_key_notes(const Job& job) {
  std::vector<std::string> lines;
  for (const std::string& key : job.unknown_keys) {
    std::string shown;
    if (key.size() <= 64) {
      append_string_contents(shown, key);
    } else {
      // Byte 64 exists because the key is longer than that. With a three-byte character at bytes
      // 63 to 65, byte 64 is a continuation byte, so the cut moves back to 63 and the whole
      // character is left out.
      size_t cut = 64;  // on a character's first byte, so the terminal gets whole UTF-8
      while (cut > 0 && (static_cast<unsigned char>(key[cut]) & 0xC0) == 0x80) --cut;
      append_string_contents(shown, std::string_view(key).substr(0, cut));
      shown += "...";
    }
    lines.push_back("[bench] the job's member \"" + shown + "\" is not one this harness reads and is ignored; " +
                    "the nearest known member is \"" + std::string(nearest_job_member(key)) + "\"");
  }
  return lines;
}

Result<RawJob> read_raw_job(std::string_view text) {
  JsonReader r(text);
  JobDraft draft;
  if (!r.begin_object("struct RawJob")) return BenchError::job_json(r.error());
  // Holds views of the table's keys, not of key, whose text changes from round to round.
  std::set<std::string_view> seen;
  std::string key;
  bool first = true, done = false;
  while (true) {
    if (!r.next_key(key, done, first)) return BenchError::job_json(r.error());
    if (done) break;
    const JobMember* member = find_member(key);
    // Only known members are tracked, so a repeated unknown key is no error and can be noted more
    // than once. The result of fail is dropped because this function returns the error it leaves
    // in the reader.
    if (member && !seen.insert(member->key).second) {
      r.fail("duplicate field `" + key + "`");
      return BenchError::job_json(r.error());
    }
    if (!r.expect(':', "`:`")) return BenchError::job_json(r.error());
    // Once 32 unknown keys are held, further ones are still skipped over but no longer remembered,
    // so they get no note.
    if (!member && draft.job.unknown_keys.size() < kMaxUnknownKeysKept) draft.job.unknown_keys.push_back(key);
    if (!(member ? member->read(r, draft) : r.skip_value(1))) return BenchError::job_json(r.error());
  }
  // Checked in this order, and only the first gap is reported: an empty object gets the error
  // about baseUrl.
  for (auto [name, value] :
       {std::pair{"baseUrl", &draft.base_url}, {"model", &draft.model}, {"profile", &draft.profile}}) {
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
  RawJob& job = draft.job;
  job.base_url = std::move(*draft.base_url);
  job.model = std::move(*draft.model);
  job.profile = std::move(*draft.profile);
  // job is a reference into draft, so without the move the whole structure would be copied into
  // the result.
  return std::move(job);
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
    // The longer form needs a colon right after the suite name: the name followed by ":x" passes,
    // the name followed by "x" does not. The size test comes first so that the byte looked at lies
    // within the text.
    bool accepted = s == suite || (s.size() > suite.size() && s.compare(0, suite.size(), suite) == 0 &&
                                   s[suite.size()] == ':');
    if (!accepted) return BenchError::suite_unsupported(s);
  }
  std::optional<LoadProfile> profile = profile_from_name(raw.profile);
  if (!profile) return BenchError::job_invalid("unknown profile '" + raw.profile + "'");
  std::optional<Objective> objective;
  // An absent objective, an empty string and the quoted word null all mean no objective; any other
  // text must be a known name.
  if (raw.objective && !raw.objective->empty() && *raw.objective != "null") {
    objective = objective_from_name(*raw.objective);
    if (!objective) return BenchError::job_invalid("unknown objective '" + *raw.objective + "'");
  }
  if (raw.base_url.empty()) return BenchError::job_invalid("baseUrl is empty");
  // The system would read the path only up to the NUL: another folder.
  if (raw.corpus_dir && raw.corpus_dir->find('\0') != std::string::npos)
    return BenchError::job_invalid("corpusDir contains a NUL character (\\u0000)");
  while (!raw.base_url.empty() && raw.base_url.back() == '/') raw.base_url.pop_back();

  Job job;
  job.base_url = std::move(raw.base_url);
  job.model = std::move(raw.model);
  job.profile = *profile;
  job.objective = objective;
  job.pruning = std::move(raw.pruning);
  // An absent value gives 4, while an explicit 0 is raised to 1 by the next line rather than
  // refused.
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
  job.unknown_keys = std::move(raw.unknown_keys);
  if (raw.arrival) {
    Result<ArrivalSpec> arrival = validate_arrival(std::move(*raw.arrival));
    if (!arrival.ok()) return std::move(arrival).error();
    job.arrival = std::move(arrival).value();
  }
  if (raw.workload) {
    Result<WorkloadSpec> workload = validate_workload(std::move(*raw.workload), job.profile);
    if (!workload.ok()) return std::move(workload).error();
    // A trace brings its own sizes and its own shared text: of a workload
    // only the API applies to it.
    if (job.arrival && job.arrival->trace && (workload->sessions || workload->shared_prefix))
      return BenchError::job_invalid("workload.sessions and workload.sharedPrefix do not apply to a trace; "
                                     "its hash_ids say which prompts share text");
    if (job.arrival && job.arrival->trace && workload->synthetic)
      return BenchError::job_invalid("workload.synthetic does not apply to a trace; its lines give every length");
    // Kept only when changes_traffic says so for this profile. Otherwise job.workload stays unset,
    // as if the member had not been given, though its values have been checked all the same.
    if (workload->changes_traffic(job.profile)) job.workload = std::move(workload).value();
  }
  return job;
}

}  // namespace corvel
