/*
 * Turns the argument list into exactly one of three outcomes: filled options, an information text
 * to print, or a usage error. The scan runs once from left to right and the first failure or
 * information option ends it, so what follows is not looked at. The test that a job was given
 * comes after the scan, which lets the information options work without one. The format of the
 * engine identity is not checked during the scan; a separate predicate does that for the mode that
 * needs it.
 */
#include "main/cli.h"

#include "suite/v2.h"
#include "util/hex.h"
#include "util/space.h"

namespace corvel {

std::string_view version_line() { return suite::v2::kSuite; }

ParseOutcome parse_args(std::span<const std::string> args) {
  Args out;
  bool have_job = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Value-taking options consume the next argument whatever it looks like.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      // Moves the loop's own index, so the scan never sees the value as an option: "--job --help"
      // makes "--help" the job path. A repeated option overwrites the earlier value.
      return args[++i];
    };
    if (a == "--job") {
      auto v = value();
      if (!v) return BenchError::usage("--job needs a path");
      out.job_path = std::move(*v);
      have_job = true;
    } else if (a == "--corpus-dir") {
      auto v = value();
      if (!v) return BenchError::usage("--corpus-dir needs a path");
      out.corpus_dir = std::move(*v);
    } else if (a == "--engine-evidence") {
      auto v = value();
      if (!v) return BenchError::usage("--engine-evidence needs an immutable engine artifact identity");
      out.engine_evidence = std::move(*v);
    } else if (a == "--requests") {
      auto v = value();
      if (!v) return BenchError::usage("--requests needs a path");
      out.requests_path = std::move(*v);
    } else if (a == "--server-metrics") {
      auto v = value();
      if (!v) return BenchError::usage("--server-metrics needs a path");
      out.server_metrics_path = std::move(*v);
    } else if (a == "--vision-compatibility-probe") {
      out.vision_compatibility_probe = true;
    } else if (a == "--version" || a == "-V") {
      return InfoExit{InfoExit::Stream::out, std::string(kVersionText) + "\n"};
    } else if (a == "--versions") {
      return InfoExit{InfoExit::Stream::out, std::string(version_line()) + "\n"};
    } else if (a == "--constants") {
      return InfoExit{InfoExit::Stream::out, suite::v2::constants_json() + "\n"};
    } else if (a == "--help" || a == "-h") {
      return InfoExit{InfoExit::Stream::err, std::string(kUsageText)};
    } else {
      return BenchError::usage("unknown argument '" + a + "'");
    }
  }
  // Tests that the option was seen, not that its path has text, so an empty path gets past here.
  if (!have_job) return BenchError::usage("--job is required");
  return out;
}

bool exact_engine_evidence(std::string_view text) {
  constexpr std::string_view kMarker = "@sha256:";
  // Splits at the last marker, so an earlier one would belong to the image part. Once a marker is
  // found the answer is settled in this branch and the bare form is not tried.
  size_t at = text.rfind(kMarker);
  if (at != std::string_view::npos) {
    std::string_view image = text.substr(0, at);
    std::string_view digest = text.substr(at + kMarker.size());
    return !util::trim_ascii_space(image).empty() && digest.size() == 64 && util::all_hex(digest);
  }
  constexpr std::string_view kPrefix = "sha256:";
  // 71 is the 7 characters of the prefix plus 64 hex digits. Testing the size first also keeps
  // both substr calls in range.
  return text.size() == 71 && text.substr(0, kPrefix.size()) == kPrefix && util::all_hex(text.substr(kPrefix.size()));
}

}  // namespace corvel
