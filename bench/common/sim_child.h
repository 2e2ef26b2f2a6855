// The simulated engine as a child process of a benchmark: started with the
// given flags and its ground-truth log in a fresh temporary file, its url read
// from the first line it prints, stopped by closing its standard input (it
// runs with --exit-on-stdin-eof).
//
// Benchmarks only; not thread-safe.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace corvel::bench {

class SimChild {
 public:
  // `flags` come after "--port 0 --exit-on-stdin-eof"; "--ground-truth FILE" is added.
  SimChild(const std::string& sim, std::vector<std::string> flags) {
    close(mkstemp(truth_));
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    std::vector<std::string> args = {sim, "--port", "0", "--exit-on-stdin-eof"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), {"--ground-truth", truth_});
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    const bool spawned = posix_spawn(&pid_, sim.c_str(), &fa, nullptr, cargs.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];
    if (spawned) {
      std::string line;
      for (char c; read(out[0], &c, 1) == 1 && c != '\n';) line += c;
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j["url"].is_string()) url_ = j["url"];
    } else {
      pid_ = -1;
    }
    close(out[0]);
  }
  ~SimChild() {
    stop();
    unlink(truth_);
  }
  SimChild(const SimChild&) = delete;
  SimChild& operator=(const SimChild&) = delete;

  bool ok() const { return pid_ > 0 && !url_.empty(); }
  const std::string& url() const { return url_; }
  const char* truth_path() const { return truth_; }

  // Ends the engine and waits for it, so its ground-truth log is complete.
  void stop() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  char truth_[64] = "/tmp/corvel-bench-truth-XXXXXX";
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string url_;
};

}  // namespace corvel::bench
