// How far each way of stamping a streamed piece lies from the instant the
// engine wrote it: the kernel's software receive stamp (SO_TIMESTAMPING, read
// from recvmsg's control messages) and the user-space clock read when the
// piece's line is parsed, as the harness stamps today.
//
//   rx_stamp_study SIM STREAMS REQUESTS_PER_STREAM [LOOPS] [plain]
//
// Starts the simulated engine (fixed 20 ms steps, 50 pieces per request, its
// ground-truth log), opens STREAMS keep-alive connections dealt over LOOPS
// threads (default: one per usable core, as the harness's reactor), each
// with its own edge-triggered epoll, and sends REQUESTS_PER_STREAM requests on
// each connection one after another. A readiness is drained with recvmsg into
// one 80 KiB buffer per connection until a short read; every line a read
// completes takes that read's kernel stamp, and a clock reading when the line
// is found (the user-space stamp). `plain` reads with recv and no stamp, for
// the cost of the stamp alone.
//
// Prints, per stamp, the TTFT excess (first piece's stamp minus the engine's
// write) and the gap error (|stamped gap - engine gap|), median and p99, the
// user-space stamp's lateness behind the kernel's, and the process's CPU per
// piece.
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../common/sim_child.h"

namespace {

constexpr int kTokens = 50;
constexpr size_t kBuf = 80 * 1024;

int64_t now_ns(clockid_t c) {
  timespec ts;
  clock_gettime(c, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

struct Piece {
  int64_t kernel_ns;  // CLOCK_REALTIME from the stamp, moved to CLOCK_MONOTONIC
  int64_t user_ns;
};

struct Conn {
  int fd = -1;
  int left = 0;  // requests still to send after the current one
  std::string request;
  // response state
  std::string buf;  // bytes not yet framed
  bool in_head = true;
  long chunk_left = -1;  // -1: expecting a chunk-size line
  std::string line;      // the event line being assembled
  int64_t req = -1;
  std::vector<Piece> pieces;
  std::vector<std::pair<int64_t, std::vector<Piece>>> done;
};

// CLOCK_REALTIME minus CLOCK_MONOTONIC, read once: the kernel stamps with the
// former, the engine's log with the latter.
int64_t g_real_minus_mono = 0;
bool g_stamp = true;

bool send_request(Conn& c) {
  const char* p = c.request.data();
  size_t n = c.request.size();
  while (n) {
    ssize_t k = send(c.fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  c.in_head = true;
  c.chunk_left = -1;
  c.req = -1;
  c.pieces.clear();
  return true;
}

// Frames what one read brought; lines it completes are stamped (kernel, user).
// Returns false when the answer ended and no request is left.
bool take(Conn& c, const char* data, size_t n, int64_t kernel_ns) {
  c.buf.append(data, n);
  size_t at = 0;
  for (;;) {
    if (c.in_head) {
      size_t e = c.buf.find("\r\n\r\n", at);
      if (e == std::string::npos) break;
      at = e + 4;
      c.in_head = false;
      continue;
    }
    if (c.chunk_left < 0) {
      size_t e = c.buf.find("\r\n", at);
      if (e == std::string::npos) break;
      const long size = std::strtol(c.buf.c_str() + at, nullptr, 16);
      if (size == 0 && c.buf.size() < e + 4) break;  // the last chunk's closing CRLF is still to come
      c.chunk_left = size;
      at = e + 2;
      if (c.chunk_left == 0) {
        c.chunk_left = -1;
        at += 2;
        c.done.emplace_back(c.req, std::move(c.pieces));
        c.pieces = {};
        if (c.left-- <= 0) {
          c.buf.erase(0, at);
          return false;
        }
        send_request(c);
        continue;
      }
      continue;
    }
    size_t avail = std::min(c.buf.size() - at, static_cast<size_t>(c.chunk_left));
    for (size_t i = 0; i < avail; ++i) {
      char ch = c.buf[at + i];
      if (ch != '\n') {
        c.line += ch;
        continue;
      }
      if (c.line.rfind("data: {", 0) == 0) {
        if (c.req < 0) {
          size_t id = c.line.find("\"cmpl-");
          if (id != std::string::npos) c.req = std::strtoll(c.line.c_str() + id + 6, nullptr, 10);
        }
        // One clock reading per piece's line, as the harness stamps.
        if (c.line.find("\"text\":\"") != std::string::npos) c.pieces.push_back({kernel_ns, now_ns(CLOCK_MONOTONIC)});
      }
      c.line.clear();
    }
    at += avail;
    c.chunk_left -= static_cast<long>(avail);
    if (c.chunk_left > 0) break;
    if (c.buf.size() < at + 2) {
      // the chunk's closing CRLF has not come yet
      break;
    }
    at += 2;
    c.chunk_left = -1;
  }
  c.buf.erase(0, at);
  return true;
}

void loop(std::vector<Conn*> conns, std::atomic<uint64_t>& reads) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (Conn* c : conns) {
    epoll_event ev{.events = EPOLLIN | EPOLLET, .data = {.ptr = c}};
    epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
    send_request(*c);
  }
  size_t open = conns.size();
  std::vector<char> buf(kBuf);
  alignas(cmsghdr) char control[256];
  epoll_event evs[256];
  uint64_t my_reads = 0;
  while (open) {
    int k = epoll_wait(ep, evs, 256, 10000);
    if (k <= 0) break;
    for (int i = 0; i < k; ++i) {
      Conn& c = *static_cast<Conn*>(evs[i].data.ptr);
      for (;;) {
        ssize_t n;
        int64_t kernel_ns = 0;
        if (g_stamp) {
          iovec iov{buf.data(), buf.size()};
          msghdr m{};
          m.msg_iov = &iov;
          m.msg_iovlen = 1;
          m.msg_control = control;
          m.msg_controllen = sizeof control;
          n = recvmsg(c.fd, &m, 0);
          for (cmsghdr* h = CMSG_FIRSTHDR(&m); n > 0 && h; h = CMSG_NXTHDR(&m, h)) {
            if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_TIMESTAMPING) {
              scm_timestamping ts;
              std::memcpy(&ts, CMSG_DATA(h), sizeof ts);
              kernel_ns = int64_t{ts.ts[0].tv_sec} * 1000000000 + ts.ts[0].tv_nsec - g_real_minus_mono;
            }
          }
        } else {
          n = recv(c.fd, buf.data(), buf.size(), 0);
        }
        if (n <= 0) break;
        ++my_reads;
        if (!take(c, buf.data(), static_cast<size_t>(n), kernel_ns)) {
          --open;
          break;
        }
        if (static_cast<size_t>(n) < buf.size()) break;
      }
    }
  }
  reads += my_reads;
  close(ep);
}

double pct(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(std::lround(q / 100 * (v.size() - 1))))];
}

int usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s SIM STREAMS REQUESTS_PER_STREAM [LOOPS] [plain]\n", argv[0]);
    return 2;
  }
  const int streams = std::atoi(argv[2]), per = std::atoi(argv[3]);
  int loops = usable_cores();
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "plain") == 0) g_stamp = false;
    else loops = std::max(1, std::atoi(argv[i]));
  }
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  {
    // Three readings around one: the offset's error is under a microsecond.
    int64_t m0 = now_ns(CLOCK_MONOTONIC), r = now_ns(CLOCK_REALTIME), m1 = now_ns(CLOCK_MONOTONIC);
    g_real_minus_mono = r - (m0 + m1) / 2;
  }
  corvel::bench::SimChild engine(argv[1], {"--step-base-ms", "20", "--step-per-seq-ms", "0", "--prefill-ms-per-token",
                                           "0", "--jitter", "0", "--max-running", std::to_string(streams + 16),
                                           "--kv-blocks", "100000000"});
  if (!engine.ok()) return 1;
  const int port = std::atoi(engine.url().substr(engine.url().rfind(':') + 1).c_str());

  std::vector<Conn> conns(streams);
  const std::string body = "{\"model\":\"m\",\"prompt\":\"Tell me a story.\",\"max_tokens\":" + std::to_string(kTokens) +
                           ",\"ignore_eos\":true,\"stream\":true}";
  for (Conn& c : conns) {
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("connect");
      return 1;
    }
    if (g_stamp) {
      int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
      if (setsockopt(c.fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) != 0) {
        std::perror("SO_TIMESTAMPING");
        return 1;
      }
    }
    fcntl(c.fd, F_SETFL, O_NONBLOCK);
    c.left = per - 1;
    c.request = "POST /v1/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  std::vector<std::vector<Conn*>> dealt(loops);
  for (int i = 0; i < streams; ++i) dealt[i % loops].push_back(&conns[i]);
  std::atomic<uint64_t> reads{0};
  rusage u0, u1;
  getrusage(RUSAGE_SELF, &u0);
  std::vector<std::thread> threads;
  for (auto& d : dealt) threads.emplace_back(loop, d, std::ref(reads));
  for (auto& t : threads) t.join();
  getrusage(RUSAGE_SELF, &u1);
  engine.stop();

  std::map<int64_t, std::vector<int64_t>> truth;
  std::ifstream tf(engine.truth_path());
  for (std::string l; std::getline(tf, l);) {
    nlohmann::json g = nlohmann::json::parse(l);
    truth[g["req"].get<int64_t>()] = g["piece_ns"].get<std::vector<int64_t>>();
  }
  std::vector<double> ttft_k, ttft_u, gap_k, gap_u, late;
  size_t pieces = 0, unpaired = 0, unstamped = 0;
  for (const Conn& c : conns) {
    for (const auto& [req, ps] : c.done) {
      pieces += ps.size();
      auto it = truth.find(req);
      if (it == truth.end() || it->second.size() != ps.size() || ps.empty()) {
        ++unpaired;
        continue;
      }
      const auto& p = it->second;
      // A read the kernel did not stamp (stamping switches on a moment after
      // the first socket asks) leaves its request out of the kernel figures.
      const bool stamped = std::all_of(ps.begin(), ps.end(), [](const Piece& x) { return x.kernel_ns != 0; });
      if (g_stamp && !stamped) ++unstamped;
      if (stamped) ttft_k.push_back((ps[0].kernel_ns - p[0]) / 1e6);
      ttft_u.push_back((ps[0].user_ns - p[0]) / 1e6);
      for (size_t j = 0; j < ps.size(); ++j) {
        if (stamped) late.push_back((ps[j].user_ns - ps[j].kernel_ns) / 1e6);
        if (j == 0) continue;
        const double engine_gap = static_cast<double>(p[j] - p[j - 1]);
        if (stamped) gap_k.push_back(std::fabs((ps[j].kernel_ns - ps[j - 1].kernel_ns) - engine_gap) / 1e6);
        gap_u.push_back(std::fabs((ps[j].user_ns - ps[j - 1].user_ns) - engine_gap) / 1e6);
      }
    }
  }
  auto cpu = [](const rusage& u) {
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  std::printf("streams=%d loops=%d pieces=%zu reads=%lu unpaired=%zu unstamped=%zu stamp=%s cpu_us_per_piece=%.3f\n",
              streams, loops, pieces, static_cast<unsigned long>(reads.load()), unpaired, unstamped,
              g_stamp ? "kernel" : "none",
              (cpu(u1) - cpu(u0)) / std::max<size_t>(pieces, 1) * 1e6);
  std::printf("user   ttft_excess_ms median=%.4f p99=%.4f gap_error_ms median=%.4f p99=%.4f\n", pct(ttft_u, 50),
              pct(ttft_u, 99), pct(gap_u, 50), pct(gap_u, 99));
  if (g_stamp) {
    std::printf("kernel ttft_excess_ms median=%.4f p99=%.4f gap_error_ms median=%.4f p99=%.4f\n", pct(ttft_k, 50),
                pct(ttft_k, 99), pct(gap_k, 50), pct(gap_k, 99));
    std::printf("user_behind_kernel_ms median=%.4f p99=%.4f max=%.3f\n", pct(late, 50), pct(late, 99),
                pct(late, 100));
  }
  return 0;
}
