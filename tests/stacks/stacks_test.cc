// The harness against the HTTP stacks engines are really served on, each
// started here from Debian's packages: a FastAPI/uvicorn app (uvicorn writes a
// stream's chunked terminator in a write of its own), a server on Node's http
// module, and nginx in front of the app, in plain HTTP and with TLS. For each,
// a throughput run keeps one connection per worker (the warm-up's and probe's
// are reused), and runs the same through "localhost" as through "127.0.0.1".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "local_servers.h"
#include "process.h"

extern char** environ;

namespace corvel::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kNode = "/usr/bin/node";
constexpr int kMaxParallel = 4;

std::string stacks_dir() { return source_dir() + "/tests/stacks"; }

// A server that prints "listening on http://HOST:PORT" when it accepts, and
// ends by itself when its standard input (a pipe held here) closes: also when
// this test dies.
class StackServer {
 public:
  explicit StackServer(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    std::string seen;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
      std::smatch m;
      if (std::regex_search(seen, m, std::regex(R"(listening on http://[^:]+:(\d+)\n)"))) {
        port_ = static_cast<uint16_t>(std::stoi(m[1]));
        break;
      }
    }
    close(out[0]);
  }
  ~StackServer() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ <= 0) return;
    for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
    if (kill(pid_, SIGKILL) == 0) waitpid(pid_, nullptr, 0);
  }
  StackServer(const StackServer&) = delete;
  StackServer& operator=(const StackServer&) = delete;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  uint16_t port_ = 0;
};

uint64_t app_connections(uint16_t port) {
  json j = json::parse(http_get(port, "/stats"), nullptr, false);
  return j.is_object() ? j.value("connections", uint64_t{0}) : 0;
}

struct Run {
  bool ok = false;          // the run ended with an ok result
  size_t points = 0;        // ladder points
  uint64_t completed = 0;   // requests completed over the points
  uint64_t connections = 0; // connections the server took from the harness
  std::string err;
};

// A throughput run to kMaxParallel against `base_url`; `connections` reads the
// server's count of connections taken so far.
template <typename Count>
Run run_throughput(const std::string& base_url, Count connections, const std::map<std::string, std::string>& env = {}) {
  std::string corpus;
  for (int i = 0; i < 20; ++i)
    corpus += R"({"prompt":"Tell a short story about bridge number )" + std::to_string(i) + R"(."})" "\n";
  const std::string corpus_path = write_temp_file("balanced.jsonl", corpus);
  json job = {{"baseUrl", base_url},        {"model", "sim-model"},        {"profile", "balanced"},
              {"objective", "throughput"}, {"maxParallel", kMaxParallel}};
  const std::string job_path = write_temp_file("job.json", job.dump());
  const uint64_t before = connections();
  RunResult r = run_program(
      {harness_path(), "--job", job_path, "--corpus-dir", corpus_path.substr(0, corpus_path.rfind('/'))}, env,
      std::chrono::seconds(240));
  Run run;
  run.connections = connections() - before;
  run.err = r.err;
  for (const std::string& line : lines_of(r.out)) {
    json j = json::parse(line);
    if (j["event"] == "point" && j["phase"] == "ladder") {
      ++run.points;
      run.completed += static_cast<uint64_t>(j["summary"]["completed"].get<double>());
    }
    if (j["event"] == "result") run.ok = j["status"] == "ok";
  }
  return run;
}

// Through a name and through its address: both ok, the same points and
// requests, and one connection per worker of the widest point (the warm-up's
// and probe's reused; at most those two more).
void expect_kept(const Run& by_address, const Run& by_name) {
  for (const Run* r : {&by_address, &by_name}) {
    EXPECT_TRUE(r->ok) << r->err;
    EXPECT_GE(r->connections, static_cast<uint64_t>(kMaxParallel)) << r->err;
    EXPECT_LE(r->connections, static_cast<uint64_t>(kMaxParallel + 2)) << r->completed << " requests\n" << r->err;
    // The harness tells its user what it opened (a proxy's own count also
    // holds the test's status queries), and that it kept them.
    const std::string told = "[bench] connections: ";
    const size_t at = r->err.find(told);
    ASSERT_NE(at, std::string::npos) << r->err;
    const uint64_t opened = std::stoull(r->err.substr(at + told.size()));
    EXPECT_TRUE(opened >= kMaxParallel && opened <= kMaxParallel + 2 && opened <= r->connections) << r->err;
    EXPECT_NE(r->err.find(" for at most " + std::to_string(kMaxParallel) + " streams at once; none given up", at),
              std::string::npos)
        << r->err;
  }
  EXPECT_EQ(by_name.points, by_address.points);
  EXPECT_EQ(by_name.completed, by_address.completed);
  EXPECT_EQ(by_name.connections, by_address.connections);
}

void both_spellings(const std::string& scheme, uint16_t port, const std::function<uint64_t()>& connections,
                    const std::map<std::string, std::string>& env = {}) {
  const std::string tail = ":" + std::to_string(port);
  Run by_address = run_throughput(scheme + "://127.0.0.1" + tail, connections, env);
  Run by_name = run_throughput(scheme + "://localhost" + tail, connections, env);
  expect_kept(by_address, by_name);
}

TEST(Stacks, UvicornKeepsOneConnectionPerWorker) {
  StackServer app({kPython, stacks_dir() + "/uvicorn_app.py", "--gap-ms", "0"});
  ASSERT_TRUE(app.ok());
  both_spellings("http", app.port(), [&] { return app_connections(app.port()); });
}

TEST(Stacks, NodeKeepsOneConnectionPerWorker) {
  StackServer app({kNode, stacks_dir() + "/node_server.js", "--gap-ms", "0"});
  ASSERT_TRUE(app.ok());
  both_spellings("http", app.port(), [&] { return app_connections(app.port()); });
}

TEST(Stacks, NginxInFrontOfUvicornKeepsOneConnectionPerWorker) {
  StackServer app({kPython, stacks_dir() + "/uvicorn_app.py", "--gap-ms", "0"});
  ASSERT_TRUE(app.ok());
  Nginx proxy({.upstream_port = app.port(), .upstream_keepalive = true});
  ASSERT_TRUE(proxy.ok());
  both_spellings("http", proxy.port(), [&] { return proxy.accepts(); });
}

TEST(Stacks, NginxWithTlsInFrontOfUvicornKeepsOneConnectionPerWorker) {
  Certificate cert;
  ASSERT_TRUE(cert.ok);
  StackServer app({kPython, stacks_dir() + "/uvicorn_app.py", "--gap-ms", "0"});
  ASSERT_TRUE(app.ok());
  Nginx proxy({.upstream_port = app.port(), .cert = &cert, .upstream_keepalive = true});
  ASSERT_TRUE(proxy.ok());
  both_spellings("https", proxy.port(), [&] { return proxy.accepts(); },
                 {{"SSL_CERT_FILE", cert.cert}, {"SSL_CERT_DIR", "/nonexistent"}});
}

// An interactive run of chat requests (engines parse reasoning and tool calls
// in chat answers) against `base_url`, with its request log.
struct LoggedRun {
  RunResult r;
  std::string status;          // the result's, empty without one
  std::vector<json> measured;  // request-log lines of measured points
};

LoggedRun run_chat_logged(const std::string& base_url) {
  std::string corpus;
  for (int i = 0; i < 20; ++i)
    corpus += R"({"prompt":"What is the weather on bridge number )" + std::to_string(i) + R"(?"})" "\n";
  const std::string corpus_path = write_temp_file("balanced.jsonl", corpus);
  const std::string log = write_temp_file("requests.jsonl", "");
  json job = {{"baseUrl", base_url},         {"model", "sim-model"},  {"profile", "balanced"},
              {"objective", "interactive"}, {"maxParallel", 2},      {"workload", {{"api", "chat"}}}};
  LoggedRun run{run_program({harness_path(), "--job", write_temp_file("job.json", job.dump()), "--corpus-dir",
                             corpus_path.substr(0, corpus_path.rfind('/')), "--requests", log},
                            {}, std::chrono::seconds(240)),
                {}, {}};
  for (const std::string& line : lines_of(run.r.out)) {
    json j = json::parse(line);
    if (j["event"] == "result") run.status = j["status"];
  }
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line);
    if (!j["point"].is_null()) run.measured.push_back(j);
  }
  return run;
}

// A reasoning model (either member) and an agent's tool calls through uvicorn
// are measured, not disqualified: every delta is a timed piece, and a
// reasoning answer's own start is logged beside its TTFT.
TEST(Stacks, UvicornReasoningAndToolCallsAreMeasured) {
  struct Case {
    std::vector<std::string> mode;
    std::optional<uint32_t> reasoning;
  } cases[] = {
      {{"--mode", "reasoning", "--reasoning-pieces", "5"}, 5},
      {{"--mode", "reasoning", "--reasoning-pieces", "5", "--reasoning-field", "reasoning"}, 5},
      {{"--mode", "tools"}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {kPython, stacks_dir() + "/uvicorn_app.py", "--gap-ms", "0"};
    args.insert(args.end(), c.mode.begin(), c.mode.end());
    SCOPED_TRACE(args.back());
    StackServer app(args);
    ASSERT_TRUE(app.ok());
    LoggedRun run = run_chat_logged("http://127.0.0.1:" + std::to_string(app.port()));
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    EXPECT_EQ(run.status, "ok") << run.r.err;
    ASSERT_FALSE(run.measured.empty());
    for (const json& r : run.measured) {
      ASSERT_TRUE(r["failure"].is_null()) << r.dump().substr(0, 400);
      EXPECT_EQ(r["itl_ms"].size() + 1, r["output_tokens"].get<size_t>());  // every delta was a piece
      if (c.reasoning) {
        EXPECT_EQ(r["reasoning_tokens"], *c.reasoning);
        // Written without gaps, the answer may arrive in the same read as the
        // reasoning before it, and so at the same instant.
        EXPECT_GE(r["answer_ttft_ms"].get<double>(), r["ttft_ms"].get<double>());
      } else {
        EXPECT_TRUE(r["reasoning_tokens"].is_null());
        EXPECT_TRUE(r["answer_ttft_ms"].is_null());
      }
    }
  }
}

// A request that dies mid-generation behind uvicorn is told in the engine's
// words, never as an engine that ignores its output budget.
TEST(Stacks, UvicornInStreamErrorIsToldInTheEnginesWords) {
  StackServer app({kPython, stacks_dir() + "/uvicorn_app.py", "--gap-ms", "0", "--mode", "error", "--error-after", "3"});
  ASSERT_TRUE(app.ok());
  LoggedRun run = run_chat_logged("http://127.0.0.1:" + std::to_string(app.port()));
  EXPECT_NE(run.r.err.find("[bench]   request 0: the engine reported an error mid-stream: CUDA out of memory. Tried "
                           "to allocate 2.00 GiB\n"),
            std::string::npos)
      << run.r.err;
  EXPECT_EQ(run.r.err.find("min_tokens"), std::string::npos) << run.r.err;
  ASSERT_FALSE(run.measured.empty()) << run.r.err;
  for (const json& r : run.measured) {
    EXPECT_EQ(r["failure"], "connection_interrupted");
    EXPECT_EQ(r["engine_error"], "CUDA out of memory. Tried to allocate 2.00 GiB");
  }
}

}  // namespace
}  // namespace corvel::e2e
