// The machine's warnings and the distorted points, explained at the end of a
// run: what happened, what it does to the figures, what to check.
#include "live/wording.h"

#include <algorithm>

#include "live/wording_text.h"
#include "suite/v2.h"
#include "rules/environment.h"

namespace corvel::live {
namespace {

using namespace text;
namespace v2 = suite::v2;

}  // namespace

std::vector<std::string> environment_lines(const Json& environment) {
  std::vector<std::string> out;
  // The end iterator only stands in for a value that is not an object. The next line tests
  // is_object first, so the iterator is compared and dereferenced only when it came from a real
  // lookup.
  auto it = environment.is_object() ? environment.find("warnings") : environment.end();
  if (!environment.is_object() || it == environment.end() || !it->is_array()) return out;
  for (const Json& w : *it) {
    // An entry that is not a string is skipped and the rest are still told. The name is escaped,
    // with 60 as the limit, for display only; the explanation is looked up by the raw name.
    if (!w.is_string()) continue;
    const std::string& name = w.get_ref<const std::string&>();
    out.push_back("[bench] warning: " + escaped(name, 60) + ": " + rules::explain_env_warning(name, environment));
  }
  return out;
}

// Gives no line when neither list has a point. A point in both lists counts once in the total but
// is named under both causes: bursty 4, 8 and busy 8, 16 make 3 distorted points.
std::optional<std::string> distortion_line(const DistortedPoints& d) {
  if (d.bursty.empty() && d.busy.empty()) return std::nullopt;
  std::vector<uint64_t> all = d.bursty;
  all.insert(all.end(), d.busy.begin(), d.busy.end());
  std::sort(all.begin(), all.end());
  // unique drops only neighbouring duplicates, so the sort has to come first.
  all.erase(std::unique(all.begin(), all.end()), all.end());
  const auto points = [](const std::vector<uint64_t>& v) { return (v.size() == 1 ? "point " : "points ") + and_list(v); };
  std::string line = "[bench] warning: figures distorted at " + count(all.size()) + " of " +
                     plural(d.measured, "point", "points") + " (";
  if (!d.bursty.empty()) line += "pieces in bursts at " + points(d.bursty);
  if (!d.busy.empty()) line += (d.bursty.empty() ? "" : "; ") + std::string("harness busy or delayed at ") + points(d.busy);
  line += "), as told after each: ";
  if (d.busy.empty()) return line + "their TTFT and ITL time a buffer between the engine and the harness, not the engine";
  if (d.bursty.empty()) return line + "their latencies include the harness's own queueing and overstate the engine's";
  return line + "their TTFT and ITL time a buffer or the harness's own queueing, not the engine alone";
}

}  // namespace corvel::live
