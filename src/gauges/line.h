// One line of the server-metrics file (--server-metrics): a scrape's place in
// the run, its time on the point's clock, its derived figures and its samples,
// as JSON with members in byte order like every other line the program
// writes; and the derived figures read back from such a line, for the report.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gauges/page.h"
#include "gauges/window.h"
#include "jsonval/jsonval.h"

namespace corvel::gauges {

// Where a scrape belongs: the phase, and the point's number as in the request
// log (absent for the warm-up and the probe).
struct ScrapePlace {
  std::string_view phase;
  std::optional<uint64_t> point;
};

// Appends {"derived":{…},"phase":…,"point":…,"samples":{series: value},"t_s":…}
// and a newline. `derived` holds only the figures present, `replicas` when
// above 1 and `restarted` when true.
void append_scrape_line(std::string& out, const ScrapePlace& place, double t_s, const Derived& derived,
                        const Page& page);

// The derived figures of a line's "derived" member; members that are missing
// or not finite numbers stay absent.
Derived derived_from_json(const Json& derived);

}  // namespace corvel::gauges
