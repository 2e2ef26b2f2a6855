// Child processes for end-to-end tests: the simulated engine and the harness
// itself, run as separate programs over loopback exactly as a controller would.
//
// Not thread-safe; one test thread drives its children.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvel::e2e {

struct RunResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs `argv` to completion with `env` added to the environment, capturing both
// streams. Kills it after `limit`.
RunResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                      std::chrono::seconds limit = std::chrono::seconds(600));

// A simulated engine on a free loopback port, stopped when destroyed.
class SimEngine {
 public:
  // Starts the engine with the extra options and waits for its address line.
  explicit SimEngine(const std::vector<std::string>& options);
  ~SimEngine();
  SimEngine(const SimEngine&) = delete;
  SimEngine& operator=(const SimEngine&) = delete;

  bool ok() const { return !url_.empty(); }
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string url_;
};

// Paths of the built programs and the repository, from the build.
std::string harness_path();
std::string sim_path();
std::string source_dir();
std::string fake_nvml_dir();

// Writes `text` to a new file in a fresh temporary directory and returns its path.
std::string write_temp_file(const std::string& name, const std::string& text);
// Writes `text` to `path`. Both throw std::runtime_error naming the path when
// the file cannot be written, so a test fails at the cause, not later.
void write_file(const std::string& path, const std::string& text);

// The lines of `text` that parse as JSON objects with an "event" member.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace corvel::e2e
