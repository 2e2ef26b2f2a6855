// The scraper against a scripted engine: windows scraped on their own clock
// and written when they end, an engine without the page asked once, slow,
// huge and broken pages skipped without delaying a point, and the file's errors.
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "jsonval/jsonval.h"
#include "script_server.h"
#include "servermetrics/server_metrics.h"

namespace corvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace corvel::testing;

// The length is taken from the page itself, so the client knows where the body ends without the
// connection having to close.
std::string page_answer(const std::string& page) {
  return "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: " + std::to_string(page.size()) +
         "\r\n\r\n" + page;
}

// Waiting is a gauge and preempted a running total, so a test scripts the total's successive
// values and not the increase. Running is fixed at 4, which the line checks below rely on.
std::string vllm_page(int waiting, int preempted) {
  return "# TYPE vllm:num_requests_waiting gauge\nvllm:num_requests_waiting " + std::to_string(waiting) +
         "\nvllm:num_requests_running 4\nvllm:num_preemptions_total " + std::to_string(preempted) + "\n";
}

// Reads the file afresh on each call, so a test can compare its length before and after a step. A
// file that cannot be opened gives an empty list.
std::vector<Json> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<Json> out;
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

size_t count_of(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Scraper : public ::testing::Test {
 protected:
  Scraper() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Scraper() override {
    metrics_.reset();
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
    std::remove(path_.c_str());
  }
  ServerMetrics& open(const std::string& base_url, std::chrono::milliseconds interval = 100ms) {
    auto opened = ServerMetrics::open(path_, {.base_url = base_url, .interval = interval}, err_);
    EXPECT_TRUE(opened.ok());
    metrics_ = std::move(*opened);
    return *metrics_;
  }
  // A ladder point scraped for `span`.
  void point(uint64_t ordinal, std::chrono::milliseconds span) {
    const PointInfo info{.phase = "ladder", .ordinal = ordinal, .concurrency = 4, .num_prompts = 8};
    metrics_->on_point_start(info, progress_);
    std::this_thread::sleep_for(span);
    metrics_->on_point_end(info, LadderPoint{}, {}, 0.0);
  }

  asio::io_context ioc_{2};
  // Must stay declared after ioc_, from which it is made.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::vector<std::thread> threads_;
  // Named after the running test, so tests run in parallel do not write to one another's file.
  std::string path_ = ::testing::TempDir() + "server_metrics_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".jsonl";
  std::ostringstream err_;
  PointProgress progress_;
  std::unique_ptr<ServerMetrics> metrics_;
};

TEST_F(Scraper, EachWindowIsScrapedOnItsOwnClockAndWrittenWhenItEnds) {
  // The warmup is meant to use up the first two pages, with scrapes at about 0 and 100 ms of its
  // 150 ms. The ladder point then sees only the last page, again and again: 5 waiting and a
  // counter that stays at 15, hence no preemptions in its figures.
  ScriptServer engine({{write(page_answer(vllm_page(0, 10)))},
                       {write(page_answer(vllm_page(3, 12)))},
                       {write(page_answer(vllm_page(5, 15)))}});
  ServerMetrics& m = open(engine.base_url());
  m.on_phase("warmup");
  std::this_thread::sleep_for(150ms);
  m.on_warmup({});
  // Kept to tell the warmup's lines from the point's, which are appended to the same file.
  const size_t warmup_lines = read_lines(path_).size();
  ASSERT_GE(warmup_lines, 1u);
  EXPECT_EQ(read_lines(path_)[0]["phase"], "warmup");
  EXPECT_TRUE(read_lines(path_)[0]["point"].is_null());

  // Between windows nothing is asked.
  const size_t asked = engine.heads().size();
  // Three intervals long, so a timer left running after the warmup would show as new requests.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(engine.heads().size(), asked);

  const PointInfo info{.phase = "ladder", .ordinal = 0, .concurrency = 4, .num_prompts = 8};
  m.on_point_start(info, progress_);
  std::this_thread::sleep_for(450ms);
  // Closes the window and returns its figures before on_point_end writes the lines, so the live
  // view need not wait for the file.
  std::optional<rules::EngineFigures> figures = m.finish_point("ladder", 0);
  EXPECT_EQ(read_lines(path_).size(), warmup_lines) << "a point's lines wait for its end";
  m.on_point_end(info, LadderPoint{}, {}, 0.0);
  std::vector<Json> lines = read_lines(path_);
  std::vector<Json> ladder(lines.begin() + static_cast<std::ptrdiff_t>(warmup_lines), lines.end());
  ASSERT_GE(ladder.size(), 3u);
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->scrapes, ladder.size()) << "the live line and the file tell the same scrapes";
  EXPECT_EQ(figures->max_waiting, 5);
  EXPECT_EQ(figures->preemptions, 0) << "the counter stood still after its last change";
  // The first scrape as the point's clock starts, then one per tick of that clock.
  EXPECT_LT(ladder[0]["t_s"].get<double>(), 0.08);
  for (size_t i = 0; i < ladder.size(); ++i) {
    EXPECT_EQ(ladder[i]["phase"], "ladder");
    EXPECT_EQ(ladder[i]["point"], 0);
    if (i) {
      EXPECT_GT(ladder[i]["t_s"].get<double>(), ladder[i - 1]["t_s"].get<double>()) << i;
      // Scrape i is due at i * 0.1 s, less 10 ms of tolerance: the fourth line (i = 3) may not be
      // earlier than 0.29 s.
      EXPECT_GE(ladder[i]["t_s"].get<double>(), 0.1 * static_cast<double>(i) - 0.01) << i << ": never before its tick";
    }
    // The same gauge is checked twice, as the figure derived from the page and as the raw sample
    // under the engine's own name.
    EXPECT_EQ(ladder[i]["derived"]["running"], 4.0);
    EXPECT_EQ(ladder[i]["samples"]["vllm:num_requests_running"], 4.0);
  }
  EXPECT_FALSE(ladder[0]["derived"].contains("preemptions")) << "the window's first scrape is its baseline";
  // Asking again after the point has ended gives the same figures, while a point that never ran
  // has none.
  EXPECT_EQ(m.finish_point("ladder", 0)->scrapes, figures->scrapes);
  EXPECT_FALSE(m.finish_point("ladder", 1));
  for (const std::string& head : engine.heads()) EXPECT_TRUE(head.starts_with("GET /metrics HTTP/1.1\r\n")) << head;
  EXPECT_EQ(err_.str(), "");
}

// The scrapes have a thread of their own: with every thread of the runtime
// held (as by a long page parse, had it run there, while the runtime paces a
// point), the window is scraped all the same, and closing waits for nothing
// the runtime would have to run.
TEST_F(Scraper, ScrapesGoOnWhileTheRuntimeIsHeld) {
  ScriptServer engine({{write(page_answer(vllm_page(1, 0)))}});
  open(engine.base_url());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 2; ++i) asio::post(ioc_, [released] { released.wait(); });
  point(0, 350ms);
  EXPECT_GE(read_lines(path_).size(), 2u);
  metrics_.reset();
  release.set_value();
}

// The driver tells of a point from a thread of the runtime; beginning a
// window there must not wait for the scrape it starts.
TEST_F(Scraper, AWindowBegunOnTheRuntimeItself) {
  ScriptServer engine({{write(page_answer(vllm_page(1, 0)))}});
  ServerMetrics& m = open(engine.base_url());
  const PointInfo info{.phase = "ladder", .ordinal = 0, .concurrency = 4, .num_prompts = 8};
  std::promise<void> begun;
  asio::post(ioc_, [&] {
    m.on_point_start(info, progress_);
    begun.set_value();
  });
  // The wait is bounded so that a deadlock in on_point_start fails the test instead of hanging it.
  ASSERT_EQ(begun.get_future().wait_for(5s), std::future_status::ready);
  std::this_thread::sleep_for(250ms);
  m.on_point_end(info, LadderPoint{}, {}, 0.0);
  // Scrapes are due at about 0, 100 and 200 ms; asking for two leaves room for a slow host.
  EXPECT_GE(read_lines(path_).size(), 2u);
}

TEST_F(Scraper, AnEngineWithoutThePageIsToldOnceAndNotAskedAgain) {
  // The server is closed at the end of the block, which leaves a port number that was just in use
  // and on which nothing listens.
  uint16_t closed_port = 0;
  {
    ScriptServer gone({{write("")}});
    closed_port = gone.port();
  }
  ScriptServer not_found({{write("HTTP/1.1 404 Not Found\r\ncontent-length: 9\r\n\r\nnot found")}});
  // Only the start of the line is fixed, because the connection error ends in the system's own
  // wording.
  struct Case {
    const char* label;
    std::string base_url;
    std::string line_start;
  };
  const Case cases[] = {
      {"404", not_found.base_url(), "[bench] server metrics: " + not_found.base_url() + "/metrics answered HTTP 404"},
      {"nothing listening", "http://127.0.0.1:" + std::to_string(closed_port),
       "[bench] server metrics: could not connect to http://127.0.0.1:" + std::to_string(closed_port) + "/metrics ("},
  };
  for (const Case& c : cases) {
    // Emptied for each case, so the count of lines below covers this case alone.
    err_.str("");
    open(c.base_url);
    point(0, 250ms);
    // The second point shows that giving up outlasts the window in which it happened: no new
    // request and no second message.
    point(1, 250ms);
    EXPECT_TRUE(err_.str().starts_with(c.line_start)) << c.label << ": " << err_.str();
    EXPECT_EQ(count_of(err_.str(), "\n"), 1u) << c.label << ": " << err_.str();
    EXPECT_TRUE(err_.str().ends_with("; no more scrapes\n")) << c.label;
    EXPECT_TRUE(read_lines(path_).empty()) << c.label;
    EXPECT_FALSE(metrics_->finish_point("ladder", 1)) << c.label;
  }
  EXPECT_EQ(not_found.heads().size(), 1u);
}

// Each case runs two points against one kind of bad answer. The trouble must be told in exactly
// one line for both, and ending a point must stay quick even with a scrape still under way.
TEST_F(Scraper, TroubleIsSkippedToldOnceAndNeverDelaysAPoint) {
  struct Case {
    const char* label;
    Script answer;
    std::string told;
    // Reading 8 MiB can take longer than 100 ms on a loaded host.
    std::chrono::milliseconds interval = 100ms, span = 350ms;
  };
  // The slow page comes after 1000 ms against an interval of 100 ms, so each of its scrapes is
  // given up. The huge page declares 9000000 bytes, above the limit of 8388608, and gets a longer
  // interval so that its size is found out before the time runs out.
  const Case cases[] = {
      {"a page slower than the interval", {pause(1000), write(page_answer(vllm_page(1, 1)))},
       "/metrics did not answer within the 100 ms scrape interval; such scrapes are skipped\n"},
      {"a page over 8 MiB",
       {write("HTTP/1.1 200 OK\r\ncontent-length: 9000000\r\n\r\n"), flood(std::string(1 << 16, '#'))},
       "/metrics sent a page over 8 MiB; such pages are skipped\n", 2000ms, 1500ms},
      {"a server error", {write("HTTP/1.1 503 Busy\r\ncontent-length: 0\r\n\r\n")},
       "/metrics answered HTTP 503; such scrapes are skipped\n"},
      {"a page of another engine", {write(page_answer("other_queue 5\n"))},
       "its scrapes carry no figures\n"},
      {"garbage and NaN",
       {write(page_answer("vllm:num_requests_running 3\nvllm:num_requests_waiting NaN\ntgi_queue_size {\n"))},
       "server metrics: skipped 1 line that is not a sample, 1 NaN or infinite value of http://"},
  };
  for (const Case& c : cases) {
    ScriptServer engine({c.answer});
    err_.str("");
    open(engine.base_url(), c.interval);
    for (uint64_t k = 0; k < 2; ++k) {
      const PointInfo info{.phase = "ladder", .ordinal = k, .concurrency = 4, .num_prompts = 8};
      metrics_->on_point_start(info, progress_);
      std::this_thread::sleep_for(c.span);
      const auto before = std::chrono::steady_clock::now();
      metrics_->on_point_end(info, LadderPoint{}, {}, 0.0);
      // A point that waited for the scrape under way could take up to the rest of its interval,
      // well over 50 ms.
      EXPECT_LT(std::chrono::steady_clock::now() - before, 50ms) << c.label;
    }
    EXPECT_EQ(count_of(err_.str(), "\n"), 1u) << c.label << ": " << err_.str();
    EXPECT_NE(err_.str().find(c.told), std::string::npos) << c.label << ": " << err_.str();
    // The engine lives only for this pass of the loop, so its scraper is dropped before it.
    metrics_.reset();
  }
}

// Resident memory of this process in kB (VmRSS), -1 when unreadable.
int64_t resident_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

// Pages over the cap, every scrape, for seconds: each is read into the one
// fixed buffer and dropped, so memory stays where the first scrape left it
// (a buffer grown per scrape left the allocator holding hundreds of MB).
TEST_F(Scraper, OversizedPagesEveryScrapeKeepMemoryFlat) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "resident figures say nothing under the sanitizers";
#endif
  ScriptServer engine({{write("HTTP/1.1 200 OK\r\ncontent-length: 20000000\r\n\r\n"), flood(std::string(1 << 16, '#'))}});
  open(engine.base_url(), 50ms);
  const int64_t before = resident_kb();
  for (uint64_t k = 0; k < 3; ++k) point(k, 1200ms);
  const int64_t after = resident_kb();
  EXPECT_NE(err_.str().find("sent a page over 8 MiB; such pages are skipped"), std::string::npos) << err_.str();
  // Each scrape fills at most the 8 MiB buffer, given back when its window ends.
  EXPECT_LT(after - before, 24 * 1024) << "resident " << before << " kB -> " << after << " kB";
  std::printf("[figures] 20 MB pages every 50 ms, 3 windows of 1.2 s: resident %lld kB -> %lld kB\n",
              static_cast<long long>(before), static_cast<long long>(after));
}

TEST_F(Scraper, FileErrors) {
  // Unwritable: refused before the run sends anything.
  auto refused = ServerMetrics::open("/nonexistent-dir/m.jsonl", {.base_url = "http://x"}, err_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "usage error: cannot write the server metrics file /nonexistent-dir/m.jsonl: No such file or directory");
  // A write that fails later stops the file with one line; scraping goes on for the live view.
  ScriptServer engine({{write(page_answer(vllm_page(2, 0)))}});
  auto full = ServerMetrics::open("/dev/full", {.base_url = engine.base_url(), .interval = 100ms}, err_);
  ASSERT_TRUE(full.ok());
  metrics_ = std::move(*full);
  // Windows of several scrape intervals each, so that even a loaded machine
  // scrapes (and fails to write) within them.
  point(0, 600ms);
  point(1, 600ms);
  EXPECT_EQ(err_.str(),
            "[bench] server metrics: writing /dev/full failed (No space left on device); no more scrapes are written, "
            "the run goes on\n");
  EXPECT_TRUE(metrics_->finish_point("ladder", 1));
  // Said again when the run ends, for its last line.
  EXPECT_EQ(metrics_->close(), "[bench] the server metrics file /dev/full is incomplete: writing it failed (No space "
                               "left on device); it ends at its last whole line");
  // A file written whole says nothing then.
  ScriptServer fine({{write(page_answer(vllm_page(1, 0)))}});
  open(fine.base_url());
  point(0, 600ms);
  EXPECT_EQ(metrics_->close(), std::nullopt);
  EXPECT_FALSE(read_lines(path_).empty());
}

}  // namespace
}  // namespace corvel
