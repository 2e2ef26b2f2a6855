// The reactor's own choices: which URLs it takes, and that the connections of a
// point outlive its session for the next one. Everything it shares with the
// coroutine client (failure reasons, deadlines, retries, bounds) is checked by
// the network and hostile-engine tests, which run on it and once more on the
// coroutine client.
#include <cstdlib>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "generator/point.h"
#include "generator/reactor.h"
#include "script_server.h"

namespace corvel {
namespace {

using namespace std::chrono_literals;
using namespace corvel::testing;

// Sets CORVEL_IO for one test and restores what was there.
class ScopedIo {
 public:
  explicit ScopedIo(const char* value) {
    if (const char* old = std::getenv("CORVEL_IO")) old_ = old;
    if (value) {
      setenv("CORVEL_IO", value, 1);
    } else {
      unsetenv("CORVEL_IO");
    }
  }
  ~ScopedIo() {
    if (old_) {
      setenv("CORVEL_IO", old_->c_str(), 1);
    } else {
      unsetenv("CORVEL_IO");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(Reactor, ServesPlainHttpToAddressesUnlessSwitchedOff) {
  struct Case {
    const char* io;
    const char* url;
    bool serves;
  } cases[] = {
      {"reactor", "http://127.0.0.1:8000/v1/completions", true},
      {"reactor", "http://[::1]:8000/v1/completions", true},
      {"reactor", "https://127.0.0.1:8000/v1/completions", false},  // TLS stays on the coroutine client
      {"reactor", "http://localhost:8000/v1/completions", false},   // so do names to resolve
      {"reactor", "bogus", false},
      {"asio", "http://127.0.0.1:8000/v1/completions", false},
      {nullptr, "http://127.0.0.1:8000/v1/completions", true},
  };
  for (const Case& c : cases) {
    ScopedIo io(c.io);
    EXPECT_EQ(reactor::serves(c.url), c.serves) << (c.io ? c.io : "unset") << " " << c.url;
  }
}

TEST(Reactor, PointsReuseTheConnectionsOfTheSessionBefore) {
  ScopedIo io("reactor");
  boost::asio::io_context ioc{2};
  auto work = boost::asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });
  auto client = HttpClient::create(ioc.get_executor()).value();
  Corpus corpus;
  for (int i = 0; i < 4; ++i) corpus.conversations.push_back("c" + std::to_string(i));
  corpus.output_lens = std::vector<uint32_t>{2, 2, 2, 2};
  corpus.sampled = true;

  ScriptServer server({full_stream(2)});
  for (int point = 0; point < 2; ++point) {
    PointRun run = boost::asio::co_spawn(ioc, run_point_records(*client, server.base_url(), "m", corpus, 2, 6,
                                                                 PointOptions{.limit = 5s}),
                                         boost::asio::use_future)
                       .get();
    ASSERT_EQ(run.requests.size(), 6u);
    for (const RequestRecord& r : run.requests) EXPECT_TRUE(r.sample.ok) << "point " << point << " #" << r.index;
  }
  // Two workers, two connections, kept from the first session for the second;
  // none of them went through the coroutine client's pool.
  EXPECT_EQ(server.accepted(), 2);
  EXPECT_EQ(client->idle_connections(server.base_url()), 0u);

  client.reset();
  work.reset();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace corvel
