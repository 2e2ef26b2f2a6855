// Process entry: builds the multi-threaded runtime, runs the top-level task to
// completion and turns its outcome into the exit status.
#include <csignal>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "interrupt/interrupt.h"
#include "main/modes.h"
#include "main/runtime_threads.h"
#include "main/run.h"
#include "util/arenas.h"

int main(int argc, char** argv) {
  // A controller that closes our standard output must not end the run.
  std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit must fail a log's write (said, the run goes on), not
  // end the process.
  std::signal(SIGXFSZ, SIG_IGN);
  // Before any thread starts, so every thread runs the same handlers.
  corvel::interrupt::install_interrupt_notice();
  corvel::util::bound_allocator_arenas();
  std::vector<std::string> args(argv + 1, argv + argc);

  // Threads follow the load (see runtime_threads.h): a few, up to one per core.
  const corvel::RuntimeThreads::Options workers = corvel::RuntimeThreads::for_this_process();
  // Creating the context opens descriptors (epoll, eventfd) and may fail as
  // surely as starting a thread: out of descriptors, out of memory.
  std::optional<boost::asio::io_context> ioc;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::optional<corvel::RuntimeThreads> threads;
  try {
    ioc.emplace(static_cast<int>(workers.most));
    guard.emplace(ioc->get_executor());
    threads.emplace(*ioc, workers);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(1);
  }

  std::promise<corvel::Result<void>> done;
  corvel::spawn_run(ioc->get_executor(), args, corvel::run_modes,
                    [&done](corvel::Result<void> r) { done.set_value(std::move(r)); });
  corvel::Result<void> result = done.get_future().get();

  guard.reset();
  ioc->stop();
  threads.reset();

  if (!result.ok()) {
    std::string line = "[bench] harness failure: " + result.error().display() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}
