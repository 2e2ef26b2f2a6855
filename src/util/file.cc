/*
 * Reads a whole file into a string through one descriptor, which Fd closes on each return.
 * read_whole_file checks the type with fstat on the descriptor it then reads, so a path replaced
 * in between cannot change the answer. With regular_only it opens through open_for_reading, so a
 * FIFO reaches that check instead of blocking in open.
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

const char* file_kind(unsigned mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a directory";
    case S_IFIFO: return "a FIFO";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFSOCK: return "a socket";
    default: return "not a regular file";
  }
}

int open_for_reading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    // close may overwrite errno, so the fcntl error is saved for the caller.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

std::variant<std::string, FileReadFailure> read_whole_file(const std::string& path, size_t max_bytes,
                                                           bool regular_only) {
  Fd f{regular_only ? open_for_reading(path) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return FileReadFailure{.os_error = errno};
  struct stat st {};
  // The result is built before f is destroyed, so close cannot alter the errno stored.
  if (::fstat(f.fd, &st) != 0) return FileReadFailure{.os_error = errno};
  if (S_ISDIR(st.st_mode)) return FileReadFailure{.os_error = EISDIR};
  if (regular_only && !S_ISREG(st.st_mode)) return FileReadFailure{.not_regular = file_kind(st.st_mode)};
  std::string text;
  // The size is only a hint for reserve; the loop reads until read returns 0.
  if (st.st_size > 0 && static_cast<size_t>(st.st_size) <= max_bytes) text.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t got = ::read(f.fd, buf, sizeof buf);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return FileReadFailure{.os_error = errno};
    }
    // With max_bytes 10 and 8 bytes held, 2 more are kept and 3 more fail.
    if (text.size() + static_cast<size_t>(got) > max_bytes) return FileReadFailure{.too_large = true};
    text.append(buf, static_cast<size_t>(got));
  }
  return text;
}

}  // namespace corvel::util
