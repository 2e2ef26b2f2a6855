// The TLS transport on its own, without a loop: a blocking OpenSSL server on
// the other end of a socket pair (or of a loopback connection), and the client
// driven by poll() on what each step says it wants.
#include "generator/tls_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "generator/http_client.h"
#include "script_server.h"

namespace corvel::reactor {
namespace {

using testing::test_pki;
using testing::TlsFiles;
using Step = Io;

SSL_CTX* client_ctx(bool trust_test_ca) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (trust_test_ca) SSL_CTX_load_verify_locations(ctx, test_pki().ca.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// Calls `step` until it says ok or gives up, waiting on the socket for what it
// wants in between; bounded, so a step that never completes fails the test.
Step drive(int fd, const std::function<Step()>& step) {
  for (int i = 0; i < 2000; ++i) {
    const Step s = step();
    if (s != Step::want_read && s != Step::want_write) return s;
    pollfd p{fd, static_cast<short>(s == Step::want_read ? POLLIN : POLLOUT), 0};
    ::poll(&p, 1, 10);
  }
  return Step::want_read;
}

// The server end of a socket pair: a handshake with `files`, then `serve` on
// the session (blocking); the socket closes when it returns.
struct Peer {
  Peer(const TlsFiles& files, std::function<void(SSL*)> serve) {
    // The server writes with write(2): a client that has gone must not kill the test.
    ::signal(SIGPIPE, SIG_IGN);
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    client_fd = sv[0];
    ::fcntl(client_fd, F_SETFL, O_NONBLOCK);
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, files.cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, files.key.c_str(), SSL_FILETYPE_PEM);
    thread = std::thread([this, fd = sv[1], serve = std::move(serve)] {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) serve(ssl);
      SSL_free(ssl);
      ::close(fd);
    });
  }
  // The client's transport owns its end and has closed it by now; the
  // shutdown ends the server's reads when a failed assertion left it open.
  ~Peer() {
    ::shutdown(client_fd, SHUT_RDWR);
    thread.join();
    SSL_CTX_free(ctx);
  }
  int client_fd = -1;
  SSL_CTX* ctx = nullptr;
  std::thread thread;
};

// Verified as the client always verified: the test CA trusted, the
// certificate naming the host (a DNS name, or the address of a literal).
TEST(TlsTransport, HandshakeVerifiesChainAndHostName) {
  const auto& pki = test_pki();
  struct Case {
    const char* label;
    const TlsFiles* served;
    bool trusted;
    const char* host;
    bool ok;
  };
  const Case cases[] = {
      {"by name", &pki.good, true, "localhost", true},
      {"by address", &pki.good, true, "127.0.0.1", true},
      {"another name", &pki.good, true, "engine.example", false},
      {"another address", &pki.good, true, "127.0.0.2", false},
      {"certificate for another host", &pki.wrong_name, true, "localhost", false},
      {"issuer not trusted", &pki.good, false, "localhost", false},
  };
  for (const Case& c : cases) {
    SSL_CTX* ctx = client_ctx(c.trusted);
    {
      Peer peer(*c.served, [](SSL* ssl) {
        char byte;
        SSL_read(ssl, &byte, 1);  // until the client goes
      });
      auto t = TlsTransport::create(ctx, peer.client_fd, c.host);
      ASSERT_TRUE(t) << c.label;
      const Step s = drive(peer.client_fd, [&] { return t->handshake(); });
      EXPECT_EQ(s, c.ok ? Step::ok : Step::failed) << c.label;
      EXPECT_EQ(t->verify_failed(), !c.ok) << c.label;
    }
    SSL_CTX_free(ctx);
  }
}

// The peer goes away in the middle of the handshake, before and after reading
// the client's hello: a failure, not a wait that never ends, and not a
// certificate problem.
TEST(TlsTransport, PeerClosingMidHandshakeFails) {
  for (bool read_hello : {false, true}) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ::fcntl(sv[0], F_SETFL, O_NONBLOCK);
    SSL_CTX* ctx = client_ctx(true);
    auto t = TlsTransport::create(ctx, sv[0], "localhost");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->handshake(), Step::want_read);  // the hello is out
    if (read_hello) {
      char buf[4096];
      EXPECT_GT(::read(sv[1], buf, sizeof buf), 0);
      EXPECT_EQ(::write(sv[1], "\x16\x03\x03", 3), 3);  // a record header cut short
    }
    ::close(sv[1]);
    EXPECT_EQ(drive(sv[0], [&] { return t->handshake(); }), Step::failed) << read_hello;
    EXPECT_FALSE(t->verify_failed());
    t.reset();
    SSL_CTX_free(ctx);
  }
}

// A socket that takes no more: the write holds its bytes and says want_write;
// once the peer reads, the same call finishes and every byte arrives in order.
// Then the peer's answer, and its close without close_notify, which reads as
// the end of input.
TEST(TlsTransport, WriteWaitsOnAFullSocketAndReadsToThePeersEnd) {
  const std::string head = "POST / HTTP/1.1\r\n\r\n";
  std::string body(4 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  std::atomic<bool> go{false};
  std::string got;
  SSL_CTX* ctx = client_ctx(true);
  {
    Peer peer(test_pki().good, [&](SSL* ssl) {
      for (int i = 0; i < 10000 && !go.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      char buf[65536];
      while (got.size() < head.size() + body.size()) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) return;
        got.append(buf, static_cast<size_t>(n));
      }
      SSL_write(ssl, "answer", 6);
      // Closed without close_notify, as a server that just closes its socket.
    });
    int small = 4096;
    ::setsockopt(peer.client_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    auto t = TlsTransport::create(ctx, peer.client_fd, "localhost");
    ASSERT_EQ(drive(peer.client_fd, [&] { return t->handshake(); }), Step::ok);

    iovec iov[2] = {{const_cast<char*>(head.data()), head.size()}, {body.data(), body.size()}};
    size_t n = 99;
    ASSERT_EQ(t->write(iov, 2, n), Step::want_write);
    EXPECT_EQ(n, 0u);
    go.store(true);
    ASSERT_EQ(drive(peer.client_fd, [&] { return t->write(iov, 2, n); }), Step::ok);
    EXPECT_EQ(n, head.size() + body.size());

    std::string answer;
    char buf[64];
    const Step end = drive(peer.client_fd, [&] {
      size_t r = 0;
      std::optional<Clock::time_point> arrived;
      const Step s = t->read(buf, sizeof buf, r, arrived);
      answer.append(buf, r);
      return s == Step::ok ? Step::want_read : s;  // keep reading to the end
    });
    EXPECT_EQ(end, Step::closed);
    EXPECT_EQ(answer, "answer");
  }
  EXPECT_TRUE(got == head + body) << got.size();
  SSL_CTX_free(ctx);
}

// Decrypted bytes left
// inside the transport are pending() (an edge-triggered loop must not wait for
// the socket then), and an idle connection with only a session ticket on it
// is still usable while one with unasked-for bytes is not.
TEST(TlsTransport, PendingBytesAndIdleConnections) {
  SSL_CTX* ctx = client_ctx(true);
  {
    Peer peer(test_pki().good, [](SSL* ssl) {
      SSL_write(ssl, "0123456789", 10);  // TLS 1.3 tickets come before it
      char byte;
      SSL_read(ssl, &byte, 1);  // waits for the client's word
      SSL_write(ssl, "x", 1);
      SSL_read(ssl, &byte, 1);
    });
    auto t = TlsTransport::create(ctx, peer.client_fd, "localhost");
    ASSERT_EQ(drive(peer.client_fd, [&] { return t->handshake(); }), Step::ok);
    char buf[4];
    size_t n = 0;
    std::optional<Clock::time_point> arrived;
    ASSERT_EQ(drive(peer.client_fd, [&] { return t->read(buf, sizeof buf, n, arrived); }), Step::ok);
    EXPECT_EQ(std::string(buf, n), "0123");
    EXPECT_TRUE(t->pending());
    EXPECT_FALSE(t->short_read_drains());  // the rest is here, not on the socket
    std::string rest;
    while (t->pending() && t->read(buf, sizeof buf, n, arrived) == Step::ok) rest.append(buf, n);
    EXPECT_EQ(rest, "456789");
    EXPECT_TRUE(t->still_idle());
    iovec word{const_cast<char*>("w"), 1};
    ASSERT_EQ(drive(peer.client_fd, [&] { return t->write(&word, 1, n); }), Step::ok);
    pollfd p{peer.client_fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_FALSE(t->still_idle());
    ASSERT_EQ(drive(peer.client_fd, [&] { return t->write(&word, 1, n); }), Step::ok);
  }
  SSL_CTX_free(ctx);
}

// The client's context verifies by itself: a transport made on it refuses a
// server whose issuer only the test trusts, and accepts it with the extra CA.
TEST(TlsTransport, UsesTheClientsTrust) {
  boost::asio::io_context ioc;
  for (bool with_ca : {false, true}) {
    auto client = HttpClient::create(ioc.get_executor(),
                                     HttpClientOptions{.extra_ca_file = with_ca ? test_pki().ca : "", .api_key = {}})
                      .value();
    Peer peer(test_pki().good, [](SSL* ssl) {
      char byte;
      SSL_read(ssl, &byte, 1);
    });
    auto t = TlsTransport::create(client->tls_context(), peer.client_fd, "localhost");
    ASSERT_TRUE(t);
    EXPECT_EQ(drive(peer.client_fd, [&] { return t->handshake(); }), with_ca ? Step::ok : Step::failed);
    EXPECT_EQ(t->verify_failed(), !with_ca);
  }
}

}  // namespace
}  // namespace corvel::reactor
