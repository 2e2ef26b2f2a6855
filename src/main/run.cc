#include "main/run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <boost/asio/co_spawn.hpp>

#include <openssl/ssl.h>

#include "trace/reader.h"
#include "util/file.h"
#include "util/utf8.h"

namespace corvel {
namespace {

// A job is a few hundred bytes; anything this large is not one.
constexpr size_t kMaxJobBytes = 16u << 20;

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

}  // namespace

Result<std::string> read_job_file(const std::string& path) {
  // Only a regular file: a FIFO nothing writes would hold the run before it
  // says anything, and a device is not a job.
  auto read = util::read_whole_file(path, kMaxJobBytes, /*regular_only=*/true);
  if (const auto* failure = std::get_if<util::FileReadFailure>(&read)) {
    if (failure->not_regular)
      return BenchError::job_read(path + " is " + failure->not_regular + ", not a regular file");
    if (failure->too_large)
      return BenchError::job_read("file is larger than " + std::to_string(kMaxJobBytes) + " bytes");
    return BenchError::job_read(os_error(failure->os_error));
  }
  std::string& bytes = std::get<std::string>(read);
  if (!util::is_valid_utf8(bytes)) return BenchError::job_read("stream did not contain valid UTF-8");
  return std::move(bytes);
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
  // A trace is read in full before anything is sent: a bad line anywhere is a
  // job error, not a replay that stops halfway.
  if (job->arrival && job->arrival->trace) {
    if (Result<void> trace = load_trace(*job->arrival->trace, a.job_path); !trace.ok()) co_return trace.error();
  }

  co_return co_await modes(a, *job);
}

void spawn_run(boost::asio::any_io_executor executor, std::span<const std::string> args, ModeRunner modes,
               std::function<void(Result<void>)> done) {
  boost::asio::co_spawn(executor, run(args, modes), [done = std::move(done)](std::exception_ptr ep, Result<void> r) {
    done(ep ? Result<void>(BenchError::internal(ep)) : std::move(r));
  });
}

}  // namespace corvel
