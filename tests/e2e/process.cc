/*
 * Runs child programs for the tests through posix_spawn and pipes, and writes the temporary files
 * they read. Both run_program and SimEngine create close-on-exec pipes, hand the child's ends to
 * spawn, then close their own copies so that end of file can be seen. The first collects both
 * streams until they close or the limit passes and then reaps the child; the second reads one line
 * for the address and keeps the child running until destruction.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

extern char** environ;

namespace corvel::e2e {
namespace {

// The pointers refer into `v`, so `v` must outlive the result and stay unmodified; the closing
// null is the terminator that posix_spawn needs for argv and envp.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    std::string key = kv.substr(0, kv.find('='));
    // An inherited variable that `extra` also sets is dropped, so the child sees one value for
    // that key instead of two entries.
    if (!extra.count(key)) env.push_back(kv);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int in_fd,
            int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on 0, 1 and 2 lose the close-on-exec flag, so they survive the exec while the
  // original pipe ends close in the child.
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

RunResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      std::chrono::seconds limit) {
  int out[2], err[2], in[2];
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(in, O_CLOEXEC)) throw std::runtime_error("pipe");
  pid_t pid = spawn(argv, env, in[0], out[1], err[1]);
  // A read reports end of file once no write end is left open, so keeping these would leave the
  // loop below waiting until the limit.
  close(out[1]);
  close(err[1]);
  close(in[0]);
  // With no writer left, a child that reads its standard input gets end of file at once.
  close(in[1]);
  RunResult r;
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    return r;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Both pipes are drained together, as a child blocked on a full error pipe would never finish
  // its output.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, and the closing loop below does too, so a finished
        // stream is not closed twice.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (pollfd& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit code of 1 gives 1; the SIGKILL sent at the limit gives -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

SimEngine::SimEngine(const std::vector<std::string>& options) {
  int out[2], in[2];
  if (pipe2(out, O_CLOEXEC) || pipe2(in, O_CLOEXEC)) return;
  std::vector<std::string> argv = {sim_path(), "--port", "0", "--exit-on-stdin-eof"};
  argv.insert(argv.end(), options.begin(), options.end());
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_ = spawn(argv, {}, in[0], out[1], devnull);
  close(devnull);
  close(out[1]);
  close(in[0]);
  // Held open for the engine's lifetime, because the engine is started with --exit-on-stdin-eof.
  stdin_fd_ = in[1];
  if (pid_ < 0) {
    close(out[0]);
    return;
  }
  // The first line names the address; wait for it at most a few seconds.
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  char c;
  // Reading single bytes stops exactly at the newline; the 10 s timeout applies to each wait for a
  // byte.
  while (poll(&p, 1, 10000) > 0 && read(out[0], &c, 1) == 1) {
    if (c == '\n') break;
    line.push_back(c);
  }
  close(out[0]);
  // Parsing without exceptions turns a missing or broken line into a discarded value, which leaves
  // url_ empty and ok() false.
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_object() && j.contains("url")) url_ = j["url"].get<std::string>();
}

SimEngine::~SimEngine() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
}

std::string harness_path() { return CORVEL_HARNESS_PATH; }
std::string sim_path() { return CORVEL_SIM_PATH; }
std::string source_dir() { return CORVEL_REPO_DIR; }
std::string fake_nvml_dir() { return CORVEL_FAKE_NVML_DIR; }

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // Closing first flushes the buffer, so a write that fails only then is still caught by the
  // check.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

std::string write_temp_file(const std::string& name, const std::string& text) {
  // mkdtemp replaces the X's in place, hence a writable array.
  char tmpl[] = "/tmp/corvel-e2e-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  std::string path = std::string(tmpl) + "/" + name;
  write_file(path, text);
  return path;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace corvel::e2e
