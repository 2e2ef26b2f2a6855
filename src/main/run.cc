#include "main/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/ssl.h>

namespace corvel {
namespace {

// A job is a few hundred bytes; anything this large is not one.
constexpr size_t kMaxJobBytes = 16u << 20;

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

bool valid_utf8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) { ++i; continue; }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return false;
    i += len;
  }
  return true;
}

}  // namespace

Result<std::string> read_job_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return BenchError::job_read(os_error(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return BenchError::job_read(os_error(err));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return BenchError::job_read(os_error(EISDIR));
  }
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return BenchError::job_read(os_error(err));
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > kMaxJobBytes) {
      ::close(fd);
      return BenchError::job_read("file is larger than " + std::to_string(kMaxJobBytes) + " bytes");
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!valid_utf8(text)) return BenchError::job_read("stream did not contain valid UTF-8");
  return text;
}

boost::asio::awaitable<Result<void>> run(std::span<const std::string> args, ModeRunner modes) {
  // Makes HTTPS base URLs work; calling it twice is harmless.
  OPENSSL_init_ssl(0, nullptr);

  ParseOutcome parsed = parse_args(args);
  if (auto* err = std::get_if<BenchError>(&parsed)) co_return *err;
  if (auto* info = std::get_if<InfoExit>(&parsed)) {
    std::FILE* f = info->stream == InfoExit::Stream::out ? stdout : stderr;
    std::fwrite(info->text.data(), 1, info->text.size(), f);
    std::fflush(stdout);
    std::fflush(stderr);
    // Information options end the process at once, without the runtime's shutdown.
    std::_Exit(0);
  }
  const Args& a = std::get<Args>(parsed);

  Result<std::string> text = read_job_file(a.job_path);
  if (!text.ok()) co_return text.error();
  Result<Job> job = Job::parse_json(*text);
  if (!job.ok()) co_return job.error();
  if (a.corpus_dir) job->corpus_dir = a.corpus_dir;

  co_return co_await modes(a, *job);
}

}  // namespace corvel
