#include "servermetrics/server_metrics.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gauges/line.h"
#include "servermetrics/fetch.h"
#include "util/text.h"

namespace corvel {
namespace asio = boost::asio;

namespace {

// Lines held for the window in progress before they are written anyway.
constexpr size_t kWriteSlice = 1u << 20;

// What is said once per run.
enum Notice : unsigned {
  // Each kind has a bit of its own, because `told` gathers the kinds already said in one mask.
  kTooBig = 1u << 0,
  kHttpError = 1u << 1,
  kTimeout = 1u << 2,
  kFailed = 1u << 3,
  kUnreachable = 1u << 4,
  kUnrecognised = 1u << 5,
  kSkippedLines = 1u << 6,
  kReplicas = 1u << 7,
  kRestarted = 1u << 8,
};

// Names only the kinds that occurred: 3 malformed lines and 1 repeated series give "3 lines that
// are not samples, 1 repeated series". With nothing skipped the text is empty, so the caller
// checks the counts first.
std::string skipped_text(const gauges::Page& page) {
  std::vector<std::string> parts;
  auto part = [&parts](uint64_t n, const char* one, const char* many) {
    if (n) parts.push_back(std::to_string(n) + " " + (n == 1 ? one : many));
  };
  part(page.malformed, "line that is not a sample", "lines that are not samples");
  part(page.non_finite, "NaN or infinite value", "NaN or infinite values");
  part(page.out_of_range, "value out of range", "values out of range");
  part(page.repeated, "repeated series", "repeated series");
  part(page.over_limit, "sample past the limit", "samples past the limit");
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
  return text;
}

}  // namespace

std::chrono::milliseconds scrape_interval_from_environment() {
  const char* v = std::getenv("CORVEL_SERVER_METRICS_MS");
  if (v == nullptr) return kScrapeInterval;
  char* end = nullptr;
  // strtol reports overflow only through errno and leaves it alone on success, so it must be
  // cleared first.
  errno = 0;
  const long ms = std::strtol(v, &end, 10);
  // No digits, trailing text, overflow and a value outside the bounds all fall back: "500" gives
  // 500 ms, while "500ms" and "50" give the usual interval.
  if (end == v || *end != '\0' || errno != 0 || ms < kScrapeIntervalMin.count() || ms > kScrapeIntervalMax.count())
    return kScrapeInterval;
  return std::chrono::milliseconds(ms);
}

struct ServerMetrics::Shared {
  Shared(std::FILE* f, std::string p, std::ostream& e, std::shared_ptr<HttpClient> c, ScrapeOptions o)
      : file(f), path(std::move(p)), err(e), client(std::move(c)), url(o.base_url + "/metrics"),
        shown_url(util::escaped(url, 200)), interval(o.interval) {}

  std::mutex mu;
  std::FILE* file;  // null once a write failed
  uint64_t whole_bytes = 0;             // bytes written whole: the file ends on a line there
  std::optional<std::string> failure;   // the system's reason, once a write or the close failed
  const std::string path;
  std::ostream& err;
  std::shared_ptr<HttpClient> client;  // reset once the scrapes' thread has ended
  const std::string url, shown_url;
  // The waits of the scrape loops between scrapes; only on the scrapes' thread.
  std::vector<asio::steady_timer*> waits;
  const Clock::duration interval;

  // The window being scraped; a scrape of an older generation is dropped.
  uint64_t generation = 0;
  bool scraping = false;
  bool open = false;  // begun and not yet ended (scraping may have stopped first)
  std::string phase;
  std::optional<uint64_t> point;
  gauges::Window window;
  gauges::FigureSum sum;
  std::string pending;
  // The last window ended, for finish_point asked after the end.
  std::string last_phase;
  std::optional<uint64_t> last_point;
  std::optional<rules::EngineFigures> last_figures;

  bool absent = false;  // no more scrapes this run
  // Set by the first page read, not by other statuses. It decides whether a failed connection
  // means there is nothing to scrape or just one lost scrape.
  bool answered = false;
  unsigned told = 0;
  std::vector<std::string> notices;  // said when the window ends

  // REQUIRES: mu held.
  void notice(Notice kind, std::string text) {
    if (told & kind) return;
    told |= kind;
    notices.push_back("[bench] server metrics: " + std::move(text));
  }

  // REQUIRES: mu held. Stops scraping the window in progress.
  void stop_scraping() {
    // Nothing is cancelled here. A fetch under way runs on, take drops its answer, and the loop
    // leaves at its next check.
    ++generation;
    scraping = false;
  }

  // REQUIRES: mu held. Writes the pending lines; a failure is said once and
  // stops the file.
  void write_pending() {
    if (file && !pending.empty()) {
      bool ok = std::fwrite(pending.data(), 1, pending.size(), file) == pending.size() && std::fflush(file) == 0;
      if (ok) whole_bytes += pending.size();
      if (!ok) {
        const int e = errno;
        notices.push_back("[bench] server metrics: writing " + path + " failed (" + std::strerror(e) +
                          "); no more scrapes are written, the run goes on");
        failure = std::strerror(e);
        // Part of the slice may have reached the file: cut it back to its
        // last whole line (a FIFO or a device cannot be cut).
        const int cut = ::ftruncate(::fileno(file), static_cast<off_t>(whole_bytes));
        (void)cut;
        std::fclose(file);
        file = nullptr;
      }
    }
    pending.clear();
  }

  // What one scrape of window `gen` brought, sent `t_s` after its clock started.
  void take(uint64_t gen, const MetricsFetch& f, std::string_view body, double t_s) {
    using Outcome = MetricsFetch::Outcome;
    // Read before the lock: a large page takes milliseconds, and the end of a
    // point must not wait for them.
    std::optional<gauges::Page> page;
    if (f.outcome == Outcome::page) page = gauges::parse_page(body);
    std::lock_guard lock(mu);
    if (gen != generation) return;
    switch (f.outcome) {
      case Outcome::page:
        break;
      case Outcome::absent:
        absent = true;
        stop_scraping();
        notices.push_back("[bench] server metrics: " + shown_url + " answered HTTP " + std::to_string(f.status) +
                          ": the engine publishes no metrics page; no more scrapes");
        return;
      case Outcome::unreachable:
        if (!answered) {
          absent = true;
          stop_scraping();
          notices.push_back("[bench] server metrics: could not connect to " + shown_url + " (" + f.reason +
                            "); no more scrapes");
        } else {
          notice(kUnreachable, "could not connect to " + shown_url + " (" + f.reason + "); such scrapes are skipped");
        }
        return;
      case Outcome::too_big:
        notice(kTooBig, shown_url + " sent a page over " + std::to_string(gauges::kMaxPageBytes >> 20) +
                            " MiB; such pages are skipped");
        return;
      case Outcome::http_error:
        notice(kHttpError, shown_url + " answered HTTP " + std::to_string(f.status) + "; such scrapes are skipped");
        return;
      case Outcome::timeout:
        notice(kTimeout, shown_url + " did not answer within the " +
                             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(interval).count()) +
                             " ms scrape interval; such scrapes are skipped");
        return;
      case Outcome::failed:
        notice(kFailed, "the connection to " + shown_url + " broke during a scrape; such scrapes are skipped");
        return;
    }
    if (!page) return;  // the fetch already refuses such pages
    answered = true;
    const gauges::Derived d = window.add(*page);
    sum.add(d);
    gauges::append_scrape_line(pending, {phase, point}, t_s, d, *page);
    if (pending.size() >= kWriteSlice) write_pending();
    if (page->samples.empty())
      notice(kUnrecognised, shown_url + " publishes none of the recognised gauges (vLLM, SGLang, TGI or llama.cpp "
                                        "server names); its scrapes carry no figures");
    if (page->malformed + page->non_finite + page->out_of_range + page->repeated + page->over_limit > 0)
      notice(kSkippedLines, "skipped " + skipped_text(*page) + " of " + shown_url);
    if (d.replicas > 1)
      notice(kReplicas, std::to_string(d.replicas) +
                            " engines behind one gateway: their gauges are summed (KV usage and hit rates averaged)");
    if (d.restarted)
      notice(kRestarted,
             "a counter of " + shown_url + " went backwards (did the engine restart?); that interval is left out");
  }
};

namespace {

// Scrapes window `gen` every interval from `t0` until it ends: a scrape at
// each tick, a tick missed by a slow scrape skipped.
asio::awaitable<void> scrape_loop(std::shared_ptr<ServerMetrics::Shared> s, uint64_t gen, Clock::time_point t0) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  s->waits.push_back(&timer);
  struct Unlisted {
    std::vector<asio::steady_timer*>& waits;
    asio::steady_timer* timer;
    ~Unlisted() { std::erase(waits, timer); }
  } unlisted{s->waits, &timer};
  Clock::time_point tick = t0;
  // One buffer of the cap's size for every scrape of the window.
  PageBuffer body(gauges::kMaxPageBytes);
  for (;;) {
    {
      std::lock_guard lock(s->mu);
      if (s->generation != gen) co_return;
    }
    const Clock::time_point sent = Clock::now();
    const MetricsFetch fetched = co_await fetch_metrics(*s->client, s->url, sent + s->interval, body);
    s->take(gen, fetched, body.view(), duration_s(sent - t0));
    const Clock::time_point now = Clock::now();
    tick += s->interval;
    if (tick <= now) tick += ((now - tick) / s->interval + 1) * s->interval;
    {
      // A window that ended during the scrape: no wait for the next tick.
      std::lock_guard lock(s->mu);
      if (s->generation != gen) co_return;
    }
    timer.expires_at(tick);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

// The scrapes' runtime: one thread, its own io_context.
struct ServerMetrics::Thread {
  Thread() : thread([this] { ioc.run(); }) {}
  ~Thread() {
    work.reset();
    if (thread.joinable()) thread.join();
  }
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread;
};

ServerMetrics::ServerMetrics(std::unique_ptr<Thread> thread, std::shared_ptr<Shared> shared)
    : thread_(std::move(thread)), shared_(std::move(shared)) {}

Result<std::unique_ptr<ServerMetrics>> ServerMetrics::open(const std::string& path, ScrapeOptions options,
                                                           std::ostream& err) {
  auto thread = std::make_unique<Thread>();
  Result<std::shared_ptr<HttpClient>> client = HttpClient::create(thread->ioc.get_executor(), options.http);
  if (!client.ok()) return client.error();
  std::FILE* f = std::fopen(path.c_str(), "we");
  if (!f) return BenchError::usage("cannot write the server metrics file " + path + ": " + std::strerror(errno));
  // Unbuffered: each write is a slice of whole lines, and a failed one leaves
  // nothing in a stdio buffer to land after the cut.
  std::setvbuf(f, nullptr, _IONBF, 0);
  return std::unique_ptr<ServerMetrics>(new ServerMetrics(
      std::move(thread), std::make_shared<Shared>(f, path, err, std::move(*client), std::move(options))));
}

ServerMetrics::~ServerMetrics() {
  end();
  // Every loop sees its window ended at its next wake: the waits end now, a
  // scrape in flight within its interval. Then no frame holds the client,
  // which goes before the runtime its sockets belong to.
  asio::post(thread_->ioc, [s = shared_] {
    for (asio::steady_timer* t : s->waits) t->cancel();
  });
  thread_->work.reset();
  thread_->thread.join();
  std::lock_guard lock(shared_->mu);
  shared_->client.reset();
  shared_->absent = true;
  if (shared_->file) std::fclose(shared_->file);
  shared_->file = nullptr;
}

void ServerMetrics::begin(std::string_view phase, std::optional<uint64_t> point) {
  end();
  uint64_t gen = 0;
  {
    std::lock_guard lock(shared_->mu);
    Shared& s = *shared_;
    // The window counts as open even when scraping is over for the run, so finish_point and end
    // treat it like any other, only without figures.
    s.open = true;
    s.phase = std::string(phase);
    s.point = point;
    s.window = {};
    s.sum = {};
    if (s.absent) return;
    gen = ++s.generation;
    s.scraping = true;
  }
  // Outside the lock: called on a thread of the runtime, the spawn may run
  // the loop at once, and the loop takes the lock. The frame keeps the state
  // alive past this observer until its last scrape returns.
  std::shared_ptr<Shared> keep = shared_;
  // Each loop gets a strand of its own, as the fetch requires. The handler drops an exception, so
  // one thrown in the loop ends the scraping of this window and not the run.
  asio::co_spawn(asio::make_strand(shared_->client->executor()), scrape_loop(std::move(keep), gen, Clock::now()),
                 [](std::exception_ptr) {});
}

// Stops the scraping but leaves the window open, so the later end still writes its lines and keeps
// the same figures. Phase and ordinal must both match, which keeps a caller from getting another
// point's figures.
std::optional<rules::EngineFigures> ServerMetrics::finish_point(std::string_view phase, uint64_t ordinal) {
  std::lock_guard lock(shared_->mu);
  Shared& s = *shared_;
  if (s.open && s.phase == phase && s.point == ordinal) {
    if (s.scraping) s.stop_scraping();
    if (s.sum.scrapes() == 0) return std::nullopt;
    return s.sum.figures();
  }
  if (!s.open && s.last_phase == phase && s.last_point == ordinal) return s.last_figures;
  return std::nullopt;
}

// Can be called at any time and more than once: with no window open and no notice waiting it does
// nothing, which lets begin, the destructor and several callbacks call it freely.
void ServerMetrics::end() {
  std::vector<std::string> notices;
  {
    std::lock_guard lock(shared_->mu);
    Shared& s = *shared_;
    if (s.open) {
      // Stopped before the figures are taken and the lines written, so both cover the same
      // scrapes.
      if (s.scraping) s.stop_scraping();
      s.open = false;
      s.last_phase = s.phase;
      s.last_point = s.point;
      // Replaces the previous window's figures even when no page was read, so finish_point never
      // returns stale ones.
      s.last_figures = s.sum.scrapes() ? std::optional(s.sum.figures()) : std::nullopt;
      s.write_pending();
    }
    // Taken out under the lock and printed after it, so a slow stream does not hold up a scrape.
    notices.swap(s.notices);
  }
  if (notices.empty()) return;
  for (const std::string& l : notices) shared_->err << l << '\n';
  shared_->err.flush();
}

void ServerMetrics::on_phase(std::string_view phase) {
  // These two phases are a single window without an ordinal. Any other phase only closes what is
  // open, and its points open their own windows.
  if (phase == "warmup" || phase == "probe") begin(phase, std::nullopt);
  else end();
}

void ServerMetrics::on_warmup(const std::vector<RequestRecord>&) { end(); }

void ServerMetrics::on_probe(const ProbeRun&) { end(); }

// Passes the same phase and ordinal that finish_point is later asked for.
void ServerMetrics::on_point_start(const PointInfo& point, const PointProgress&) { begin(point.phase, point.ordinal); }

void ServerMetrics::on_point_end(const PointInfo&, const LadderPoint&, const std::vector<RequestRecord>&, double) {
  end();
}

void ServerMetrics::on_rate_point_start(const RatePointInfo& point, const PointProgress&) {
  begin(point.phase, point.ordinal);
}

void ServerMetrics::on_rate_point_end(const RatePointInfo&, const RatePoint&, const OpenLoopRun&) { end(); }

// Closes a window still open when the run stops, so its lines and notices are not held back until
// destruction.
void ServerMetrics::on_run_end(const Result<RunOutcome>&) { end(); }

std::optional<std::string> ServerMetrics::close() {
  end();
  std::lock_guard lock(shared_->mu);
  if (shared_->file) {
    std::FILE* f = std::exchange(shared_->file, nullptr);
    if (std::fclose(f) != 0) shared_->failure = std::strerror(errno);
  }
  if (!shared_->failure) return std::nullopt;
  return "[bench] the server metrics file " + shared_->path + " is incomplete: writing it failed (" +
         *shared_->failure + "); it ends at its last whole line";
}

}  // namespace corvel
