/*
 * Reads a file through one descriptor, closed by its guard on every return, in 64 KiB slices until
 * end of file.
 */
#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace corvel::util {
namespace {

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::variant<std::string, FileReadFailure> read_whole_file(const std::string& path, size_t max_bytes) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return FileReadFailure{.os_error = errno};
  struct stat st {};
  // The result copies errno before the guard's close can overwrite it.
  if (::fstat(f.fd, &st) != 0) return FileReadFailure{.os_error = errno};
  if (S_ISDIR(st.st_mode)) return FileReadFailure{.os_error = EISDIR};
  std::string text;
  // The reported size is only a hint: /proc files report 0 and a file can grow meanwhile, so the
  // limit is enforced on the bytes that arrive.
  if (st.st_size > 0 && static_cast<size_t>(st.st_size) <= max_bytes) text.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t got = ::read(f.fd, buf, sizeof buf);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return FileReadFailure{.os_error = errno};
    }
    if (text.size() + static_cast<size_t>(got) > max_bytes) return FileReadFailure{.too_large = true};
    text.append(buf, static_cast<size_t>(got));
  }
  return text;
}

}  // namespace corvel::util
