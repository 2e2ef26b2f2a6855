/*
 * Runs the report binary in a child process, feeds it standard input and collects its output and
 * exit status, and gives tests their fixture paths, file contents and scratch paths. The parent
 * writes the input and closes that pipe, so the child sees end of file. It then drains the outputs
 * until they close and only afterwards waits for the child, since a child blocked on a full pipe
 * would never exit.
 */
#include "program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace corvel::report::testing {
namespace {

void exec_report(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  for (const auto& [k, v] : env) {
    // The marker removes the variable, because one set to an empty string would still exist;
    // variables not listed are inherited.
    if (v == "<unset>") unsetenv(k.c_str());
    else setenv(k.c_str(), v.c_str(), 1);
  }
  std::vector<char*> argv;
  std::string bin = CORVEL_REPORT_BIN;
  argv.push_back(bin.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(bin.c_str(), argv.data());
  _exit(127);
}

// Reads every descriptor until all are closed (EIO on a pty master counts as closed).
void drain(std::vector<std::pair<int, std::string*>> fds) {
  while (!fds.empty()) {
    std::vector<pollfd> p;
    for (auto& [fd, s] : fds) p.push_back({fd, POLLIN, 0});
    if (poll(p.data(), p.size(), 10000) <= 0) break;  // a hung child fails the test below
    // Going backwards keeps p and fds aligned: erasing entry i shifts only entries already
    // handled.
    for (size_t i = p.size(); i-- > 0;) {
      if (p[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(fds[i].first, buf, sizeof buf);
      if (n > 0) {
        fds[i].second->append(buf, n);
      } else {
        close(fds[i].first);
        fds.erase(fds.begin() + i);
      }
    }
  }
}

int wait_status(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

Ran run_report(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const std::string& input, bool terminal) {
  Ran r;
  int in[2];
  if (pipe(in) != 0) return r;
  if (terminal) {
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      // forkpty has made the terminal the child's descriptors 0, 1 and 2; input is put back on the
      // pipe, so only output and error are a terminal.
      dup2(in[0], 0);
      close(in[1]);
      exec_report(args, env);
    }
    close(in[0]);
    if (write(in[1], input.data(), input.size()) < 0) {}
    close(in[1]);
    drain({{master, &r.out}});
    r.status = wait_status(pid);
    return r;
  }
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(in[1]);
    close(out[0]);
    close(err[0]);
    exec_report(args, env);
  }
  close(in[0]);
  // While the parent held these write ends open, drain would never see end of file.
  close(out[1]);
  close(err[1]);
  if (write(in[1], input.data(), input.size()) < 0) {}
  close(in[1]);
  drain({{out[0], &r.out}, {err[0], &r.err}});
  r.status = wait_status(pid);
  return r;
}

std::string fixture(const std::string& name) { return std::string(CORVEL_REPORT_DIR) + "/fixtures/" + name; }

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string temp_path(const std::string& name) {
  // Initialised once, so every call in the process shares one folder; mkdtemp fills in the X's in
  // place, hence the writable array.
  static std::string dir = [] {
    char tmpl[] = "/tmp/report_test.XXXXXX";
    const char* d = mkdtemp(tmpl);
    return std::string(d ? d : "/tmp");
  }();
  return dir + "/" + name;
}

}  // namespace corvel::report::testing
