// The live view of the real program against the simulated engine, seen the
// way a person sees it: standard error on a pseudo-terminal (one status line
// redrawn, end lines left behind), in a file (no escape codes; start,
// heartbeat and end lines) and closed. The event stream on standard output is
// the same in all three. An interrupted run names the point it cut.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

enum class Stderr { terminal, file, closed };

struct Outcome {
  int wait_status = 0;
  std::string err;  // what standard error showed
  std::string out;  // the event stream
  std::string out_path;
};

std::string corpus_dir() {
  static std::string dir = [] {
    std::string balanced;
    for (int i = 0; i < 20; ++i)
      balanced += R"({"prompt":"Describe item )" + std::to_string(i) + R"( of the inventory in two sentences."})" "\n";
    std::string path = write_temp_file("balanced.jsonl", balanced);
    return path.substr(0, path.rfind('/'));
  }();
  return dir;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Starts the harness on a small interactive job (two points: c=1 and c=4)
// with standard output in a file and standard error as `mode` says. `watch`
// is called with the child's pid and what standard error showed so far, and
// returns true once it has done its part. `job_extra` adds members to the job;
// `columns` is the terminal's width.
Outcome run_harness(const std::string& url, Stderr mode, const std::vector<std::string>& env,
                    const std::function<bool(pid_t, const std::string&)>& watch = {},
                    const json& job_extra = json::object(), unsigned short columns = 200) {
  json job = {{"profile", "balanced"}, {"objective", "interactive"}, {"maxParallel", 4}, {"baseUrl", url},
              {"model", "sim-model"}};
  job.update(job_extra);
  std::string job_path = write_temp_file("job.json", job.dump());
  Outcome o;
  o.out_path = job_path.substr(0, job_path.rfind('/')) + "/events.jsonl";
  std::string err_path = o.out_path + ".err";
  int out_fd = open(o.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err_fd = mode == Stderr::file ? open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
  int master = -1, slave = -1;
  if (mode == Stderr::terminal) {
    winsize ws{.ws_row = 24, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  }
  std::vector<std::string> args = {harness_path(), "--job", job_path, "--corpus-dir", corpus_dir()};
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out_fd, 1);
    if (mode == Stderr::terminal) dup2(slave, 2);
    if (mode == Stderr::file) dup2(err_fd, 2);
    if (mode == Stderr::closed) close(2);
    unsetenv("NO_COLOR");
    for (const std::string& kv : env) putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (slave >= 0) close(slave);
  bool watched = !watch;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    if (master >= 0) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) o.err.append(buf, static_cast<size_t>(n));
        else { close(master); master = -1; }  // EIO once the child is gone
      }
    } else {
      std::this_thread::sleep_for(20ms);
      if (mode == Stderr::file) o.err = slurp(err_path);
    }
    if (!watched) watched = watch(pid, o.err);
    int status = 0;
    if (master < 0 && waitpid(pid, &status, WNOHANG) == pid) {
      o.wait_status = status;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &o.wait_status, 0);
      ADD_FAILURE() << "the run did not end";
      break;
    }
  }
  close(out_fd);
  if (err_fd >= 0) close(err_fd);
  if (mode == Stderr::file) o.err = slurp(err_path);
  o.out = slurp(o.out_path);
  return o;
}

// The event stream's shape: each event with its phase and concurrency.
std::vector<std::string> shape(const std::string& out) {
  std::vector<std::string> s;
  for (const std::string& line : lines_of(out)) {
    json e = json::parse(line);
    std::string item = e["event"].get<std::string>();
    if (e.contains("phase")) item += ":" + e["phase"].get<std::string>();
    if (e.contains("concurrency")) item += "@" + e["concurrency"].dump();
    if (e.contains("status")) item += "=" + e["status"].get<std::string>();
    s.push_back(item);
  }
  return s;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// A fast engine: the points are sized to last seconds at the speed the probe
// measured, so each lasts a second or two, long enough for several redraws.
const std::vector<std::string> kFast = {"--step-base-ms", "0.05", "--step-per-seq-ms", "0.01"};

TEST(LiveView, TerminalFileAndClosedStderrShowTheSameEventStream) {
  SimEngine sim(kFast);
  ASSERT_TRUE(sim.ok());
  // The controller's reading of a small machine: a warning the summary explains.
  const json small_machine = {{"cpuPhysicalCores", 2}};
  Outcome tty = run_harness(sim.url(), Stderr::terminal, {}, {}, small_machine);
  Outcome file = run_harness(sim.url(), Stderr::file, {"CORVEL_LIVE_HEARTBEAT_MS=100"}, {}, small_machine);
  Outcome closed = run_harness(sim.url(), Stderr::closed, {}, {}, small_machine);
  for (const Outcome* o : {&tty, &file, &closed}) {
    ASSERT_TRUE(WIFEXITED(o->wait_status) && WEXITSTATUS(o->wait_status) == 0) << o->err;
  }
  const std::vector<std::string> expected = {"phase:warmup", "phase:probe",  "phase:ladder", "point:ladder@1",
                                             "point:ladder@4", "result=ok"};
  EXPECT_EQ(shape(closed.out), expected);
  EXPECT_EQ(shape(tty.out), expected);
  EXPECT_EQ(shape(file.out), expected);

  // On the terminal: the status line redrawn in place, in colour, then the end
  // lines left behind (the terminal turns \n into \r\n).
  EXPECT_GE(occurrences(tty.err, "\r\x1b[2K\x1b[1mladder c=1\x1b[0m \u00b7 "), 2u) << tty.err;
  EXPECT_NE(tty.err.find(" done \u00b7 "), std::string::npos);
  EXPECT_NE(tty.err.find("[bench] ladder c=1: 75/75 ok"), std::string::npos) << tty.err;
  EXPECT_NE(tty.err.find("\x1b[32mSLO holds\x1b[0m"), std::string::npos);
  EXPECT_NE(tty.err.find("[bench] run ended: status ok"), std::string::npos);
  EXPECT_NE(tty.err.find("went to " + tty.out_path), std::string::npos);
  EXPECT_EQ(tty.err.find("[bench] ladder c=1: sending"), std::string::npos) << "no start line on a terminal";

  // In a file: no escape codes, no redrawing; a start line, heartbeats, the end line.
  EXPECT_EQ(file.err.find('\x1b'), std::string::npos) << file.err;
  EXPECT_EQ(file.err.find('\r'), std::string::npos);
  EXPECT_NE(file.err.find("[bench] ladder c=1: sending 75 requests, 1 at a time\n"), std::string::npos) << file.err;
  EXPECT_GE(occurrences(file.err, "[bench] ladder c=1 \u00b7 "), 2u) << file.err;
  EXPECT_NE(file.err.find("[bench] ladder c=1: 75/75 ok \u00b7 p99 TTFT "), std::string::npos);
  EXPECT_NE(file.err.find("[bench] ladder: concurrency 1 and 4\n"), std::string::npos);
  EXPECT_NE(file.err.find("[bench] probe: first token in "), std::string::npos);
  EXPECT_NE(file.err.find("[bench] run ended: status ok"), std::string::npos);
  EXPECT_NE(file.err.find("[bench] warning: cpu_below_floor: the machine has only 2 physical CPU cores, fewer than 4"),
            std::string::npos)
      << file.err;
  EXPECT_EQ(file.err.find("are in the result event"), std::string::npos) << "the warnings are explained instead";
  for (const std::string& line : lines_of(file.err))
    EXPECT_FALSE(json::parse(line, nullptr, false).is_object()) << "an event line on standard error: " << line;
}

// On a narrow terminal every redrawn status line fits its width, losing
// whole parts from its end rather than being cut mid-word.
TEST(LiveView, StatusLineFitsANarrowTerminal) {
  SimEngine sim(kFast);
  ASSERT_TRUE(sim.ok());
  Outcome tty = run_harness(sim.url(), Stderr::terminal, {"NO_COLOR=1"}, {}, json::object(), 48);
  ASSERT_TRUE(WIFEXITED(tty.wait_status) && WEXITSTATUS(tty.wait_status) == 0) << tty.err;
  size_t redraws = 0;
  for (size_t at = 0; (at = tty.err.find("\r\x1b[2K", at)) != std::string::npos; ++redraws) {
    at += 5;
    const std::string status = tty.err.substr(at, tty.err.find_first_of("\r\n", at) - at);
    // The line cleared for an end line, which is left behind and may wrap.
    if (status.empty() || status.rfind("[bench] ", 0) == 0) continue;
    size_t width = 0;
    for (unsigned char c : status) width += (c & 0xc0) != 0x80;
    EXPECT_LE(width, 47u) << status;
    EXPECT_NE(status.back(), ' ') << status;
    // Every part is one the status line has whole: each ends as a part ends.
    const std::string last = status.substr(status.rfind(' ') + 1);
    EXPECT_TRUE(last == "done" || last == "flight" || last == "failed" || last == "elapsed" || last == "left" ||
                last == "ms" || last == "tok/s" || last.find("c=") == 0)
        << status;
  }
  EXPECT_GE(redraws, 2u) << tty.err;
}

// An open-loop run shows the target rate where a closed loop shows the
// concurrency: what it has sent and the time left of its window while a rate
// runs, an end line per rate with its verdict, and the highest rate that held.
TEST(LiveView, OpenLoopShowsTheRate) {
  SimEngine sim(kFast);
  ASSERT_TRUE(sim.ok());
  const json open_loop = {{"arrival", {{"rates", {20, 40}}, {"requests", 20}, {"distribution", "constant"}}}};
  Outcome tty = run_harness(sim.url(), Stderr::terminal, {}, {}, open_loop);
  Outcome file = run_harness(sim.url(), Stderr::file, {"CORVEL_LIVE_HEARTBEAT_MS=100"}, {}, open_loop);
  for (const Outcome* o : {&tty, &file}) {
    ASSERT_TRUE(WIFEXITED(o->wait_status) && WEXITSTATUS(o->wait_status) == 0) << o->err;
  }
  const std::vector<std::string> expected = {"phase:warmup",         "phase:probe",          "phase:open_loop",
                                             "rate_point:open_loop", "rate_point:open_loop", "open_loop_result=ok"};
  EXPECT_EQ(shape(tty.out), expected);
  EXPECT_EQ(shape(file.out), expected);

  EXPECT_GE(occurrences(tty.err, "\r\x1b[2K\x1b[1mopen_loop rate=20/s\x1b[0m \u00b7 "), 2u) << tty.err;
  EXPECT_NE(tty.err.find("/20 sent \u00b7 "), std::string::npos);
  EXPECT_NE(tty.err.find("[bench] open_loop rate=40/s: 20/20 ok \u00b7 p99 response TTFT "), std::string::npos);
  EXPECT_EQ(tty.err.find(": sending 20 requests"), std::string::npos) << "no start line on a terminal";

  EXPECT_EQ(file.err.find('\x1b'), std::string::npos) << file.err;
  EXPECT_NE(file.err.find("[bench] open_loop rate=20/s: sending 20 requests at 20/s over about 1.0 s, with no cap "
                          "on requests in flight\n"),
            std::string::npos)
      << file.err;
  EXPECT_GE(occurrences(file.err, "[bench] open_loop rate=20/s \u00b7 "), 2u) << file.err;
  for (const char* rate : {"20", "40"}) {
    const std::string end = std::string("[bench] open_loop rate=") + rate + "/s: 20/20 ok \u00b7 p99 response TTFT ";
    const size_t at = file.err.find(end);
    ASSERT_NE(at, std::string::npos) << file.err;
    const std::string line = file.err.substr(at, file.err.find('\n', at) - at);
    EXPECT_NE(line.find(" \u00b7 SLO holds \u00b7 achieved "), std::string::npos) << line;
  }
  EXPECT_NE(file.err.find("[bench] run ended: status ok; the SLO holds up to 40 requests/s (max_rate_slo)"),
            std::string::npos);
  // As after a closed-loop run, the last line also says what the machine did.
  EXPECT_NE(file.err.find("[bench] the event lines went to " + file.out_path + "; "), std::string::npos) << file.err;
  EXPECT_EQ(file.err.find(" c="), std::string::npos) << "no concurrency in an open-loop run";
}

// NO_COLOR keeps the terminal view (redrawing) but drops the colour.
TEST(LiveView, NoColorOnATerminal) {
  SimEngine sim(kFast);
  ASSERT_TRUE(sim.ok());
  Outcome tty = run_harness(sim.url(), Stderr::terminal, {"NO_COLOR=1"});
  ASSERT_TRUE(WIFEXITED(tty.wait_status) && WEXITSTATUS(tty.wait_status) == 0) << tty.err;
  EXPECT_NE(tty.err.find("\r\x1b[2Kladder c=1 \u00b7 "), std::string::npos) << tty.err;
  EXPECT_EQ(tty.err.find("\x1b[3"), std::string::npos) << tty.err;
  EXPECT_EQ(tty.err.find("\x1b[1m"), std::string::npos);
}

// An engine that is not there: the probe says why, in the system's words.
TEST(LiveView, ProbeFailureSaysWhy) {
  Outcome o = run_harness("http://127.0.0.1:9", Stderr::file, {});
  ASSERT_TRUE(WIFEXITED(o.wait_status) && WEXITSTATUS(o.wait_status) == 1) << o.err;
  EXPECT_NE(o.err.find("[bench] warm-up: 0 of 5 untimed requests answered; the first failure: could not connect to "
                       "the engine: Connection refused\n"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("[bench] probe request failed: \"connection_failed\"\n[bench] probe failed: could not connect "
                       "to the engine: Connection refused\n"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("[bench] run ended without a result; the event lines went to " + o.out_path), std::string::npos);
}

// SIGINT in the middle of a point: the process still ends by the signal, after
// one line naming the cut point and where the events went; every event line
// written is whole.
TEST(LiveView, InterruptNamesTheCutPoint) {
  SimEngine sim({"--step-base-ms", "2", "--step-per-seq-ms", "0.01"});
  ASSERT_TRUE(sim.ok());
  Outcome o = run_harness(sim.url(), Stderr::file, {}, [](pid_t pid, const std::string& err) {
    if (err.find("[bench] ladder c=1: sending") == std::string::npos) return false;
    kill(pid, SIGINT);
    return true;
  });
  ASSERT_TRUE(WIFSIGNALED(o.wait_status)) << o.err;
  EXPECT_EQ(WTERMSIG(o.wait_status), SIGINT);  // a shell reports 130
  const size_t at = o.err.find("[bench] interrupted by SIGINT: ladder c=1 (");
  ASSERT_NE(at, std::string::npos) << o.err;
  EXPECT_NE(o.err.find(" requests) was cut; it has no point event; the event lines so far went to " + o.out_path + "\n",
                       at),
            std::string::npos)
      << o.err;
  EXPECT_EQ(occurrences(o.err, "[bench] interrupted"), 1u);
  ASSERT_FALSE(o.out.empty());
  EXPECT_EQ(o.out.back(), '\n');
  EXPECT_EQ(shape(o.out), (std::vector<std::string>{"phase:warmup", "phase:probe", "phase:ladder"}));
}

}  // namespace
}  // namespace corvel::e2e
