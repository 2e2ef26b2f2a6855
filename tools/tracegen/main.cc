// corvel-tracegen: writes a seeded synthetic trace for the harness to replay.
// See README.md beside this file.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tracegen/tracegen.h"

namespace {

// Turns command-line options into one generated trace and writes it to a file or standard output.
// main fills an Options object argument by argument, has tracegen::check judge the finished set,
// builds the whole text in memory and only then opens the destination. The exit status is 0 on
// success or help, 2 for a bad command line and 1 when the output cannot be opened or written.
constexpr const char* kUsage =
    "usage: corvel-tracegen [--lines N] [--rate R] [--arrivals poisson|bursty] [--burstiness K]\n"
    "                       [--input-median T] [--input-sigma S] [--input-max T]\n"
    "                       [--output-median T] [--output-sigma S] [--output-max T]\n"
    "                       [--block-tokens B] [--follow-up P] [--max-turns N] [--no-hash-ids]\n"
    "                       [--answer-tokens-per-s R] [--think-ms T]\n"
    "                       [--seed S] [--out FILE]\n"
    "Writes N JSON lines (timestamp ms, input_length, output_length, hash_ids) to FILE or standard output.\n"
    "Defaults: 1000 lines at 10 requests/s, poisson, input median 512 (sigma 0.8, max 16384),\n"
    "output median 128 (sigma 0.6, max 4096), 512-token blocks, half the lines follow up an open\n"
    "conversation of at most 8 turns, no sooner than its last answer could end at 50 tokens/s\n"
    "plus 1000 ms of thought, seed 1. bursty: gamma gaps of shape K (default 0.25).\n";

int usage_error(const std::string& message) {
  std::fprintf(stderr, "corvel-tracegen: %s\n%s", message.c_str(), kUsage);
  return 2;
}

// Succeeds only if from_chars consumes the whole text: "12" passes, while "12x" stops at the x,
// short of end, and fails, as do an empty text and a number too large for T. Ranges are left to
// tracegen::check.
template <typename T>
bool parse(const std::string& text, T& out) {
  const char* end = text.data() + text.size();
  auto r = std::from_chars(text.data(), end, out);
  return r.ec == std::errc() && r.ptr == end;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvel;
  const std::vector<std::string> args(argv + 1, argv + argc);
  tracegen::Options o;
  std::string out_path;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Handled before a value is fetched, since this flag has none and would otherwise swallow the
    // next argument.
    if (a == "--no-hash-ids") {
      o.hash_ids = false;
      continue;
    }
    if (i + 1 >= args.size()) return usage_error(a + " needs a value");
    // Takes the next argument whatever it looks like, so "--seed --out" is a bad value for --seed.
    // A repeated option keeps its last value.
    const std::string& v = args[++i];
    bool ok = true;
    if (a == "--lines") ok = parse(v, o.lines);
    else if (a == "--rate") ok = parse(v, o.rate);
    else if (a == "--burstiness") ok = parse(v, o.burstiness);
    else if (a == "--input-median") ok = parse(v, o.input_median);
    else if (a == "--input-sigma") ok = parse(v, o.input_sigma);
    else if (a == "--input-max") ok = parse(v, o.input_max);
    else if (a == "--output-median") ok = parse(v, o.output_median);
    else if (a == "--output-sigma") ok = parse(v, o.output_sigma);
    else if (a == "--output-max") ok = parse(v, o.output_max);
    else if (a == "--block-tokens") ok = parse(v, o.block_tokens);
    else if (a == "--follow-up") ok = parse(v, o.follow_up);
    else if (a == "--max-turns") ok = parse(v, o.max_turns);
    else if (a == "--answer-tokens-per-s") ok = parse(v, o.answer_tokens_per_s);
    else if (a == "--think-ms") ok = parse(v, o.think_ms);
    else if (a == "--seed") ok = parse(v, o.seed);
    else if (a == "--out") out_path = v;
    else if (a == "--arrivals") {
      if (v == "poisson") o.arrivals = ArrivalDistribution::poisson;
      else if (v == "bursty") o.arrivals = ArrivalDistribution::gamma;
      else ok = false;
    } else {
      return usage_error("unknown option " + a);
    }
    if (!ok) return usage_error("bad value for " + a + ": " + v);
  }
  // Runs before the output is opened, so refused options leave an existing file untouched; opening
  // for writing truncates it.
  if (std::optional<std::string> bad = tracegen::check(o)) return usage_error(*bad);
  const std::string text = tracegen::generate(o);
  std::FILE* f = out_path.empty() ? stdout : std::fopen(out_path.c_str(), "we");
  if (!f) {
    std::fprintf(stderr, "corvel-tracegen: cannot write %s: %s\n", out_path.c_str(), std::strerror(errno));
    return 1;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Buffered data may fail only when it is flushed, so a full fwrite alone does not prove success.
  // This runs even after a short write, which closes the file either way; stdout is flushed but
  // left open.
  const bool closed = (f == stdout ? std::fflush(f) : std::fclose(f)) == 0;
  if (!written || !closed) {
    std::fprintf(stderr, "corvel-tracegen: writing %s failed\n", out_path.empty() ? "standard output" : out_path.c_str());
    return 1;
  }
  return 0;
}
