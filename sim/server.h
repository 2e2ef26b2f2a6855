// The simulated engine's HTTP server: accepts connections, answers its
// endpoints, streams completions as the scheduler produces their pieces,
// injects the configured faults and writes the ground-truth and request logs.
// All sockets, timers and the scheduler live on one io_context; each
// connection runs on its own strand and the scheduler on another, so any
// number of I/O threads is safe.
//
// Thread-safety: start() and run() from one thread; stop(), port() and url()
// from any thread once start() has returned.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "options.h"

namespace corvel::sim {

class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads TLS material, opens the ground-truth log, binds and starts
  // accepting. Returns a message for the user on failure.
  std::optional<std::string> start();

  uint16_t port() const;
  // "http://host:port" or "https://host:port".
  std::string url() const;

  // Serves on options.threads threads (the caller's included) until stop().
  void run();
  void stop();

  struct Impl;  // defined in server.cc only

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvel::sim
