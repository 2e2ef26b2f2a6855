/*
 * Writes an nginx configuration into a fresh folder, forks nginx on it and polls until it answers.
 * Nginx::start() picks two free ports and publishes them in port_ and status_port_ once the status
 * page has come back, so port_ == 0 marks a failed attempt and drives the retry in the
 * constructor. pid_ is positive while there is a child to reap and -1 otherwise, which stop()
 * relies on. http_get() serves both the readiness poll and the reading of the connection count.
 */
#include "local_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>
#include <vector>

#include "process.h"

extern char** environ;

namespace corvel::e2e {
namespace {

// write_temp_file() makes a new folder per call, so writing an empty file and cutting its path at
// the last slash yields a folder of the caller's own: /tmp/x/3/unused becomes /tmp/x/3.
std::string temp_dir() {
  std::string path = write_temp_file("unused", "");
  return path.substr(0, path.rfind('/'));
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

uint16_t free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose; getsockname() then reads the choice back into `a`. The result
  // stays 0 if either call fails.
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

std::string http_get(uint16_t port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopback(port);
  std::string answer;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
    // Connection: close has the server end the connection after its answer; the read loop below
    // needs that end of file to stop.
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  // The status line is not looked at, so the body of an error page counts as an answer too.
  const size_t body = answer.find("\r\n\r\n");
  return body == std::string::npos ? "" : answer.substr(body + 4);
}

// cert and key are built from dir, which works because the struct declares dir first: members are
// initialised in declaration order.
Certificate::Certificate() : dir(temp_dir()), cert(dir + "/cert.pem"), key(dir + "/key.pem") {
  // -nodes leaves the key without a passphrase, so nginx can load it unattended.
  ok = std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                    "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " + key + " -out " + cert +
                    " >/dev/null 2>&1").c_str()) == 0;
}

Nginx::Nginx(const NginxOptions& options) : tls_(options.cert != nullptr) {
  // A port taken between its choice and nginx's bind is tried again.
  for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) start(options);
}

Nginx::~Nginx() { stop(); }

std::string Nginx::url() const { return (tls_ ? "https://localhost:" : "http://localhost:") + std::to_string(port_); }

std::string Nginx::error_log() const {
  std::ifstream in(dir_ + "/error.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

uint64_t Nginx::accepts() const {
  std::smatch m;
  const std::string status = http_get(status_port_, "/status");
  // The three counters stand on a line of their own, accepts first: "8 8 12" gives 7, the query's
  // own connection taken off.
  if (!std::regex_search(status, m, std::regex(R"(\n\s*(\d+)\s+\d+\s+\d+)"))) return 0;
  return std::stoull(m[1]) - 1;
}

void Nginx::start(const NginxOptions& o) {
  dir_ = temp_dir();
  const std::string& d = dir_;
  const uint16_t port = free_loopback_port(), status_port = free_loopback_port();
  const std::string upstream = "127.0.0.1:" + std::to_string(o.upstream_port);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before nginx is forked to read it. Reusing upstream connections takes HTTP/1.1 and an empty
  // Connection header beside the keepalive pool.
  std::ofstream(d + "/nginx.conf")
      << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log warn;\n"
      << "events { worker_connections 512; }\n"
      << "http {\n  access_log off;\n"
      << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
      << "  fastcgi_temp_path " << d << "/fastcgi;\n  scgi_temp_path " << d << "/scgi;\n"
      << "  uwsgi_temp_path " << d << "/uwsgi;\n"
      << (o.upstream_keepalive ? "  upstream app { server " + upstream + "; keepalive 16; }\n" : "")
      << "  server {\n    listen 127.0.0.1:" << port << (o.cert ? " ssl" : "") << ";\n"
      << "    server_name localhost;\n"
      << (o.cert ? "    ssl_certificate " + o.cert->cert + ";\n    ssl_certificate_key " + o.cert->key + ";\n" : "")
      << "    location / {\n      proxy_pass http://" << (o.upstream_keepalive ? "app" : upstream) << ";\n"
      << "      proxy_http_version 1.1;\n"
      << "      proxy_set_header Connection \"\";\n      proxy_buffering " << (o.buffering ? "on" : "off")
      << ";\n    }\n  }\n"
      << "  server {\n    listen 127.0.0.1:" << status_port << ";\n    location /status { stub_status; }\n  }\n"
      << "}\n";
  std::vector<std::string> args = {kNginxPath, "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"};
  // Points into the strings of `args`, and is built before the fork because the child must not
  // allocate memory.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return;
  // Taken before the fork: a parent that dies before prctl() takes effect sends no death signal,
  // and a changed getppid() is how the child notices.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // nginx ends with the thread that started it, however that ends (a
    // ctest timeout kills outright): a proxy left behind would hold its port
    // and folder for good. Only calls safe between fork and exec.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    if (dup2(devnull, 0) < 0 || dup2(devnull, 1) < 0 || dup2(devnull, 2) < 0) _exit(127);
    execve(kNginxPath, argv.data(), environ);
    _exit(127);
  }
  close(devnull);
  if (pid_ < 0) {
    pid_ = -1;
    return;
  }
  // Ready when its status port answers (a query that leaves the proxy's own
  // port, and its count of accepts, untouched); gone when a port was taken.
  for (int i = 0; i < 100; ++i) {
    if (!http_get(status_port, "/status").empty()) {
      port_ = port;
      status_port_ = status_port;
      return;
    }
    // This call has reaped the child, so pid_ must go back to -1 or stop() would signal a number
    // that may belong to another process. port_ is still 0, so the constructor tries again with
    // new ports.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Neither ready nor gone after 100 rounds, at least 5 s of sleeping: end it so that the next
  // attempt starts clean.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void Nginx::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

}  // namespace corvel::e2e
