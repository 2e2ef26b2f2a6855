// gpu-corvel-sim: the simulated engine's entry. Parses the command line,
// starts the server, prints the one "listening" line and serves until a
// termination signal (or end of standard input with --exit-on-stdin-eof).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "options.h"
#include "server.h"
#include "util/fd_limit.h"
#include "wire.h"

int main(int argc, char** argv) {
  using namespace corvel::sim;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = parse_options(args);
  if (std::holds_alternative<HelpRequested>(parsed)) {
    std::fputs(usage_text(), stdout);
    return 0;
  }
  if (auto* err = std::get_if<std::string>(&parsed)) {
    std::fprintf(stderr, "gpu-corvel-sim: %s\n%s", err->c_str(), usage_text());
    return 2;
  }
  Options opt = std::get<Options>(parsed);

  // Signals are taken by one waiting thread rather than handlers, so stopping
  // goes through the server's own thread-safe stop().
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  // Thousands of concurrent streams need more descriptors than the usual soft limit.
  corvel::util::raise_open_file_limit();

  Server server(opt);
  if (auto err = server.start()) {
    std::fprintf(stderr, "gpu-corvel-sim: %s\n", err->c_str());
    return 1;
  }
  std::string line = "{\"event\":\"listening\",\"host\":";
  append_json_string(line, opt.host);
  line += ",\"port\":" + std::to_string(server.port()) + ",\"url\":";
  append_json_string(line, server.url());
  line += "}\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);

  std::thread([&server, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.stop();
  }).detach();
  if (opt.exit_on_stdin_eof) {
    std::thread([&server] {
      char buf[4096];
      while (true) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
      }
      server.stop();
    }).detach();
  }
  server.run();
  // The signal and stdin watchers are detached and hold the server by
  // reference; ending with exit keeps the server alive until the process goes.
  std::exit(0);
}
