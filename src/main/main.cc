// Process entry: builds the multi-threaded runtime, runs the top-level task to
// completion and turns its outcome into the exit status.
#include <csignal>
#include <cstdio>
#include <exception>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "main/run.h"

int main(int argc, char** argv) {
  // A controller that closes our standard output must not end the run.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);

  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  boost::asio::io_context ioc(static_cast<int>(workers));
  auto guard = boost::asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  try {
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(1);
  }

  std::promise<corvel::Result<void>> done;
  boost::asio::co_spawn(ioc, corvel::run(args), [&done](std::exception_ptr ep, corvel::Result<void> r) {
    if (ep) {
      // Nothing is meant to throw out of run; if something does, report it as an
      // engine-side failure rather than crash without a word.
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        r = corvel::BenchError::engine(std::string("internal error: ") + e.what());
      } catch (...) {
        r = corvel::BenchError::engine("internal error");
      }
    }
    done.set_value(std::move(r));
  });
  corvel::Result<void> result = done.get_future().get();

  guard.reset();
  ioc.stop();
  for (std::thread& t : threads) t.join();

  if (!result.ok()) {
    std::string line = "[bench] harness failure: " + result.error().display() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}
