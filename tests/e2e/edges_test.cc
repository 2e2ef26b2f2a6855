// The real program at the edges between it and the machine it runs on: logs
// named like the files it reads, FIFOs on every path, an open-file limit
// below what the job needs, and job values that would only fail late.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process.h"

namespace corvel::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string corpus_dir() { return std::string(CORVEL_REPO_DIR) + "/prompt-corpus/bench-v2"; }

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Nothing listens here: a run that got as far as sending would fail loudly.
constexpr const char* kNoEngine = "http://127.0.0.1:9";

json job_for(const std::string& url, json extra = json::object()) {
  json job = {{"baseUrl", url}, {"model", "sim-model"}, {"profile", "balanced"}};
  job.update(extra);
  return job;
}

std::vector<std::string> argv_for(const std::string& job_path, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {harness_path(), "--job", job_path, "--corpus-dir", corpus_dir()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// A log that names the job, the trace or the corpus, or that shares its file
// with the other log, is a usage error naming both before anything is
// written: the inputs keep every byte.
TEST(Outputs, ALogNamingAnInputOrTheOtherLogIsRefused) {
  const std::string trace_text = R"({"timestamp":0,"input_length":10,"output_length":2})" "\n";
  const std::string trace_path = write_temp_file("trace.jsonl", trace_text);
  const std::string dir = trace_path.substr(0, trace_path.rfind('/'));
  const std::string job_path = dir + "/job.json";
  const std::string job_text = job_for(kNoEngine, {{"arrival", {{"trace", {{"path", "trace.jsonl"}}}}}}).dump();
  write_file(job_path, job_text);
  struct Case {
    std::vector<std::string> options;
    std::string said;
  };
  const Case cases[] = {
      {{"--requests", job_path}, "--requests names the job file (" + job_path + ")"},
      {{"--server-metrics", dir + "/../" + dir.substr(dir.rfind('/') + 1) + "/trace.jsonl"},
       "--server-metrics names the trace file (" + trace_path + ")"},
      {{"--requests", corpus_dir() + "/balanced.jsonl"}, "--requests names the corpus file ("},
      {{"--requests", dir + "/new.jsonl", "--server-metrics", dir + "/./new.jsonl"},
       "--requests and --server-metrics name the same file (" + dir + "/new.jsonl, " + dir + "/./new.jsonl)"},
  };
  const std::string corpus_before = read_text(corpus_dir() + "/balanced.jsonl");
  for (const Case& c : cases) {
    RunResult r = run_program(argv_for(job_path, c.options));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find("usage error: " + c.said), std::string::npos) << r.err;
  }
  EXPECT_EQ(read_text(job_path), job_text);
  EXPECT_EQ(read_text(trace_path), trace_text);
  EXPECT_EQ(read_text(corpus_dir() + "/balanced.jsonl"), corpus_before);
  EXPECT_FALSE(std::ifstream(dir + "/new.jsonl").good()) << "nothing is created before the check";
  // /dev/null may take both logs: a device is no file to overwrite.
  RunResult both = run_program(argv_for(job_path, {"--requests", "/dev/null", "--server-metrics", "/dev/null"}));
  EXPECT_EQ(both.err.find("usage error"), std::string::npos) << both.err;
}

// A log that the file system stops part-way (here a file-size limit, as a
// full disk would): said at once, said again as the run's last line, and the
// file ends on its last whole line; the run itself goes on to its result.
TEST(Outputs, ALogCutPartWayIsSaidTwiceAndEndsOnAWholeLine) {
  SimEngine sim({"--step-base-ms", "0.05", "--step-per-seq-ms", "0.01"});
  ASSERT_TRUE(sim.ok());
  const std::string job_path =
      write_temp_file("job.json", job_for(sim.url(), {{"objective", "interactive"}, {"maxParallel", 2}}).dump());
  const std::string log = job_path.substr(0, job_path.rfind('/')) + "/requests.jsonl";
  RunResult r = run_program({"/usr/bin/prlimit", "--fsize=30000", harness_path(), "--job", job_path, "--corpus-dir",
                             corpus_dir(), "--requests", log});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"event\":\"result\""), std::string::npos);
  EXPECT_NE(r.err.find("[bench] request log: writing " + log + " failed (File too large); no more requests are "
                       "logged, the run goes on\n"),
            std::string::npos)
      << r.err;
  const std::string last = "[bench] the request log " + log +
                           " is incomplete: writing it failed (File too large); it ends at its last whole line\n";
  ASSERT_GE(r.err.size(), last.size());
  EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last) << r.err;
  const std::string text = read_text(log);
  ASSERT_FALSE(text.empty());
  EXPECT_LE(text.size(), 30000u);
  EXPECT_EQ(text.back(), '\n');
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) EXPECT_TRUE(json::accept(line)) << line;

  // The report calls such a log truncated and uses its whole points, rather
  // than setting it aside as another run's.
  const std::string report = harness_path().substr(0, harness_path().rfind('/')) + "/gpu-corvel-report";
  if (::access(report.c_str(), X_OK) != 0) GTEST_SKIP() << "no report program in this build";
  const std::string run = job_path.substr(0, job_path.rfind('/')) + "/run.jsonl";
  write_file(run, r.out);
  RunResult shown = run_program({report, run, "--requests", log});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("the request log " + log + " is truncated: it ends "), std::string::npos)
      << shown.out;
  EXPECT_EQ(shown.out.find("is not this run's"), std::string::npos) << shown.out;
}

// A FIFO on every path ends the run at once with words saying why, whether
// nothing writes it (the job, the trace) or nothing reads it (the logs).
TEST(Fifos, NoPathHoldsTheRunSilently) {
  const std::string job_path = write_temp_file("job.json", job_for(kNoEngine).dump());
  const std::string dir = job_path.substr(0, job_path.rfind('/'));
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string trace_job = dir + "/trace-job.json";
  write_file(trace_job, job_for(kNoEngine, {{"arrival", {{"trace", {{"path", "fifo"}}}}}}).dump());
  struct Case {
    std::vector<std::string> argv;
    std::string said;
  };
  const Case cases[] = {
      {argv_for(fifo), "job file could not be read: " + fifo + " is a FIFO, not a regular file"},
      {argv_for(trace_job), "job is invalid: trace file " + fifo + " is a FIFO, not a regular file"},
      {argv_for(job_path, {"--requests", fifo}), "usage error: --requests names a FIFO that nothing reads (" + fifo},
      {argv_for(job_path, {"--server-metrics", fifo}),
       "usage error: --server-metrics names a FIFO that nothing reads (" + fifo},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    RunResult r = run_program(c.argv, {}, std::chrono::seconds(20));
    EXPECT_FALSE(r.killed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
}

// A FIFO that something reads is a fine log: the run goes on and the reader
// gets every line.
TEST(Fifos, AReadFifoTakesTheRequestLog) {
  SimEngine sim({"--step-base-ms", "0.05", "--step-per-seq-ms", "0.01"});
  ASSERT_TRUE(sim.ok());
  const std::string job_path = write_temp_file("job.json", job_for(sim.url(), {{"objective", "interactive"},
                                                                               {"maxParallel", 1}}).dump());
  const std::string fifo = job_path.substr(0, job_path.rfind('/')) + "/log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  std::atomic<bool> done{false};
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 100);
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      else if (done.load()) break;
    }
  });
  RunResult r = run_program(argv_for(job_path, {"--requests", fifo}));
  done.store(true);
  reader.join();
  ::close(fd);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"event\":\"result\""), std::string::npos);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), '\n');
  EXPECT_NE(got.find("\"phase\":\"ladder\""), std::string::npos);
}

// Below the job's need the limit is the operator's to raise: said before
// anything is sent, with the figure. An open loop without a cap that runs
// into it mid-point is the harness's failure, never the engine's.
TEST(DescriptorLimit, BelowTheJobsNeedIsNeverChargedToTheEngine) {
  const std::string closed = write_temp_file("job.json", job_for(kNoEngine, {{"maxParallel", 1024}}).dump());
  RunResult refused = run_program({"/usr/bin/prlimit", "--nofile=128:128", harness_path(), "--job", closed,
                                   "--corpus-dir", corpus_dir()});
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_TRUE(refused.out.empty()) << refused.out;
  EXPECT_NE(refused.err.find("usage error: the open-file limit is 128 descriptors, below the "), std::string::npos)
      << refused.err;
  // A point sends at most the corpus's 1000 prompts: no more streams than that.
  EXPECT_NE(refused.err.find("(1000 connections at maxParallel 1024 and the harness's own "), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("`ulimit -n 10"), std::string::npos) << refused.err;

#if defined(__SANITIZE_ADDRESS__)
  // With the descriptor table full the sanitizer runtime itself fails, not
  // the harness. UBSan's vptr check, on a miss in its type cache, asks whether
  // the object's vtable is readable by writing it into a pipe; with no
  // descriptor left pipe2() fails with EMFILE, the memory counts as
  // unreadable and a sound downcast is reported ("downcast of address ...
  // which does not point to an object of type 'B'; object has invalid vptr;
  // <memory cannot be printed>"), which halt_on_error makes fatal. Shown
  // outside this project with a ten-line program built with this build's
  // flags (-fsanitize=address,undefined -fno-sanitize-recover=undefined):
  // with its descriptors free a static_cast<Derived*> of a Derived passes
  // silently; after open("/dev/null") until EMFILE the same cast and every
  // virtual call after it are reported, and strace shows each report preceded
  // by pipe2(...) = -1 EMFILE. A UBSan suppressions file (vptr_check:*) did
  // not quiet it, and LeakSanitizer at exit, which must open /proc/self/task,
  // fails the same way ("Can't open /proc/N/task for reading"). The check
  // before the run above still runs here; the plain build runs this half.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  // Requests that each take a few hundred milliseconds, 400 a second: far more
  // in flight than 100 descriptors allow.
  SimEngine sim({"--max-running", "1024", "--step-base-ms", "5"});
  ASSERT_TRUE(sim.ok());
  const std::string open = write_temp_file(
      "job.json", job_for(sim.url(), {{"arrival", {{"rates", {400}}, {"requests", 600}}}}).dump());
  RunResult r = run_program({"/usr/bin/prlimit", "--nofile=100:100", harness_path(), "--job", open, "--corpus-dir",
                             corpus_dir()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out.find("\"event\":\"result\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("connection_failed"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("harness failure: usage error: the harness ran short of its own resources at open_loop "
                       "rate=400/s: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("requests could not open a connection (Too many open files); these are not the engine's "
                       "failures"),
            std::string::npos)
      << r.err;
}

// What the job can make large fails as a job error before anything is sent,
// and a mistyped top-level key is said first.
TEST(JobEdges, HugeBlockTokensAndTyposAreSaidBeforeAnythingIsSent) {
  const std::string trace = write_temp_file("trace.jsonl", R"({"timestamp":0,"input_length":10,"output_length":2})");
  RunResult huge = run_program(argv_for(write_temp_file(
      "job.json", job_for(kNoEngine, {{"arrival", {{"trace", {{"path", trace}, {"blockTokens", 4294967295u}}}}}})
                      .dump())));
  EXPECT_EQ(huge.status, 1);
  EXPECT_NE(huge.err.find("job is invalid: arrival.trace.blockTokens must be at most 4194304, not 4294967295"),
            std::string::npos)
      << huge.err;
  EXPECT_EQ(huge.err.find("warm-up"), std::string::npos) << huge.err;

  SimEngine sim({"--step-base-ms", "0.05", "--step-per-seq-ms", "0.01"});
  ASSERT_TRUE(sim.ok());
  RunResult typo = run_program(argv_for(write_temp_file(
      "job.json", job_for(sim.url(), {{"objective", "interactive"}, {"maxParalel", 2}}).dump())));
  EXPECT_EQ(typo.status, 0) << typo.err;
  EXPECT_EQ(typo.err.rfind("[bench] the job's member \"maxParalel\" is not one this harness reads and is ignored; "
                           "the nearest known member is \"maxParallel\"\n",
                           0),
            0u)
      << typo.err;
}

// Half the answers are HTTP 500 and the rest are fast: latency holds on the
// completed requests, and neither the live view nor the report calls a point
// good for it. The result line keeps the suite's own verdict.
TEST(FailedShare, LatencyAloneIsNeverCalledGood) {
  // Every other request after the warm-up and the probe.
  std::string numbers;
  for (int k = 7; k < 4000; k += 2) numbers += (numbers.empty() ? "" : ",") + std::to_string(k);
  SimEngine sim({"--step-base-ms", "0.05", "--step-per-seq-ms", "0.01", "--fault", "http_error=500,100@req:" + numbers});
  ASSERT_TRUE(sim.ok());
  const std::string job_path =
      write_temp_file("job.json", job_for(sim.url(), {{"objective", "interactive"}, {"maxParallel", 2}}).dump());
  const std::string dir = job_path.substr(0, job_path.rfind('/'));
  RunResult r = run_program(argv_for(job_path, {"--requests", dir + "/requests.jsonl"}));
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream err(r.err);
  int points = 0;
  for (std::string line; std::getline(err, line);) {
    // The end line of a point, not the line that starts it.
    if (line.rfind("[bench] ladder c=", 0) != 0 || line.find(" ok") == std::string::npos) continue;
    ++points;
    EXPECT_EQ(line.find("SLO holds"), std::string::npos) << line;
    EXPECT_NE(line.find("latency within the SLO's bounds, but "), std::string::npos) << line;
  }
  EXPECT_GE(points, 2) << r.err;
  EXPECT_EQ(r.err.find("the SLO holds up to"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("on latency alone: latency within the SLO's bounds, but "), std::string::npos) << r.err;

  const std::string report = harness_path().substr(0, harness_path().rfind('/')) + "/gpu-corvel-report";
  if (::access(report.c_str(), X_OK) != 0) GTEST_SKIP() << "no report program in this build";
  write_file(dir + "/run.jsonl", r.out);
  RunResult shown = run_program({report, dir + "/run.jsonl", "--requests", dir + "/requests.jsonl"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("latency within the SLO's bounds, but "), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find(" holds "), std::string::npos) << shown.out;
}

// A trace whose lines share one instant is sent at once: it has no target
// rate (null, no shortfall), and says so rather than "rate=0/s".
TEST(JobEdges, ATraceAtOneInstantHasNoRate) {
  SimEngine sim({"--step-base-ms", "0.05", "--step-per-seq-ms", "0.01"});
  ASSERT_TRUE(sim.ok());
  std::string lines;
  for (int i = 0; i < 5; ++i) lines += R"({"timestamp":100,"input_length":20,"output_length":4})" "\n";
  const std::string trace = write_temp_file("trace.jsonl", lines);
  RunResult r = run_program(argv_for(
      write_temp_file("job.json", job_for(sim.url(), {{"arrival", {{"trace", {{"path", trace}}}}}}).dump())));
  ASSERT_EQ(r.status, 0) << r.err;
  json point;
  for (const std::string& line : lines_of(r.out)) {
    const json e = json::parse(line);
    if (e["event"] == "rate_point") point = e;
  }
  ASSERT_TRUE(point.is_object()) << r.out;
  EXPECT_TRUE(point["rate"].is_null()) << point.dump();
  EXPECT_TRUE(point["summary"]["target_rate"].is_null()) << point.dump();
  EXPECT_TRUE(point["summary"]["rate_shortfall"].is_null()) << point.dump();
  EXPECT_NE(r.err.find("[bench] trace all at once: 5/5 ok"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("rate=0/s"), std::string::npos) << r.err;
}

// Open-loop conversations whose first request fails: the rate counts
// conversation starts (the target's unit), the record says how many turns
// went out, and the turn never sent has its log line and its words.
TEST(Sessions, OpenLoopCountsConversationStartsAndTurnsNeverSent) {
  // Requests 0-4 are the warm-up, 5 the probe, 6 the first conversation's first turn.
  SimEngine sim({"--step-base-ms", "0.05", "--step-per-seq-ms", "0.01", "--fault", "http_error=500,8@req:6"});
  ASSERT_TRUE(sim.ok());
  const std::string job_path = write_temp_file(
      "job.json", job_for(sim.url(), {{"arrival", {{"rates", {10}}, {"requests", 8}, {"distribution", "constant"}}},
                                      {"workload", {{"api", "chat"}, {"sessions", {{"turns", 3}}}}}})
                      .dump());
  const std::string log = job_path.substr(0, job_path.rfind('/')) + "/requests.jsonl";
  RunResult r = run_program(argv_for(job_path, {"--requests", log}));
  ASSERT_EQ(r.status, 0) << r.err;
  json point;
  for (const std::string& line : lines_of(r.out)) {
    const json e = json::parse(line);
    if (e["event"] == "rate_point") point = e["summary"];
  }
  ASSERT_TRUE(point.is_object()) << r.out;
  // 8 conversations at 10/s: 7 intervals of 100 ms; counting turns read about 3 times that.
  EXPECT_NEAR(point["achieved_rate"].get<double>(), 10.0, 1.0) << point.dump();
  EXPECT_EQ(point["rate_shortfall"], nullptr);
  EXPECT_EQ(point["turns_planned"], 24);
  EXPECT_EQ(point["turns_sent"], 22);
  EXPECT_EQ(point["completed"], 21);
  EXPECT_NE(r.err.find("21/24 ok, 3 failed (http_error 1, not_sent 2)"), std::string::npos) << r.err;
  int not_sent = 0, lines = 0;
  std::istringstream in(read_text(log));
  for (std::string line; std::getline(in, line);) {
    const json l = json::parse(line);
    if (l["phase"] != "open_loop") continue;
    ++lines;
    if (l["failure"] != "not_sent") continue;
    ++not_sent;
    EXPECT_EQ(l["session"], 0) << line;
    EXPECT_GE(l["turn"].get<int>(), 2) << line;
  }
  EXPECT_EQ(lines, 24);
  EXPECT_EQ(not_sent, 2);
}

}  // namespace
}  // namespace corvel::e2e
