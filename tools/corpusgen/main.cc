// corvel-corpusgen: regenerates the bundled prompt corpus, or converts a
// user's prompts into a corpus file. See README.md beside this file.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corpusgen/corpusgen.h"

namespace {

// The default directories named here are repeated as value_or() arguments in main, so change both
// together.
constexpr const char* kUsage =
    "usage: corvel-corpusgen generate [--out DIR]\n"
    "       corvel-corpusgen convert --profile PROFILE [--out DIR] --from-text PATH...\n"
    "       corvel-corpusgen convert --profile PROFILE [--out DIR] --from-sharegpt FILE.json\n"
    "generate writes DIR/<profile>.jsonl for all five profiles (default DIR: prompt-corpus/bench-v2);\n"
    "convert writes DIR/PROFILE.jsonl (default DIR: .): one prompt per text file (directories give\n"
    "their files in name order), or the first human turn of each ShareGPT conversation.\n"
    "PROFILE: balanced, prefill_heavy, decode_heavy, context_max, vision\n";

// Exit status 2 marks a bad command line, and 1, from fail(), marks work that was attempted and
// failed.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "corvel-corpusgen: %s\n%s", message.c_str(), kUsage);
  return 2;
}

int fail(const corvel::BenchError& error) {
  std::fprintf(stderr, "corvel-corpusgen: %s\n", error.payload().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvel;
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Help that was asked for goes to stdout with status 0; a call without arguments prints the same
  // text to stderr with status 2.
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  const std::string& command = args[0];
  std::optional<std::string> out, profile_text, sharegpt;
  std::vector<std::filesystem::path> text_paths;
  bool from_text = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as the option's value and moves i onto it, so the loop's own
    // increment steps past both: for --out at index 1, i becomes 2 here and 3 on the next round.
    // The value may itself begin with dashes. Nothing is returned when the option comes last.
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    // The assignment sits inside the test, so an empty optional means a missing value. A repeated
    // option keeps its last value.
    if (a == "--out") {
      if (!(out = value())) return usage_error("--out needs a directory");
    } else if (a == "--profile") {
      if (!(profile_text = value())) return usage_error("--profile needs a name");
    } else if (a == "--from-sharegpt") {
      if (!(sharegpt = value())) return usage_error("--from-sharegpt needs a file");
    } else if (a == "--from-text") {
      // The flag stays set, so paths may be split by other options: --from-text a --out d b reads
      // both a and b. A bare word before --from-text is rejected as unknown.
      from_text = true;
    } else if (from_text && a.rfind("--", 0) != 0) {
      text_paths.emplace_back(a);
    } else {
      return usage_error("unknown argument " + a);
    }
  }

  if (command == "generate") {
    if (profile_text || sharegpt || from_text) return usage_error("generate takes only --out");
    const std::string dir = out.value_or("prompt-corpus/bench-v2");
    if (auto written = corpusgen::write_bundled_corpus(dir); !written.ok()) return fail(written.error());
    std::fprintf(stderr, "corvel-corpusgen: wrote the bundled corpus to %s\n", dir.c_str());
    return 0;
  }
  // The command is checked after the options are parsed, so a bad option is reported ahead of a
  // bad command.
  if (command != "convert") return usage_error("unknown command " + command);
  if (!profile_text) return usage_error("convert needs --profile");
  const std::optional<LoadProfile> profile = profile_from_name(*profile_text);
  if (!profile) return usage_error("unknown profile " + *profile_text);
  // The two are equal when both sources were given or neither was, so one test covers both
  // mistakes. Past it, sharegpt holds a value whenever from_text is false, which the dereference
  // below relies on.
  if (from_text == sharegpt.has_value()) return usage_error("convert needs exactly one of --from-text and --from-sharegpt");
  if (from_text && text_paths.empty()) return usage_error("--from-text needs at least one file or directory");

  auto prompts = from_text ? corpusgen::read_text_prompts(text_paths) : corpusgen::read_sharegpt_prompts(*sharegpt);
  if (!prompts.ok()) return fail(prompts.error());
  // Input that reads well but holds only blank or skipped entries ends here, before the write
  // would truncate an existing corpus file.
  if (prompts->empty()) return fail(BenchError::corpus("no prompts found"));
  const std::string dir = out.value_or(".");
  if (auto written = corpusgen::write_corpus_file(dir, *profile, *prompts); !written.ok()) return fail(written.error());
  // The count covers everything written; above 1000 the note is added, but the file is not
  // shortened.
  std::fprintf(stderr, "corvel-corpusgen: wrote %zu prompts to %s/%s.jsonl%s\n", prompts->size(), dir.c_str(),
               profile_text->c_str(), prompts->size() > 1000 ? " (the benchmark uses the first 1000)" : "");
  return 0;
}
