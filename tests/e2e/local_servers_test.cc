// The servers the tests put in front of an engine end with the test process
// that started them, however it ends: a ctest timeout kills a test outright,
// and a proxy left behind would hold its port and folder for good.
#include "local_servers.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "process.h"

namespace corvel::e2e {
namespace {

// A test process killed while its nginx runs: nginx goes with it. Port 9 has
// no upstream behind it, so nginx answers every request itself (a 502 page).
TEST(LocalServers, NginxEndsWithTheProcessThatStartedIt) {
  if (access(kNginxPath, X_OK) != 0) GTEST_SKIP() << "no " << kNginxPath;
  // The temporary folders' root is this process's, so the killed child leaves none behind.
  write_temp_file("root", "");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t test = fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    close(fds[0]);
    Nginx nginx({.upstream_port = 9});
    const pid_t ids[2] = {nginx.ok() ? static_cast<pid_t>(nginx.port()) : 0, nginx.pid()};
    if (write(fds[1], ids, sizeof ids) != sizeof ids) _exit(1);
    for (;;) pause();
  }
  close(fds[1]);
  pid_t ids[2] = {0, 0};
  const bool told = read(fds[0], ids, sizeof ids) == sizeof ids;
  close(fds[0]);
  kill(test, SIGKILL);
  waitpid(test, nullptr, 0);
  ASSERT_TRUE(told && ids[0] != 0) << "nginx did not start";
  const auto port = static_cast<uint16_t>(ids[0]);
  bool answers = true;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       answers && std::chrono::steady_clock::now() < until;) {
    answers = !http_get(port, "/").empty();
    if (answers) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (answers) kill(ids[1], SIGKILL);  // not to leave it running after the failure
  EXPECT_FALSE(answers) << "nginx outlived the test process that started it";
}

}  // namespace
}  // namespace corvel::e2e
