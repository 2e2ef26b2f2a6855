// The command line: parse_args with its fixed scan rules, the information
// options, the usage text and the engine-identity format test.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "error/error.h"

namespace corvel {

struct Args {
  std::string job_path;
  std::optional<std::string> corpus_dir;
  std::optional<std::string> engine_evidence;
  std::optional<std::string> requests_path;  // the per-request log, when asked for
  std::optional<std::string> server_metrics_path;  // the engine's gauges per scrape, when asked for
  bool vision_compatibility_probe = false;
};

inline constexpr std::string_view kVersionText = "gpu-corvel-bench 0.1.0";
inline constexpr std::string_view kBinaryVersion = "0.1.0";
inline constexpr std::string_view kUsageText =
    "usage: gpu-corvel-bench --job job.json [--corpus-dir DIR] [--vision-compatibility-probe "
    "--engine-evidence IMAGE@sha256:DIGEST]\n"
    "other: --versions | --version/-V | --constants\n";

// An information option reached by the scan: print `text` on the given stream
// and end the process with status 0.
struct InfoExit {
  enum class Stream { out, err } stream;
  std::string text;  // ends with a newline
};

using ParseOutcome = std::variant<Args, InfoExit, BenchError>;

// Scans the arguments (program name excluded) left to right; see the README's
// command-line reference. Stops at the first failure or information option.
ParseOutcome parse_args(std::span<const std::string> args);

// "bench-v2".
std::string_view version_line();

// True when `text` names an immutable engine artifact: IMAGE@sha256:<64 hex>
// with a non-blank image part, or sha256:<64 hex>.
bool exact_engine_evidence(std::string_view text);

}  // namespace corvel
