// The simulated engine is stopped two ways at once by the end-to-end tests: its
// standard input is closed and it is sent SIGTERM. Each of those wakes a thread
// that stops the server; the second one used to reach the server after main()
// had returned and destroyed it. Under AddressSanitizer the report then
// deadlocked with the exit-time leak check and the engine never exited, so a
// test waited until ctest's timeout; when exit won the race instead, the report
// was printed and the status was still 0. The engine must exit promptly, with
// status 0 and nothing reported on its standard error, whichever way it is
// stopped and in whichever order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

struct Sim {
  pid_t pid = -1;
  int in = -1;   // the engine's standard input, write end
  int out = -1;  // its standard output, read end
  std::string err_path;  // its standard error
};

// Starts the engine on a free port and waits for its "listening" line.
Sim start_sim() {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {};
  char err_path[] = "/tmp/sim_shutdown_err_XXXXXX";
  int err = mkstemp(err_path);
  if (err < 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    execl(CORVEL_SIM_PATH, CORVEL_SIM_PATH, "--port", "0", "--exit-on-stdin-eof", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err);
  Sim sim{pid, in[1], out[0], err_path};
  pollfd p{sim.out, POLLIN, 0};
  char c = 0;
  while (poll(&p, 1, 20000) > 0 && read(sim.out, &c, 1) == 1 && c != '\n') {
  }
  return sim;
}

// The exit status, or -1 when the engine was killed by a signal or had to be
// killed because it did not exit within the limit.
int wait_exit(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// What the engine wrote on its standard error; removes the file.
std::string take_stderr(const Sim& sim) {
  std::ifstream f(sim.err_path);
  std::stringstream text;
  text << f.rdbuf();
  std::remove(sim.err_path.c_str());
  return text.str();
}

// Closing standard input, then SIGTERM at once: the order the end-to-end
// tests' engine handle uses. A few rounds, since the fault was a race.
TEST(SimShutdown, StdinEofThenSigtermExitsCleanly) {
  for (int round = 0; round < 20; ++round) {
    Sim sim = start_sim();
    ASSERT_GT(sim.pid, 0);
    close(sim.in);
    kill(sim.pid, SIGTERM);
    EXPECT_EQ(wait_exit(sim.pid, std::chrono::seconds(30)), 0) << "round " << round;
    EXPECT_EQ(take_stderr(sim), "") << "round " << round;
    close(sim.out);
  }
}

// The other order: the signal stops the server first, then the pipe closes.
TEST(SimShutdown, SigtermThenStdinEofExitsCleanly) {
  for (int round = 0; round < 20; ++round) {
    Sim sim = start_sim();
    ASSERT_GT(sim.pid, 0);
    kill(sim.pid, SIGTERM);
    close(sim.in);
    EXPECT_EQ(wait_exit(sim.pid, std::chrono::seconds(30)), 0) << "round " << round;
    EXPECT_EQ(take_stderr(sim), "") << "round " << round;
    close(sim.out);
  }
}

}  // namespace
