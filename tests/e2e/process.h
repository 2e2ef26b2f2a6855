// Child processes for end-to-end tests: the simulated engine and the harness
// itself, run as separate programs over loopback exactly as a controller would.
//
// Not thread-safe; one test thread drives its children.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvel::e2e {

struct RunResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;
  std::string err;
  bool killed = false;  // it outlived its limit
};

// What a child that hangs gets: the end of its limit, then its standard error
// so far and a stack of every one of its threads (gdb in batch mode) on the
// test's standard error, a test failure, and SIGKILL. A hang is then a short
// failure that shows where it waited, not a silent ctest timeout.
inline constexpr std::chrono::seconds kProgramLimit{90};

// Runs `argv` to completion with `env` added to the environment, capturing both
// streams. Ends it as above after `limit`.
RunResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                      std::chrono::seconds limit = kProgramLimit);

// A program running in the background, its streams going to files, for tests
// that act on it while it runs (stop it, signal it). Waited for by wait(),
// which ends it as run_program does once `limit` has passed since the start.
class Program {
 public:
  Program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
          std::chrono::seconds limit = kProgramLimit);
  ~Program();  // kills it if still running
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  std::string out_so_far() const;
  RunResult wait();
  // Stops every thread of the program (SIGSTOP) and returns once the kernel
  // reports the whole group stopped: a kill() returns before that, and on a
  // loaded machine the other threads run on until the one woken for the
  // signal gets a CPU. False when it did not stop within a few seconds.
  bool pause();
  bool resume();  // SIGCONT

 private:
  std::string argv0_, out_path_, err_path_;
  pid_t pid_ = -1;
  std::chrono::seconds limit_;
  std::chrono::steady_clock::time_point deadline_;
};

// Every thread's stack of process `pid`, from gdb; a line saying why when gdb
// cannot tell within its own limit.
std::string thread_stacks(pid_t pid);

// A simulated engine on a loopback port, stopped when destroyed. Stopping is
// bounded: an engine that has not exited a few seconds after SIGTERM fails the
// test with its standard error and thread stacks, and is killed.
class SimEngine {
 public:
  // Starts the engine with the extra options on `port` (0: a free one) and waits
  // for its address line.
  explicit SimEngine(const std::vector<std::string>& options, uint16_t port = 0);
  ~SimEngine();
  SimEngine(const SimEngine&) = delete;
  SimEngine& operator=(const SimEngine&) = delete;

  bool ok() const { return !url_.empty(); }
  const std::string& url() const { return url_; }
  uint16_t port() const { return port_; }
  // Ends the engine at once with SIGKILL, as a crash would: its connections are
  // closed by the kernel. ok() is false afterwards.
  void kill_now();
  // What the engine wrote on its standard error so far.
  std::string err() const;

 private:
  void stop();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string url_;
  uint16_t port_ = 0;
  std::string err_path_;
};

// Paths of the built programs and the repository, from the build.
std::string harness_path();
std::string sim_path();
std::string source_dir();
std::string fake_nvml_dir();

// Writes `text` to a new file in a fresh temporary directory and returns its
// path. The directories live under one of this process's, removed at its exit.
std::string write_temp_file(const std::string& name, const std::string& text);
// Writes `text` to `path`. Both throw std::runtime_error naming the path when
// the file cannot be written, so a test fails at the cause, not later.
void write_file(const std::string& path, const std::string& text);

// A folder, made once per process, holding a `balanced` corpus of 20 short,
// distinct prompts: runs that test the client rather than the corpus.
std::string short_prompts_corpus_dir();

// The lines of `text` that parse as JSON objects with an "event" member.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace corvel::e2e
