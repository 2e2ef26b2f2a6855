// Streamed pieces per second the simulated engine sustains on one I/O thread
// with many concurrent streams. The server runs in-process on its own thread
// with a zero time scale (steps back to back, so the server is the limit); a
// callback client on the main thread keeps every stream busy with
// keep-alive requests and counts the events it receives.
//
//   sim_stream_bench [--streams N] [--tokens M] [--seconds S] [--server-threads T]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "server.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

struct Stats {
  uint64_t pieces = 0, responses = 0;
};

// One keep-alive stream: send a request, read until the last chunk, repeat.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(asio::io_context& ioc, const std::string& request, Stats& stats, const bool& stop)
      : sock_(ioc), request_(request), stats_(stats), stop_(stop) {}

  void start(const tcp::endpoint& ep) {
    sock_.async_connect(ep, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return std::fprintf(stderr, "connect: %s\n", ec.message().c_str()), void();
      self->sock_.set_option(tcp::no_delay(true));
      self->send();
    });
  }

 private:
  void send() {
    if (stop_) return;
    events_ = 0;
    asio::async_write(sock_, asio::buffer(request_), [self = shared_from_this()](boost::system::error_code ec, size_t) {
      if (!ec) self->read();
    });
  }

  void read() {
    sock_.async_read_some(asio::buffer(buf_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
      if (ec) return;
      self->scan(n);
    });
  }

  void scan(size_t n) {
    // Events end with a blank line; the response ends with the last chunk.
    for (size_t i = 0; i < n; ++i) {
      char c = buf_[i];
      if (c == '\n' && last_ == '\n') ++events_;
      last_ = c;
      tail_ = (tail_ << 8) | static_cast<unsigned char>(c);
    }
    if ((tail_ & 0xffffffffffull) == 0x300d0a0d0aull) {  // "0\r\n\r\n"
      stats_.pieces += events_ - 1;  // every event but [DONE]
      ++stats_.responses;
      send();
    } else {
      read();
    }
  }

  tcp::socket sock_;
  const std::string& request_;
  Stats& stats_;
  const bool& stop_;
  char buf_[16384];
  char last_ = 0;
  uint64_t tail_ = 0;
  uint64_t events_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int streams = 1024, tokens = 256, server_threads = 1;
  double seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i];
    if (f == "--streams") streams = std::atoi(argv[i + 1]);
    else if (f == "--tokens") tokens = std::atoi(argv[i + 1]);
    else if (f == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (f == "--server-threads") server_threads = std::atoi(argv[i + 1]);
  }

  corvel::sim::Options o;
  o.time_scale = 0;
  o.max_running = static_cast<uint32_t>(streams);
  o.kv_blocks = 1u << 30;
  o.threads = server_threads;
  corvel::sim::Server server(o);
  if (auto err = server.start()) return std::fprintf(stderr, "%s\n", err->c_str()), 1;
  std::thread server_thread([&] { server.run(); });

  std::string body = "{\"prompt\":\"Benchmark prompt of modest length.\",\"max_tokens\":" + std::to_string(tokens) +
                     ",\"min_tokens\":" + std::to_string(tokens) + ",\"ignore_eos\":true,\"stream\":true}";
  std::string request = "POST /v1/completions HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  asio::io_context ioc(1);
  Stats stats;
  bool stop = false;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), server.port());
  for (int i = 0; i < streams; ++i) std::make_shared<Stream>(ioc, request, stats, stop)->start(ep);

  // Warm up for a fifth of the time, then count.
  using Clock = std::chrono::steady_clock;
  ioc.run_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds / 5)));
  Stats base = stats;
  auto t0 = Clock::now();
  ioc.run_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  uint64_t pieces = stats.pieces - base.pieces, responses = stats.responses - base.responses;
  stop = true;
  std::printf("streams=%d tokens=%d server_threads=%d: %.0f pieces/s, %.0f responses/s over %.1f s\n", streams,
              tokens, server_threads, pieces / elapsed, responses / elapsed, elapsed);
  server.stop();
  server_thread.join();
  return 0;
}
