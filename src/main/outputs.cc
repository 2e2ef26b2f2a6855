#include "main/outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

namespace corvel {
namespace {

// What makes two paths one file: the inode where the file exists, else the
// path with its folder resolved (symbolic links, "..", relative parts).
struct Identity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  std::string resolved;
};

std::string resolved_path(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  char buf[PATH_MAX];
  if (!::realpath(folder.c_str(), buf)) return path;
  std::string out = buf;
  if (out.back() != '/') out += '/';
  return out + name;
}

Identity identify(const std::string& path) {
  Identity id;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.mode = st.st_mode;
  } else {
    id.resolved = resolved_path(path);
  }
  return id;
}

// The file, pipe or socket behind one of this process's own descriptors.
Identity identify_fd(int fd) {
  Identity id;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.mode = st.st_mode;
  }
  return id;
}

bool same_file(const Identity& a, const Identity& b) {
  if (a.exists != b.exists) return false;
  if (a.exists) return a.dev == b.dev && a.ino == b.ino;
  return a.resolved == b.resolved;
}

}  // namespace

OutputHold::~OutputHold() {
  for (int fd : fds_) ::close(fd);
}

Result<OutputHold> check_outputs(std::span<const NamedPath> inputs, std::span<const NamedPath> outputs) {
  std::vector<Identity> out_ids;
  out_ids.reserve(outputs.size());
  for (const NamedPath& o : outputs) out_ids.push_back(identify(o.path));

  for (size_t i = 0; i < outputs.size(); ++i) {
    const Identity& id = out_ids[i];
    // A device takes any number of writers without harm to a file.
    if (id.exists && S_ISCHR(id.mode)) continue;
    for (const NamedPath& in : inputs) {
      if (same_file(id, identify(in.path)))
        return BenchError::usage(outputs[i].role + " names " + in.role + " (" + in.path +
                                 "); the log would be written over it");
    }
    // Standard output carries the event lines and standard error the messages
    // for people: a log written into either (`> run.jsonl --requests
    // run.jsonl`, `--requests /dev/stdout`) would interleave with them.
    const struct {
      int fd;
      const char* name;
    } streams[] = {{STDOUT_FILENO, "standard output"}, {STDERR_FILENO, "standard error"}};
    for (const auto& stream : streams) {
      const Identity sid = identify_fd(stream.fd);
      if (sid.exists && same_file(id, sid))
        return BenchError::usage(outputs[i].role + " names the file " + stream.name + " goes to (" +
                                 outputs[i].path + "); the log would be written into it");
    }
    for (size_t j = 0; j < i; ++j) {
      if (same_file(id, out_ids[j]))
        return BenchError::usage(outputs[j].role + " and " + outputs[i].role + " name the same file (" +
                                 outputs[j].path + ", " + outputs[i].path + "); each log needs its own");
    }
  }

  OutputHold hold;
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (!out_ids[i].exists || !S_ISFIFO(out_ids[i].mode)) continue;
    // A non-blocking open of a FIFO for writing fails at once with ENXIO when
    // nothing has it open for reading; a blocking one would wait for a reader.
    const int fd = ::open(outputs[i].path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENXIO)
        return BenchError::usage(outputs[i].role + " names a FIFO that nothing reads (" + outputs[i].path +
                                 "); start its reader first");
      continue;  // the log's own open reports the system's reason
    }
    hold.add(fd);
  }
  return hold;
}

}  // namespace corvel
