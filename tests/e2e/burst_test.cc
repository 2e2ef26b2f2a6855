// Streams that arrive in bursts, end to end: the simulated engine batching its
// writes, and Debian's nginx as an HTTPS reverse proxy with its default
// response buffering, each warned on standard error; the same engine streaming
// piece by piece, directly or through nginx with buffering off, not warned.
// The event stream stays a plain run in every case.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "local_servers.h"
#include "process.h"

namespace corvel::e2e {
namespace {

using nlohmann::json;

constexpr std::string_view kWarning = "[bench] warning: pieces arrive in bursts";
constexpr std::string_view kMark = ": bursty stream, ";

// A piece every 5 ms, twelve per answer (75 answers make the point). Slow
// steps keep a piece-by-piece engine piece by piece even on a loaded host,
// where a late timer makes the engine send overdue pieces together.
const std::vector<std::string> kSteady = {"--step-base-ms", "5",      "--step-per-seq-ms", "0",
                                          "--jitter",       "0",      "--fault",           "early_stop=12"};

struct Outcome {
  RunResult r;
  bool ok_result = false;  // the event stream ended with an ok result
};

// One throughput run at concurrency 1 (a single point) against `url`.
Outcome run_at_one(const std::string& url, const std::map<std::string, std::string>& env = {}) {
  std::string corpus;
  for (int i = 0; i < 20; ++i) corpus += R"({"prompt":"Tell a short story about bridge number )" +
                                         std::to_string(i) + R"(."})" "\n";
  std::string corpus_path = write_temp_file("balanced.jsonl", corpus);
  json job = {{"baseUrl", url}, {"model", "sim-model"}, {"profile", "balanced"}, {"objective", "throughput"},
              {"maxParallel", 1}};
  std::string job_path = write_temp_file("job.json", job.dump());
  Outcome run{run_program({harness_path(), "--job", job_path, "--corpus-dir",
                       corpus_path.substr(0, corpus_path.rfind('/'))},
                      env, std::chrono::seconds(120))};
  std::vector<std::string> lines = lines_of(run.r.out);
  json last = lines.empty() ? json() : json::parse(lines.back(), nullptr, false);
  run.ok_result = last.is_object() && last["event"] == "result" && last["status"] == "ok";
  return run;
}

bool warned(const RunResult& r) {
  return r.err.find(kWarning) != std::string::npos && r.err.find(kMark) != std::string::npos;
}

bool quiet_about_bursts(const RunResult& r) {
  return r.err.find("bursts") == std::string::npos && r.err.find(kMark) == std::string::npos;
}

// The engine writing four pieces at a time is warned, once, with its point
// marked; the same engine writing each piece is not.
TEST(Bursts, BatchingEngineIsWarned) {
  struct Case {
    const char* label;
    std::vector<std::string> faults;
    bool warn;
  };
  const Case cases[] = {{"batch_pieces=4", {"--fault", "batch_pieces=4"}, true}, {"piece by piece", {}, false}};
  for (const Case& c : cases) {
    std::vector<std::string> options = kSteady;
    options.insert(options.end(), c.faults.begin(), c.faults.end());
    SimEngine sim(options);
    ASSERT_TRUE(sim.ok()) << c.label;
    Outcome run = run_at_one(sim.url());
    EXPECT_EQ(run.r.status, 0) << c.label << run.r.err;
    EXPECT_TRUE(run.ok_result) << c.label;
    if (c.warn) {
      EXPECT_TRUE(warned(run.r)) << c.label << "\n" << run.r.err;
      EXPECT_NE(run.r.err.find("[bench] point 0 (ladder, concurrency 1): bursty stream, "), std::string::npos)
          << run.r.err;
      EXPECT_EQ(run.r.err.find(kWarning), run.r.err.rfind(kWarning)) << "warned once per run";
    } else {
      EXPECT_TRUE(quiet_about_bursts(run.r)) << c.label << "\n" << run.r.err;
    }
  }
}

// nginx in front of the engine: its default buffering is warned, with the
// setting that turns it off; proxy_buffering off is not.
TEST(Bursts, BufferingProxyIsWarned) {
  struct stat st;
  if (stat(kNginxPath, &st) != 0) GTEST_SKIP() << "nginx is not installed";
  Certificate cert;
  ASSERT_TRUE(cert.ok);
  SimEngine sim(kSteady);
  ASSERT_TRUE(sim.ok());
  for (bool buffering : {true, false}) {
    Nginx proxy({.upstream_port = sim.port(), .cert = &cert, .buffering = buffering});
    ASSERT_TRUE(proxy.ok()) << proxy.error_log();
    Outcome run = run_at_one(proxy.url(), {{"SSL_CERT_FILE", cert.cert}, {"SSL_CERT_DIR", "/nonexistent"}});
    EXPECT_EQ(run.r.status, 0) << run.r.err << proxy.error_log();
    EXPECT_TRUE(run.ok_result) << "buffering " << buffering;
    if (buffering) {
      EXPECT_TRUE(warned(run.r)) << run.r.err;
      EXPECT_NE(run.r.err.find("nginx: proxy_buffering off"), std::string::npos);
    } else {
      EXPECT_TRUE(quiet_about_bursts(run.r)) << run.r.err;
    }
  }
}

}  // namespace
}  // namespace corvel::e2e
