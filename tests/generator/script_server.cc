/*
 * Plays prepared HTTP answers to a client over loopback TCP, plain or TLS, and builds the response
 * bytes and certificates this needs. An acceptor thread starts one thread per accepted connection;
 * that thread reads a request, records its head and body, picks a script by a request counter
 * shared by all connections, and runs its steps. Connections stay open between requests unless a
 * step or a failed write ends them. A mutex guards the records, descriptors and thread list, while
 * a stop flag, polled in the waits, lets the destructor end everything.
 */
#include "script_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace corvel::testing {

// The size line is hexadecimal: 26 bytes of data are announced as "1a". Empty data gives
// "0\r\n\r\n", the same bytes as kEnd, and so ends the body.
std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

std::string sse(std::string_view event) { return chunk("data: " + std::string(event) + "\n\n"); }

// The text goes into the JSON unescaped, so a quote or backslash in it must arrive already
// escaped. A null finish becomes a bare JSON null.
std::string piece(std::string_view text, const char* finish) {
  std::string f = finish ? std::string("\"") + finish + "\"" : "null";
  return sse(R"({"choices":[{"index":0,"text":")" + std::string(text) + R"(","finish_reason":)" + f + "}]}");
}

std::string usage(uint32_t tokens) {
  return sse(R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":)" + std::to_string(tokens) +
             R"(,"total_tokens":9}})");
}

Script full_stream(uint32_t n) {
  Script s{write(kHead200)};
  // Only the last piece carries a finish reason: n = 3 gives null, null, "length", and n = 0 gives
  // no pieces at all.
  for (uint32_t i = 0; i < n; ++i) s.push_back(write(piece("t", i + 1 == n ? "length" : nullptr)));
  s.push_back(write(usage(n)));
  s.push_back(write(sse("[DONE]") + kEnd));
  return s;
}

namespace {

// A null ssl means plain TCP. Neither member is owned here; serve() releases both.
struct Peer {
  int fd;
  SSL* ssl;
  long send(const char* p, size_t n) {
    if (ssl) return SSL_write(ssl, p, static_cast<int>(n));
    return ::send(fd, p, n, MSG_NOSIGNAL);
  }
  long recv(char* p, size_t n) {
    if (ssl) return SSL_read(ssl, p, static_cast<int>(n));
    return ::recv(fd, p, n, 0);
  }
  bool send_all(std::string_view s) {
    while (!s.empty()) {
      // A send may take only part of the bytes, so the rest is retried from where it stopped.
      long r = send(s.data(), s.size());
      if (r <= 0) return false;
      s.remove_prefix(static_cast<size_t>(r));
    }
    return true;
  }
};

// Reads one request; its body, or nothing when the peer went away.
bool read_request(Peer& peer, std::string& pending, std::string& raw_head, std::string& body) {
  char buf[16384];
  size_t head_end;
  // Bytes left in pending by the previous call are searched before the socket is read, since a
  // blocking read could otherwise wait for a request that is already here.
  while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
    long r = peer.recv(buf, sizeof buf);
    if (r <= 0) return false;
    pending.append(buf, static_cast<size_t>(r));
  }
  size_t length = 0;
  raw_head = pending.substr(0, head_end + 4);
  std::string head = pending.substr(0, head_end);
  // Header names are case-insensitive, so the search runs on a lowered copy while raw_head keeps
  // the original spelling.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // 15 is the length of "content-length:", and stoul skips the space after it. Without the header
  // the body is taken as empty.
  if (size_t p = head.find("content-length:"); p != std::string::npos) length = std::stoul(head.substr(p + 15));
  size_t total = head_end + 4 + length;
  while (pending.size() < total) {
    long r = peer.recv(buf, sizeof buf);
    if (r <= 0) return false;
    pending.append(buf, static_cast<size_t>(r));
  }
  body = pending.substr(head_end + 4, length);
  // Only this request is dropped; anything read beyond it starts the next one.
  pending.erase(0, total);
  return true;
}

}  // namespace

ScriptServer::ScriptServer(std::vector<Script> scripts, const TlsFiles* tls) : scripts_(std::move(scripts)) {
  // OpenSSL writes with write(2): a peer that went away must not kill the test.
  std::signal(SIGPIPE, SIG_IGN);
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, tls->cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, tls->key.c_str(), SSL_FILETYPE_PEM);
    ssl_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero, so the kernel picks a free one and getsockname() below reports which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 4096);
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the new thread uses the listening socket and the TLS context at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptServer::~ScriptServer() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once the acceptor has ended, no more descriptors or threads can be added, so the loops below
  // see them all.
  acceptor_.join();
  {
    // Shutting the sockets down wakes threads blocked in a read or write. The lock must be
    // released before the joins, since serve() takes it to record a request.
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string ScriptServer::base_url() const {
  return std::string(ssl_ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> ScriptServer::bodies() const {
  std::lock_guard lock(mu_);
  return bodies_;
}

std::vector<std::string> ScriptServer::heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

void ScriptServer::accept_loop() {
  for (;;) {
    // The 50 ms timeout bounds how long a stop can go unnoticed.
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) < 0 || stop_) return;
    if (!(p.revents & POLLIN)) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) {
      if (stop_) return;
      continue;
    }
    int one = 1;
    // Without this, small writes could be held back and merged, blurring the boundaries between
    // script steps.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++accepted_;
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void ScriptServer::serve(int fd) {
  Peer peer{fd, nullptr};
  if (ssl_ctx_) {
    peer.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(peer.ssl, fd);
    if (SSL_accept(peer.ssl) <= 0) {
      SSL_free(peer.ssl);
      ::close(fd);
      return;
    }
  }
  std::string pending, head, body;
  bool open = true;
  while (open && !stop_ && read_request(peer, pending, head, body)) {
    // Numbers run across connections: with three scripts, request 1 gets scripts[1] and request 5
    // gets scripts[2]. The list needs at least one script.
    size_t k = next_++;
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
      bodies_.push_back(body);
    }
    const Script& script = scripts_[std::min(k, scripts_.size() - 1)];
    for (const Step& step : script) {
      if (step.kind == Step::Kind::write) {
        if (!peer.send_all(step.bytes)) open = false;
      } else if (step.kind == Step::Kind::sleep) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(step.ms);
        // Sleeps in short slices so that a long pause doesn't hold up the destructor.
        while (!stop_ && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      } else if (step.kind == Step::Kind::hold) {
        while (!stop_ && !step.gate->is_open()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else if (step.kind == Step::Kind::flood) {
        while (!stop_ && peer.send_all(step.bytes)) {
        }
        open = false;
      } else if (step.kind == Step::Kind::reset) {
        // Lingering with a zero timeout makes close() abort the connection with a reset instead of
        // an orderly end.
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        open = false;
      } else {
        open = false;
      }
      if (!open || stop_) break;
    }
  }
  // No SSL_shutdown() comes first, so a TLS client sees the connection end without close_notify.
  // The descriptor is still open after this, as SSL_set_fd() leaves closing it to the caller.
  if (peer.ssl) SSL_free(peer.ssl);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
  // Counted after the close, so a test that sees the number rise knows the descriptor is gone.
  ++closed_;
}

const TestPki& test_pki() {
  // A static local, so the keys are generated once, on first use, and shared by later callers.
  static const TestPki pki = [] {
    TestPki p;
    char tmpl[] = "/tmp/corvel-pki-XXXXXX";
    p.dir = ::mkdtemp(tmpl);
    // Gone with the process, as the files the tests write are.
    static const std::string made = p.dir;
    // The handler can't capture, hence the static copy of the path; being built before
    // registration, it is still alive when the handler runs.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made, ec);
    });
    std::string d = p.dir;
    auto run = [](const std::string& cmd) {
      if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) std::abort();
    };
    p.ca = d + "/ca.pem";
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=corvel-test-ca -keyout " + d + "/ca.key -out " +
        p.ca);
    auto leaf = [&](const std::string& name, const std::string& san) {
      TlsFiles f{d + "/" + name + ".pem", d + "/" + name + ".key"};
      std::string ext = d + "/" + name + ".ext";
      // The temporary stream is closed at the end of this statement, so the file is complete
      // before openssl reads it.
      std::ofstream(ext) << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n";
      run("openssl req -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout " + f.key + " -out " + d + "/" + name +
          ".csr");
      run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + p.ca + " -CAkey " + d +
          "/ca.key -CAcreateserial -days 2 -extfile " + ext + " -out " + f.cert);
      return f;
    };
    p.good = leaf("good", "IP:127.0.0.1,DNS:localhost");
    // Signed by the same CA as the good one, so a client trusting that CA can refuse it only for
    // its name.
    p.wrong_name = leaf("wrong", "DNS:other.example");
    return p;
  }();
  return pki;
}

}  // namespace corvel::testing
