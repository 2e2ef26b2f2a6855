// Streams that arrive in bursts, end to end: the simulated engine batching its
// writes, and Debian's nginx as an HTTPS reverse proxy with its default
// response buffering, each warned on standard error; the same engine streaming
// piece by piece, directly or through nginx with buffering off, not warned.
// The event stream stays a plain run in every case.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process.h"

extern char** environ;

namespace corvel::e2e {
namespace {

using nlohmann::json;

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr std::string_view kWarning = "[bench] warning: pieces arrive in bursts";
constexpr std::string_view kMark = ": bursty stream, ";

// A piece every 5 ms, twelve per answer (75 answers make the point). Slow
// steps keep a piece-by-piece engine piece by piece even on a loaded host,
// where a late timer makes the engine send overdue pieces together.
const std::vector<std::string> kSteady = {"--step-base-ms", "5",      "--step-per-seq-ms", "0",
                                          "--jitter",       "0",      "--fault",           "early_stop=12"};

std::string temp_dir() {
  std::string path = write_temp_file("unused", "");
  return path.substr(0, path.rfind('/'));
}

uint16_t free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

bool accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A self-signed certificate for "localhost", trusted by the harness alone.
struct Certificate {
  std::string dir = temp_dir(), cert = dir + "/cert.pem", key = dir + "/key.pem";
  bool ok = std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                         "-addext subjectAltName=DNS:localhost -keyout " + key + " -out " + cert +
                         " >/dev/null 2>&1").c_str()) == 0;
};

// nginx in the foreground on a free loopback port, proxying HTTPS to
// `upstream` (http://127.0.0.1:PORT), with every file it writes in its own
// temporary directory. Stopped when destroyed.
class Nginx {
 public:
  Nginx(const std::string& upstream, const Certificate& cert, bool buffering) {
    for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) start(upstream, cert, buffering);
  }
  ~Nginx() { stop(); }

  bool ok() const { return port_ != 0; }
  std::string url() const { return "https://localhost:" + std::to_string(port_); }
  std::string error_log() const {
    std::ifstream in(dir_ + "/error.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  void start(const std::string& upstream, const Certificate& cert, bool buffering) {
    dir_ = temp_dir();
    uint16_t port = free_loopback_port();
    std::string d = dir_;
    std::ofstream(d + "/nginx.conf")
        << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log warn;\n"
        << "events { worker_connections 256; }\n"
        << "http {\n  access_log off;\n"
        << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
        << "  fastcgi_temp_path " << d << "/fastcgi;\n  scgi_temp_path " << d << "/scgi;\n"
        << "  uwsgi_temp_path " << d << "/uwsgi;\n"
        << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n    server_name localhost;\n"
        << "    ssl_certificate " << cert.cert << ";\n    ssl_certificate_key " << cert.key << ";\n"
        << "    location / {\n      proxy_pass " << upstream << ";\n      proxy_http_version 1.1;\n"
        << "      proxy_set_header Connection \"\";\n      proxy_buffering " << (buffering ? "on" : "off")
        << ";\n    }\n  }\n}\n";
    std::vector<std::string> args = {kNginx, "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"};
    std::vector<char*> cargs;
    for (std::string& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, kNginx, &fa, nullptr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    // Ready when it accepts; gone when the port was taken meanwhile.
    for (int i = 0; i < 100; ++i) {
      if (accepts(port)) {
        port_ = port;
        return;
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop();
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  std::string dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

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
  if (stat(kNginx, &st) != 0) GTEST_SKIP() << "nginx is not installed";
  Certificate cert;
  ASSERT_TRUE(cert.ok);
  SimEngine sim(kSteady);
  ASSERT_TRUE(sim.ok());
  for (bool buffering : {true, false}) {
    Nginx proxy(sim.url(), cert, buffering);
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
