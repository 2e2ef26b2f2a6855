#include "interrupt/interrupt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include "protocol/protocol.h"
#include "util/text.h"

namespace corvel::interrupt {
namespace {

std::atomic<int> g_signals{0};
int g_pipe[2] = {-1, -1};
std::atomic<bool> g_stderr_open{true};

std::mutex& cut_mutex() {
  static std::mutex m;
  return m;
}
std::string& cut_text() {
  static std::string s;
  return s;
}

std::string compute_place() {
  struct stat st {};
  if (fstat(1, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[4096];
    ssize_t n = readlink("/proc/self/fd/1", buf, sizeof buf);
    if (n > 0 && static_cast<size_t>(n) < sizeof buf)
      return util::escaped(std::string_view(buf, static_cast<size_t>(n)), 4096);
  }
  return "standard output";
}

// Async-signal-safe: an atomic counter, write(2), signal(2) and raise(3).
void on_signal(int sig) {
  const int saved = errno;
  if (g_signals.fetch_add(1) == 0 && g_pipe[1] >= 0) {
    const char b = static_cast<char>(sig);
    if (write(g_pipe[1], &b, 1) == 1) {
      errno = saved;
      return;
    }
  }
  // A second signal (or a first one the notice thread cannot hear) ends the
  // run now, the way it would have without a handler.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
  errno = saved;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

[[noreturn]] void notice_thread() {
  char b = 0;
  while (read(g_pipe[0], &b, 1) != 1) {
    if (errno != EINTR) pause();
  }
  const int sig = static_cast<unsigned char>(b);
  // An event line being written is let finish, briefly, so that standard
  // output ends on a whole line; then the lock is kept so no other begins.
  std::unique_lock<std::mutex> out(stdout_mutex(), std::defer_lock);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (!out.try_lock() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string cut;
  {
    std::lock_guard lock(cut_mutex());
    cut = cut_text();
  }
  if (g_stderr_open.load()) write_all(2, interrupt_line(sig, cut, events_place()));
  std::signal(sig, SIG_DFL);
  std::raise(sig);
  std::_Exit(128 + sig);  // only if the default action did not end the process
}

}  // namespace

std::string interrupt_line(int signal_number, std::string_view cut, std::string_view place) {
  std::string name = signal_number == SIGINT ? "SIGINT" : signal_number == SIGTERM ? "SIGTERM"
                                                                                   : "signal " + std::to_string(signal_number);
  std::string line = "[bench] interrupted by " + name + ": ";
  line += cut.empty() ? std::string("no point was running") : std::string(cut);
  line += "; the event lines so far went to " + std::string(place) + "\n";
  return line;
}

void install_interrupt_notice() {
  g_stderr_open.store(fcntl(2, F_GETFD) != -1);
  (void)events_place();
  if (pipe2(g_pipe, O_CLOEXEC) != 0) return;  // no notice: signals keep their default action
  std::thread(notice_thread).detach();
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  sa.sa_flags = SA_RESTART;
  // A signal the parent had us ignore (a background job, nohup) stays ignored.
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) sigaction(sig, &sa, nullptr);
  }
}

void set_cut_point(std::string what) {
  std::lock_guard lock(cut_mutex());
  cut_text() = std::move(what);
}

const std::string& events_place() {
  static const std::string place = compute_place();
  return place;
}

bool stderr_was_open() { return g_stderr_open.load(); }

}  // namespace corvel::interrupt
