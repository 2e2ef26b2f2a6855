/*
 * Runs programs for the end-to-end tests, collects what they print and keeps the tests' temporary
 * files. capture() blocks and reads pipes until the child ends, while Program and SimEngine leave
 * a child running beside the test, with its standard error in a file. Both ways start the child
 * through spawn(). A child that outlives its limit in run_program(), Program::wait() or
 * SimEngine::stop() is reported as a test failure with its thread stacks, and killed after that.
 * In both classes pid_ must be positive before a signal is sent.
 */
#include "process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace corvel::e2e {
namespace {

// The pointers lead into the strings of `v`, so `v` must outlive the result and stay unchanged;
// the closing null is what exec expects.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// An entry of `extra` replaces the inherited one instead of standing beside it: with {"HOME":
// "/x"} the inherited HOME is skipped and HOME=/x is added at the end.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    std::string key = kv.substr(0, kv.find('='));
    if (!extra.count(key)) env.push_back(kv);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// argv[0] must be a path, since posix_spawn() does not search PATH. The duplicates on 0, 1 and 2
// survive the exec, while the callers' own descriptors are close-on-exec and do not leak into the
// child. Returns -1 when the start fails.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int in_fd,
            int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  std::vector<std::string> args = argv, envs = environment_with(env);
  std::vector<char*> cargs = c_strings(args), cenv = c_strings(envs);
  pid_t pid = -1;
  if (posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), cenv.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

// Reads both pipes until they close or `deadline` passes; true when they closed.
bool drain(int out_fd, int err_fd, RunResult& r, Clock::time_point deadline) {
  // Both pipes are polled together: reading one to its end first could block for good once the
  // child has filled the other.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // An interrupted poll goes round again, with the time left worked out anew from the deadline.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        // poll() ignores a negative descriptor, so a closed pipe drops out while the other is
        // still read.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  return open_fds == 0;
}

// Runs argv to completion with both streams captured. `on_hang` runs once the
// limit has passed, before the child is killed.
template <typename OnHang>
RunResult capture(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  std::chrono::seconds limit, OnHang on_hang) {
  int out[2], err[2], in[2];
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(in, O_CLOEXEC)) throw std::runtime_error("pipe");
  pid_t pid = spawn(argv, env, in[0], out[1], err[1]);
  // The parent must give up its copies of the write ends, or drain() would never see end of file.
  // Closing both ends of `in` leaves the child an empty standard input.
  close(out[1]);
  close(err[1]);
  close(in[0]);
  close(in[1]);
  RunResult r;
  if (pid >= 0) {
    if (!drain(out[0], err[0], r, Clock::now() + limit)) {
      r.killed = true;
      // The child is still alive here, which on_hang needs in order to look at its threads.
      on_hang(pid, r);
      kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // An exit code is passed on as it is; death by a signal becomes -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  close(out[0]);
  close(err[0]);
  return r;
}

// Tells the test why a child is being killed, with what it said and where each
// of its threads stands.
void report_hang(const std::string& what, pid_t pid, std::chrono::seconds limit, const std::string& err) {
  // ADD_FAILURE() marks the test as failed but lets it go on, so the caller still kills and reaps
  // the child.
  std::string stacks = thread_stacks(pid);
  ADD_FAILURE() << what << " (pid " << pid << ") did not end within " << limit.count()
                << " s and is killed.\n--- its standard error ---\n"
                << err << "\n--- its threads ---\n"
                << stacks;
}

}  // namespace

std::string thread_stacks(pid_t pid) {
  constexpr std::chrono::seconds kGdbLimit{60};
  // gdb gets a limit of its own and an empty on_hang: reporting a hung gdb through report_hang()
  // would call this function again.
  RunResult g = capture({"/usr/bin/gdb", "-batch", "-nx", "-p", std::to_string(pid), "-ex", "thread apply all bt"},
                        {}, kGdbLimit, [](pid_t, RunResult&) {});
  if (g.killed) return "(gdb did not finish within 60 s)\n" + g.out;
  if (g.status == 127 || (g.status < 0 && g.out.empty())) return "(no stacks: gdb could not be run)\n";
  return g.out + g.err;
}

RunResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      std::chrono::seconds limit) {
  return capture(argv, env, limit, [&](pid_t pid, RunResult& r) { report_hang(argv[0], pid, limit, r.err); });
}

namespace {

// A file that cannot be opened reads as empty text.
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Output goes to files, not pipes, so the child never waits for the test to read it and
// out_so_far() can look at any time. The limit runs from construction, not from wait(): with a
// limit of 10 s and 4 s spent before wait(), 6 s are left. Time spent paused counts too.
Program::Program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 std::chrono::seconds limit)
    : argv0_(argv.at(0)), limit_(limit), deadline_(Clock::now() + limit) {
  out_path_ = write_temp_file("program.out", "");
  err_path_ = write_temp_file("program.err", "");
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = open(out_path_.c_str(), O_WRONLY | O_CLOEXEC);
  int err = open(err_path_.c_str(), O_WRONLY | O_CLOEXEC);
  if (in >= 0 && out >= 0 && err >= 0) pid_ = spawn(argv, env, in, out, err);
  for (int fd : {in, out, err})
    if (fd >= 0) close(fd);
}

Program::~Program() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string Program::out_so_far() const { return file_text(out_path_); }

RunResult Program::wait() {
  RunResult r;
  if (pid_ <= 0) return r;
  int status = 0;
  // WNOHANG returns 0 while the child runs, so the deadline is checked about every 10 ms.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline_) {
      r.killed = true;
      report_hang(argv0_, pid_, limit_, file_text(err_path_));
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    usleep(10000);
  }
  // The child is reaped: a second wait() returns a default result and the destructor has nothing
  // to kill.
  pid_ = -1;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = file_text(out_path_);
  r.err = file_text(err_path_);
  return r;
}

// SIGSTOP takes effect some time after kill() returns, so this waits, up to 10 s, until the system
// reports the child as stopped. A test can then count on it standing still.
bool Program::pause() {
  if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return false;
  for (auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
    int status = 0;
    const pid_t got = waitpid(pid_, &status, WUNTRACED | WNOHANG);
    if (got == pid_ && WIFSTOPPED(status)) return true;
    if (got != 0) return false;  // it ended, or is not ours to wait for
    usleep(1000);
  }
  return false;
}

bool Program::resume() { return pid_ > 0 && kill(pid_, SIGCONT) == 0; }

SimEngine::SimEngine(const std::vector<std::string>& options, uint16_t port) {
  int out[2], in[2];
  // Close-on-exec matters most for in[1]: a copy inherited by another child would keep the
  // engine's standard input open after this process had closed its own.
  if (pipe2(out, O_CLOEXEC) || pipe2(in, O_CLOEXEC)) return;
  std::vector<std::string> argv = {sim_path(), "--port", std::to_string(port), "--exit-on-stdin-eof"};
  argv.insert(argv.end(), options.begin(), options.end());
  err_path_ = write_temp_file("sim.err", "");
  int err_fd = open(err_path_.c_str(), O_WRONLY | O_CLOEXEC | O_TRUNC);
  pid_ = spawn(argv, {}, in[0], out[1], err_fd);
  if (err_fd >= 0) close(err_fd);
  close(out[1]);
  close(in[0]);
  // Held open while the engine should live. When it closes, by stop(), kill_now() or the end of
  // this process, the engine gets the end of file that --exit-on-stdin-eof tells it to exit on.
  stdin_fd_ = in[1];
  if (pid_ < 0) {
    close(out[0]);
    return;
  }
  // The first line names the address; wait for it at most a few seconds.
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  char c;
  // The 20 s cover the whole line, not each byte, as the time left is worked out anew every round.
  // End of file, when the engine dies early, ends the loop as well.
  for (auto deadline = Clock::now() + std::chrono::seconds(20);;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0 || read(out[0], &c, 1) != 1) break;
    if (c == '\n') break;
    line.push_back(c);
  }
  close(out[0]);
  // With exceptions off, an empty or broken line gives a discarded value that is not an object, so
  // url_ stays empty. The child, if still there, is left to stop().
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_object() && j.contains("url") && j.contains("port")) {
    url_ = j["url"].get<std::string>();
    port_ = j["port"].get<uint16_t>();
  }
}

std::string SimEngine::err() const { return file_text(err_path_); }

// Ends the engine without a chance to clean up, as a crash would. It is reaped before the return,
// and a later stop() finds nothing left to do.
void SimEngine::kill_now() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  url_.clear();
}

// Asks twice, by end of file and by SIGTERM, then gives the engine 15 s before it is reported and
// killed. Resetting both members makes a second call harmless, so a test may stop the engine
// before the destructor does.
void SimEngine::stop() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  constexpr std::chrono::seconds kStopLimit{15};
  int status = 0;
  for (auto deadline = Clock::now() + kStopLimit; waitpid(pid_, &status, WNOHANG) == 0;) {
    if (Clock::now() >= deadline) {
      report_hang("the simulated engine, once told to stop,", pid_, kStopLimit, err());
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    usleep(10000);
  }
  pid_ = -1;
}

SimEngine::~SimEngine() { stop(); }

std::string harness_path() { return CORVEL_HARNESS_PATH; }
std::string sim_path() { return CORVEL_SIM_PATH; }
std::string source_dir() { return CORVEL_REPO_DIR; }
std::string fake_nvml_dir() { return CORVEL_FAKE_NVML_DIR; }

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // Closed before the check, because text still in the buffer may fail to reach the disk only at
  // this point.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

namespace {

// Every file the tests of this process write lives in a folder of its own
// under one folder of the process's, removed when the process exits: a suite
// run used to leave one folder in /tmp for every file it wrote (tens of
// thousands after a day's runs).
class TempRoot {
 public:
  TempRoot() : owner_(getpid()) {
    char tmpl[] = "/tmp/corvel-e2e-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = tmpl;
  }
  ~TempRoot() {
    // Never from a child that could share this image without exec.
    if (getpid() != owner_) return;
    // The error_code form does not throw on a failed removal, and an exception leaving a
    // destructor would end the process.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A new empty folder inside the root.
  std::string fresh_folder() {
    // The counter is atomic, so threads calling at once get different folders: 0, 1, 2 and so on.
    std::string dir = path_ + "/" + std::to_string(next_.fetch_add(1));
    if (mkdir(dir.c_str(), 0700) != 0) throw std::runtime_error("mkdir " + dir + ": " + std::strerror(errno));
    return dir;
  }

 private:
  pid_t owner_;
  std::string path_;
  std::atomic<uint64_t> next_{0};
};

}  // namespace

// The root is made at the first call, so a child forked before it would make a root of its own.
// With a folder per call, two files of the same name never overwrite each other.
std::string write_temp_file(const std::string& name, const std::string& text) {
  static TempRoot root;
  std::string path = root.fresh_folder() + "/" + name;
  write_file(path, text);
  return path;
}

// Built at the first call and shared by later ones. What is returned is the folder, which holds
// balanced.jsonl and nothing else.
std::string short_prompts_corpus_dir() {
  static const std::string dir = [] {
    std::string lines;
    for (int i = 0; i < 20; ++i)
      lines += R"({"prompt":"Describe item )" + std::to_string(i) + R"( of the inventory in two short sentences."})" "\n";
    std::string path = write_temp_file("balanced.jsonl", lines);
    return path.substr(0, path.rfind('/'));
  }();
  return dir;
}

// A final newline adds no empty line, but empty lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b", and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace corvel::e2e
