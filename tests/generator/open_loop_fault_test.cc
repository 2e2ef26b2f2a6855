// A fault of the open-loop runner's own machinery ends the point with that
// fault once every request it sent has ended; it is never a request quietly
// missing from the counts, nor an engine that "answered nothing".
#include <cerrno>
#include <future>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "generator/fault_hooks.h"
#include "generator/open_loop.h"
#include "script_server.h"

namespace corvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace corvel::testing;

TEST(OpenLoopFault, EndsThePointAsAFault) {
  struct Case {
    std::string name;
    fault_hooks::Hooks hooks;
    std::string what;        // the fault the point ends with
    std::optional<size_t> engine_saw;  // requests that reached the engine, when certain
  };
  fault_hooks::Hooks task_dies, no_thread;
  task_dies.in_request_task = [](uint32_t index) {
    if (index == 1) throw std::runtime_error("request task broke");
  };
  no_thread.before_pacer_start = [] {
    throw std::system_error(EAGAIN, std::generic_category(), "no thread for the pacer");
  };
  const std::vector<Case> cases = {
      {"a request task that dies: the others are sent and answered first", task_dies, "request task broke",
       std::nullopt},
      {"a pacing thread that cannot start: nothing is sent", no_thread, "no thread for the pacer", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc{2};
    auto work = asio::make_work_guard(ioc);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&ioc] { ioc.run(); });
    {
      std::shared_ptr<HttpClient> client = HttpClient::create(ioc.get_executor()).value();
      Corpus corpus;
      for (int i = 0; i < 4; ++i) corpus.conversations.push_back("c" + std::to_string(i));
      ScriptServer server({full_stream(2)});
      const std::string url = server.base_url();
      const std::vector<double> offsets = {0.0, 0.005, 0.010, 0.015};
      fault_hooks::Scoped installed(c.hooks);
      // The fault's words are taken on the runtime thread that ends the point.
      // An exception handed to this thread through the future is freed by
      // whichever thread lets go of it last, ordered by its reference count;
      // that count lives in the uninstrumented libstdc++, so the thread
      // sanitizer cannot see the order and reports a race that is none.
      auto point = [&]() -> awaitable<std::string> {
        std::string what = "the point ended as if nothing happened";
        try {
          co_await run_open_loop(*client, url, "m", corpus, offsets, std::nullopt, 5s);
        } catch (const std::exception& e) {
          what = e.what();
        }
        co_return what;
      };
      const std::string what = asio::co_spawn(ioc, point(), asio::use_future).get();
      EXPECT_NE(what.find(c.what), std::string::npos) << what;
      if (c.engine_saw) {
        EXPECT_EQ(server.bodies().size(), *c.engine_saw);
      }
    }
    work.reset();
    for (auto& t : threads) t.join();
  }
}

}  // namespace
}  // namespace corvel
