// A tiny scripted HTTP peer for the generator tests: it accepts connections on
// 127.0.0.1, reads each request, and answers with exact bytes, pauses, resets
// and floods taken from a script, so that the client meets split lines, several
// events per read, broken chunked coding and stalls on purpose. Plain blocking
// sockets (OpenSSL for TLS) on its own threads; nothing shared with the client.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvel::testing {

// Opened by a test once it has seen what it waits for; a script step holds
// its answer until then, so the test decides when the engine moves on rather
// than guessing how long the host takes to get there.
class Gate {
 public:
  void open() { open_.store(true); }
  bool is_open() const { return open_.load(); }

 private:
  std::atomic<bool> open_{false};
};

struct Step {
  enum class Kind { write, sleep, close, reset, flood, hold } kind = Kind::write;
  std::string bytes;  // write: sent as is; flood: repeated until the peer goes away
  int ms = 0;         // sleep
  std::shared_ptr<Gate> gate;  // hold: waits until it is open
};

inline Step write(std::string bytes) { return {Step::Kind::write, std::move(bytes), 0}; }
inline Step pause(int ms) { return {Step::Kind::sleep, {}, ms}; }
inline Step close_conn() { return {Step::Kind::close, {}, 0}; }
inline Step reset_conn() { return {Step::Kind::reset, {}, 0}; }
inline Step flood(std::string bytes) { return {Step::Kind::flood, std::move(bytes), 0}; }
inline Step hold(std::shared_ptr<Gate> gate) { return {Step::Kind::hold, {}, 0, std::move(gate)}; }

using Script = std::vector<Step>;

// Response helpers.
std::string chunk(std::string_view data);  // one chunk of chunked coding
std::string sse(std::string_view event);   // "data: <event>\n\n" as one chunk
std::string piece(std::string_view text, const char* finish = nullptr);  // completions event
std::string usage(uint32_t tokens);
inline constexpr const char* kHead200 =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n";
inline constexpr const char* kEnd = "0\r\n\r\n";
// A complete keep-alive stream of `n` pieces with finish "length", usage and [DONE].
Script full_stream(uint32_t n);

struct TlsFiles {
  std::string cert, key;
};

class ScriptServer {
 public:
  // Request k (counted over all connections) is answered by scripts[k], or by the
  // last script once they run out.
  explicit ScriptServer(std::vector<Script> scripts, const TlsFiles* tls = nullptr);
  ~ScriptServer();

  std::string base_url() const;  // "http://127.0.0.1:<port>" (https with TLS)
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  int closed() const { return closed_.load(); }  // connections this side has closed
  // Raw request bodies in arrival order.
  std::vector<std::string> bodies() const;
  // Raw request heads (request line and headers, with the blank line), likewise.
  std::vector<std::string> heads() const;

 private:
  void accept_loop();
  void serve(int fd);

  std::vector<Script> scripts_;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
  std::atomic<size_t> next_{0};
  mutable std::mutex mu_;
  std::vector<std::string> bodies_;
  std::vector<std::string> heads_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Writes a CA and two server certificates (one valid for 127.0.0.1 and
// localhost, one only for another name) into a fresh temporary directory.
struct TestPki {
  std::string dir, ca;
  TlsFiles good, wrong_name;
};
const TestPki& test_pki();

}  // namespace corvel::testing
