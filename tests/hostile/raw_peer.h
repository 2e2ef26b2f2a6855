// A loopback HTTP peer that answers every request with the same fixed bytes and
// then closes the connection, for the breakages the simulated engine does not
// stage: a response cut inside its head, inside a chunk-size line or inside a
// chunk's data; or an answer that stops mid-body and never ends. Blocking
// sockets on its own thread.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace corvel::hostile {

class RawPeer {
 public:
  // With `hold_open` the peer neither sends more nor closes after the answer:
  // it waits for the client to hang up, as an engine stuck mid-body would.
  explicit RawPeer(std::string answer, bool hold_open = false);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve();

  std::string answer_;
  bool hold_open_ = false;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace corvel::hostile
