// The report program's command line and the loading of the files it names.
//
// Thread-safety: plain values; load_runs reads files.
#pragma once

#include <istream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "report/report_error.h"
#include "report/run.h"

namespace corvel::report {

struct Options {
  std::vector<std::string> runs;      // event streams; "-" is standard input
  std::vector<std::string> requests;  // request logs: the i-th belongs to the i-th run
  std::vector<std::string> server_metrics;  // server-metrics files, likewise
  std::vector<std::string> labels;    // the i-th names the i-th run
  std::vector<uint32_t> gpus;         // the i-th run's GPU count
  std::optional<double> gpu_hour_cost;  // USD per GPU-hour, for every run
  std::optional<std::string> html;
  bool help = false;
};

inline constexpr std::string_view kReportUsage =
    "usage: gpu-corvel-report RUN.jsonl [RUN2.jsonl ...] [--requests REQ.jsonl ...] [--html OUT.html] [--label NAME ...]\n"
    "                         [--server-metrics M.jsonl ...] [--gpus N ...] [--gpu-hour-cost USD]\n"
    "\n"
    "Reads event streams saved from gpu-corvel-bench (its standard output; '-' reads standard input)\n"
    "and prints a report: each run's header, one row per measured point in run order, the headline in\n"
    "words. Streams that end early (a run still going, or one that died) show the points they have.\n"
    "\n"
    "  --requests PATH  a per-request log (gpu-corvel-bench --requests); the first belongs to the first\n"
    "                   run, the second to the second, and so on\n"
    "  --server-metrics PATH  the engine's gauges scraped during a run (gpu-corvel-bench\n"
    "                   --server-metrics), matched to runs in the same way\n"
    "  --html PATH      also write a self-contained page with the report and its plots\n"
    "  --label NAME     the name of a run in the report and the plots, in run order (default: file name)\n"
    "  --gpus N         how many GPUs the run's engine used, in run order, for throughput per GPU\n"
    "                   (default: the whole run counts as one)\n"
    "  --gpu-hour-cost USD  the price of one GPU for an hour: the report adds the cost of a million\n"
    "                   output tokens at each point\n"
    "  --help, -h       print this text\n"
    "\n"
    "With two runs or more, a Comparison section sets each run against the first at the loads both\n"
    "measured: the ratio of each figure, its 95 % interval (from the request logs) and a verdict.\n"
    "\n"
    "Colour only when standard output is a terminal and NO_COLOR is not set.\n"
    "Exit status: 0 the report was printed; 1 a file cannot be read or written, or a line is not JSON\n"
    "(the message names file and line); 2 the command line is wrong.\n";

// Reads the arguments (program name excluded). Options and file names may come
// in any order; "--" ends the options.
Outcome<Options> parse_options(std::span<const std::string> args);

// Reads every stream and log the options name and assembles the runs. `in` is
// standard input, read for "-".
Outcome<std::vector<Run>> load_runs(const Options& options, std::istream& in);

}  // namespace corvel::report
