/*
 * Turns the command line into Options, then into assembled runs. parse_options opens no file: it
 * sorts the arguments into parallel lists and refuses any list longer than the runs. load_runs
 * relies on that pairing and walks the runs by index, reading event stream, request log and server
 * metrics in turn. Both stop at the first error and return it alone, so a caller never gets a
 * half-filled result.
 */
#include "report/cli.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "report/events.h"
#include "report/requests.h"

namespace corvel::report {
namespace {

// A plain decimal number, the whole argument.
std::optional<double> number(const std::string& text) {
  // Without this check an empty argument would pass as 0: strtod would consume nothing, and its
  // end pointer would already sit at the end of the text.
  if (text.empty() || text.size() > 32) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // The end pointer refuses trailing text such as "4x", errno refuses an overflow such as "1e999",
  // and isfinite refuses "inf" and "nan", which strtod accepts without an error.
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string display_name(const std::string& path) { return path == "-" ? "standard input" : path; }

// Runs `read` on the named file, or on `in` for "-".
template <typename T, typename F>
Outcome<T> with_file(const std::string& path, std::istream& in, F read) {
  if (path == "-") return read(in, display_name(path));
  struct stat st {};
  // Opening a directory for reading can succeed on Linux and fail only at the first read, so it
  // gets its own message here. A stat that fails is ignored, because the open below then reports
  // the path.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ReportError::input(path + ": is a directory");
  std::ifstream file(path, std::ios::binary);
  if (!file) return ReportError::input(path + ": cannot be read: " + std::strerror(errno));
  Outcome<T> out = read(file, path);
  return out;
}

// Default run names: the file names without their folders, unless two runs
// would then share a name.
std::vector<std::string> default_labels(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    const size_t slash = p.find_last_of('/');
    out.push_back(p == "-" ? display_name(p) : slash == std::string::npos ? p : p.substr(slash + 1));
  }
  // One clash switches every label to its whole path, not just the two that clash: a/x.jsonl,
  // b/x.jsonl and c/y.jsonl all keep their folders, so the names stay uniform.
  for (size_t i = 0; i < out.size(); ++i)
    for (size_t j = i + 1; j < out.size(); ++j)
      if (out[i] == out[j]) {
        for (size_t k = 0; k < paths.size(); ++k) out[k] = display_name(paths[k]);
        return out;
      }
  return out;
}

}  // namespace

Outcome<Options> parse_options(std::span<const std::string> args) {
  Options o;
  bool options_end = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is a file name, not an option. After "--" a name that starts with a dash is taken
    // as a run too.
    if (options_end || a == "-" || a.empty() || a[0] != '-') {
      o.runs.push_back(a);
      continue;
    }
    if (a == "--") {
      options_end = true;
      continue;
    }
    if (a == "--help" || a == "-h") {
      // Help returns at once and skips the checks below, so runs may be empty here; the caller has
      // to look at help before loading.
      o.help = true;
      return o;
    }
    if (a == "--requests" || a == "--server-metrics" || a == "--html" || a == "--label" || a == "--gpus" ||
        a == "--gpu-hour-cost") {
      if (i + 1 >= args.size()) return ReportError::usage(a + " needs a value");
      // The next argument is taken whatever it looks like, which lets "--requests -" name standard
      // input.
      const std::string& v = args[++i];
      if (a == "--gpus") {
        std::optional<double> n = number(v);
        // The bounds make the cast to uint32_t exact: "1e3" becomes 1000, while "2.5", "0" and
        // "2e6" are refused.
        if (!n || *n < 1 || *n != std::floor(*n) || *n > 1e6)
          return ReportError::usage("--gpus needs a whole number of GPUs (1 or more), not '" + v + "'");
        o.gpus.push_back(static_cast<uint32_t>(*n));
      } else if (a == "--gpu-hour-cost") {
        std::optional<double> c = number(v);
        if (!c || *c <= 0) return ReportError::usage("--gpu-hour-cost needs a price in USD above 0, not '" + v + "'");
        o.gpu_hour_cost = *c;
      } else if (a == "--requests") o.requests.push_back(v);
      else if (a == "--server-metrics") o.server_metrics.push_back(v);
      else if (a == "--label") o.labels.push_back(v);
      else if (o.html) return ReportError::usage("--html is given twice");
      else o.html = v;
      continue;
    }
    return ReportError::usage("unknown option " + a);
  }
  if (o.runs.empty()) return ReportError::usage("no event stream given");
  // Lists pair with runs by position and may be shorter: one request log for three runs belongs to
  // the first, and the other two have none. A longer list would hold values that no run takes.
  if (o.requests.size() > o.runs.size())
    return ReportError::usage(std::to_string(o.requests.size()) + " request logs for " + std::to_string(o.runs.size()) +
                              " event stream(s): each --requests belongs to one run, in order");
  if (o.server_metrics.size() > o.runs.size())
    return ReportError::usage(std::to_string(o.server_metrics.size()) + " server-metrics files for " +
                              std::to_string(o.runs.size()) +
                              " event stream(s): each --server-metrics belongs to one run, in order");
  if (o.gpus.size() > o.runs.size())
    return ReportError::usage(std::to_string(o.gpus.size()) + " GPU counts for " + std::to_string(o.runs.size()) +
                              " event stream(s): each --gpus belongs to one run, in order");
  if (o.labels.size() > o.runs.size())
    return ReportError::usage(std::to_string(o.labels.size()) + " labels for " + std::to_string(o.runs.size()) +
                              " event stream(s)");
  // A second reader of standard input would find it already drained, so "-" is counted across all
  // three input lists together.
  size_t stdin_uses = 0;
  for (const std::string& p : o.runs) stdin_uses += p == "-";
  for (const std::string& p : o.requests) stdin_uses += p == "-";
  for (const std::string& p : o.server_metrics) stdin_uses += p == "-";
  if (stdin_uses > 1) return ReportError::usage("standard input ('-') can be read only once");
  return o;
}

Outcome<std::vector<Run>> load_runs(const Options& options, std::istream& in) {
  std::vector<Run> runs;
  const std::vector<std::string> names = default_labels(options.runs);
  for (size_t i = 0; i < options.runs.size(); ++i) {
    Outcome<EventStream> events = with_file<EventStream>(options.runs[i], in, read_event_stream);
    if (!events.ok()) return events.error();
    std::optional<RequestLog> log;
    if (i < options.requests.size()) {
      Outcome<RequestLog> read = with_file<RequestLog>(options.requests[i], in, read_request_log);
      if (!read.ok()) return read.error();
      log = std::move(read).value();
    }
    std::string label = i < options.labels.size() ? options.labels[i] : names[i];
    // The stream and log are moved into the run. Server metrics come afterwards because they are
    // attached to a run already assembled.
    runs.push_back(assemble_run(std::move(label), std::move(events).value(), std::move(log)));
    if (i < options.gpus.size()) runs.back().gpus = options.gpus[i];
    runs.back().gpu_hour_cost = options.gpu_hour_cost;
    if (i < options.server_metrics.size()) {
      Outcome<ServerMetricsLog> read =
          with_file<ServerMetricsLog>(options.server_metrics[i], in, read_server_metrics);
      if (!read.ok()) return read.error();
      attach_server_metrics(runs.back(), std::move(read).value());
    }
  }
  return runs;
}

}  // namespace corvel::report
