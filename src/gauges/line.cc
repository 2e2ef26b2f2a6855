/*
 * Writes one scrape as a JSON line and reads the derived figures back from its "derived" member.
 * The two functions share their key names, so a key changed in one must change in the other.
 * Figures left out on writing come back as absent or as the default of Derived.
 */
#include "gauges/line.h"

#include "jsonval/write.h"

namespace corvel::gauges {

void append_scrape_line(std::string& out, const ScrapePlace& place, double t_s, const Derived& d, const Page& page) {
  Json derived = Json::object();
  // An absent figure gets no key at all, which keeps it distinct from a measured 0.
  auto put = [&derived](const char* key, const std::optional<double>& v) {
    if (v) derived[key] = float_or_null(*v);
  };
  put("kv_usage", d.kv_usage);
  put("preemptions", d.preemptions);
  put("prefix_hit_rate", d.prefix_hit_rate);
  put("prefix_hits", d.prefix_hits);
  put("prefix_queries", d.prefix_queries);
  put("running", d.running);
  put("waiting", d.waiting);
  if (d.replicas > 1) derived["replicas"] = d.replicas;
  if (d.restarted) derived["restarted"] = true;
  Json samples = Json::object();
  // Keyed by series; parse_page() drops repeats, so no sample of its pages overwrites another
  // here.
  for (const Sample& s : page.samples) samples[s.series] = float_or_null(s.value);
  Json line = Json::object();
  line["derived"] = std::move(derived);
  line["phase"] = std::string(place.phase);
  line["point"] = place.point ? Json(*place.point) : Json(nullptr);
  line["samples"] = std::move(samples);
  line["t_s"] = float_or_null(t_s);
  append_json(out, line);
  out += '\n';
}

Derived derived_from_json(const Json& j) {
  Derived d;
  d.running = num(j, "running");
  d.waiting = num(j, "waiting");
  d.kv_usage = num(j, "kv_usage");
  d.prefix_hit_rate = num(j, "prefix_hit_rate");
  d.prefix_queries = num(j, "prefix_queries");
  d.prefix_hits = num(j, "prefix_hits");
  d.preemptions = num(j, "preemptions");
  // A count of 0 or 1 leaves the default, matching the writer, and a larger one is clamped before
  // narrowing: 5000000000 becomes 4294967295 instead of wrapping.
  if (std::optional<uint64_t> r = j.is_object() ? unsigned_member(j, "replicas") : std::nullopt; r && *r > 1)
    d.replicas = static_cast<uint32_t>(std::min<uint64_t>(*r, UINT32_MAX));
  if (j.is_object()) {
    auto it = j.find("restarted");
    d.restarted = it != j.end() && it->is_boolean() && it->get<bool>();
  }
  return d;
}

}  // namespace corvel::gauges
