// Servers the end-to-end tests put in front of an engine, started from
// Debian's packages on loopback: nginx as a reverse proxy (plain HTTP or TLS,
// buffering on or off) and the self-signed certificate it serves, with the
// loopback helpers they need.
//
// Not thread-safe; one test thread drives them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace corvel::e2e {

inline constexpr const char* kNginxPath = "/usr/sbin/nginx";

// A port of 127.0.0.1 free at the call (another process may take it after).
uint16_t free_loopback_port();

// The body of a GET of `path` on 127.0.0.1:`port`, on a connection of its own;
// empty when nothing answered.
std::string http_get(uint16_t port, const std::string& path);

// A self-signed certificate for localhost and 127.0.0.1 in a temporary folder,
// trusted by the harness alone (give it SSL_CERT_FILE=cert).
struct Certificate {
  Certificate();
  std::string dir, cert, key;
  bool ok = false;
};

struct NginxOptions {
  uint16_t upstream_port = 0;         // the engine or app on 127.0.0.1
  const Certificate* cert = nullptr;  // TLS in front when given, plain HTTP otherwise
  bool buffering = false;             // nginx's own default is on: responses buffered
  // A pool of kept connections to the upstream, as a gateway in front of an
  // engine keeps; without it nginx opens one per request.
  bool upstream_keepalive = false;
};

// nginx in the foreground on a free loopback port, every file it writes in its
// own temporary folder, and a second port of its own answering stub_status
// (whose "accepts" counts the connections it took). Stopped when destroyed,
// and killed when the thread that made it ends without destroying it (the
// test process killed): make it on the test's own thread.
class Nginx {
 public:
  explicit Nginx(const NginxOptions& options);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // "https://localhost:PORT" with a certificate, "http://localhost:PORT" without.
  std::string url() const;
  std::string error_log() const;
  // Connections accepted so far, not counting the one that asks.
  uint64_t accepts() const;

 private:
  void start(const NginxOptions& options);
  void stop();

  std::string dir_;
  bool tls_ = false;
  pid_t pid_ = -1;
  uint16_t port_ = 0, status_port_ = 0;
};

}  // namespace corvel::e2e
