// gpu-corvel-report: prints the report of saved benchmark runs and optionally
// writes their page. Turns errors into one "[report] " line and the exit status.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "report/cli.h"
#include "report/html.h"
#include "report/text.h"

namespace {

// Returns the exit status instead of exiting, so main can end with it and its locals are still
// destroyed.
int fail(const corvel::report::ReportError& e) {
  std::string line = "[report] " + e.message + "\n";
  if (e.kind == corvel::report::ReportError::Kind::usage) line += "[report] see gpu-corvel-report --help\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return e.exit_status();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvel::report;
  // Comes before the first use of a standard stream; changing this after input or output has begun
  // has an implementation-defined effect.
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  Outcome<Options> options = parse_options(args);
  if (!options.ok()) return fail(options.error());
  if (options.value().help) {
    std::fwrite(kReportUsage.data(), 1, kReportUsage.size(), stdout);
    return 0;
  }
  Outcome<std::vector<Run>> runs = load_runs(options.value(), std::cin);
  if (!runs.ok()) return fail(runs.error());

  const bool colour = isatty(STDOUT_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr;
  const std::string text = render_text(runs.value(), colour);
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Pushes the report out before the page is attempted, so it precedes the stderr message about
  // the page.
  std::fflush(stdout);

  if (const std::optional<std::string>& path = options.value().html) {
    const std::string page = render_html(runs.value());
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    out.write(page.data(), static_cast<std::streamsize>(page.size()));
    // Closing flushes the last buffered bytes and records a failure in the stream state, so the
    // single test below covers opening, writing and closing.
    out.close();
    if (!out) return fail(ReportError::input(*path + ": the page could not be written"));
    std::fprintf(stderr, "[report] page written to %s\n", path->c_str());
  }
  return 0;
}
