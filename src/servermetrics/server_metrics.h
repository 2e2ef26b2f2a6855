// The engine's own gauges beside every point (--server-metrics PATH): while
// the warm-up, the probe and every point run, the engine's /metrics page is
// fetched every interval, and each page read becomes one JSON line of PATH
// (gauges/line.h) with its place, its time on the point's clock (the clock of
// the request log's sent_s), its derived figures and its samples.
//
// The scrapes use a client of their own, so never a connection a measured
// request uses, on a thread of their own: not a reactor loop, which stamps the
// pieces, and not the runtime, which paces the turns of conversations, so that
// reading and parsing a page of megabytes can delay neither. A scrape gets at
// most the interval, so a slow page never delays a point. Lines are written
// and flushed when the window they belong to ends (after a point's measured
// window), or in slices of 1 MiB for a very long one. An engine without the
// page (404, or nothing listening) gets one "[bench] " line and no more
// scrapes; other trouble (a page over 8 MiB, malformed lines, a counter going
// backwards, replicas summed) is said once per run, after the window it was
// seen in. A write error stops the file with one line; the run goes on.
//
// Thread-safety: an observer of the phase driver (called from its task); the
// scrape task runs on the scrapes' thread and shares the state under a mutex.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>


#include "error/error.h"
#include "generator/http_client.h"
#include "phases/observer.h"
#include "rules/engine_gauges.h"

namespace corvel {

// The scrape interval's bounds and its usual value.
inline constexpr std::chrono::milliseconds kScrapeIntervalMin{100};
inline constexpr std::chrono::milliseconds kScrapeIntervalMax{60000};
inline constexpr std::chrono::milliseconds kScrapeInterval{1000};

// CORVEL_SERVER_METRICS_MS when it is a whole number of milliseconds within
// the bounds (a knob for tests), else kScrapeInterval.
std::chrono::milliseconds scrape_interval_from_environment();

struct ScrapeOptions {
  std::string base_url;
  HttpClientOptions http;  // the API key and CA file the measured requests use
  std::chrono::milliseconds interval = kScrapeInterval;
};

class ServerMetrics final : public RunObserver {
 public:
  // Creates or truncates `path`, the scrapes' thread and their own client.
  // Errors: a usage error naming the path and the system's reason (so a run
  // with an unwritable file sends nothing), or the client's own error.
  static Result<std::unique_ptr<ServerMetrics>> open(const std::string& path, ScrapeOptions options,
                                                     std::ostream& err);
  // Waits for the scrape in flight, if any (at most the interval).
  ~ServerMetrics() override;
  ServerMetrics(const ServerMetrics&) = delete;
  ServerMetrics& operator=(const ServerMetrics&) = delete;

  // Ends the point `ordinal` of `phase` if it is still being scraped (no
  // scrape is added after this) and returns its figures; nothing when that
  // point is neither the one in progress nor the last one, or no page was
  // read while it ran. For whoever tells the point's end before this
  // observer hears of it (the live view).
  std::optional<rules::EngineFigures> finish_point(std::string_view phase, uint64_t ordinal);

  void on_phase(std::string_view phase) override;
  void on_warmup(const std::vector<RequestRecord>& requests) override;
  void on_probe(const ProbeRun& probe) override;
  void on_point_start(const PointInfo& point, const PointProgress& progress) override;
  void on_point_end(const PointInfo& point, const LadderPoint& result, const std::vector<RequestRecord>& requests,
                    double duration_s) override;
  void on_rate_point_start(const RatePointInfo& point, const PointProgress& progress) override;
  void on_rate_point_end(const RatePointInfo& point, const RatePoint& record, const OpenLoopRun& run) override;
  void on_run_end(const Result<RunOutcome>& outcome) override;

  // Stops scraping and closes the file. When a write or the close failed,
  // the "[bench] " line (no newline) that says the file is incomplete, for the
  // run's last line; the file then ends on its last whole line.
  std::optional<std::string> close();

  struct Shared;
  struct Thread;

 private:
  ServerMetrics(std::unique_ptr<Thread> thread, std::shared_ptr<Shared> shared);
  // Starts scraping a window; the last one ends first.
  void begin(std::string_view phase, std::optional<uint64_t> point);
  // Ends the window in progress: writes its lines and says what was noticed.
  void end();

  std::unique_ptr<Thread> thread_;  // outlives the client in `shared_`, whose sockets live on it
  std::shared_ptr<Shared> shared_;
};

}  // namespace corvel
