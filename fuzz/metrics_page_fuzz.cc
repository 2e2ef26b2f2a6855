// The metrics page as the scraper reads it on every tick: whatever an engine,
// a gateway or a hostile peer serves. Reading it and deriving figures over a
// few scrapes must never crash, and every figure must be finite, shares
// within 0..1 and counts never negative.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "gauges/line.h"
#include "gauges/window.h"

namespace {

void check_figure(const std::optional<double>& v, bool share) {
  if (!v) return;
  FUZZ_CHECK(std::isfinite(*v));
  if (share) FUZZ_CHECK(*v >= 0 && *v <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<corvel::gauges::Page> page = corvel::gauges::parse_page(text);
  if (!page) return 0;
  FUZZ_CHECK(page->samples.size() <= corvel::gauges::kMaxSamples);
  // The same page scraped twice, then the first half of it: counters may
  // stand still or go backwards, never yield a rate outside 0..1.
  const size_t half = text.size() / 2;
  std::optional<corvel::gauges::Page> second = corvel::gauges::parse_page(text.substr(0, half));
  corvel::gauges::Window window;
  corvel::gauges::FigureSum sum;
  for (const corvel::gauges::Page* p : {&*page, &*page, &*second}) {
    const corvel::gauges::Derived d = window.add(*p);
    check_figure(d.kv_usage, true);
    for (const auto& count : {d.running, d.waiting}) {
      check_figure(count, false);
      if (count) FUZZ_CHECK(*count >= 0);
    }
    check_figure(d.prefix_hit_rate, true);
    if (d.prefix_queries && d.prefix_hits) FUZZ_CHECK(*d.prefix_hits <= *d.prefix_queries);
    if (d.preemptions) FUZZ_CHECK(*d.preemptions >= 0);
    sum.add(d);
    std::string line;
    corvel::gauges::append_scrape_line(line, {"ladder", 0}, 0.5, d, *p);
    FUZZ_CHECK(corvel::Json::parse(line, nullptr, false).is_object());
  }
  const corvel::rules::EngineFigures f = sum.figures();
  check_figure(f.waiting_share, true);
  check_figure(f.prefix_hit_rate, true);
  check_figure(f.max_kv_usage, true);
  return 0;
}
