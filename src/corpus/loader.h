// The steps of corpus loading, exposed so that each can be exercised without
// the environment or the file system: finding the file, reading prompts out of
// its text, and building the Corpus from the prompts. load() in corpus.h is
// these steps in order.
//
// Pure except resolve_corpus_file (reads the environment and the file system)
// and read_corpus_file (reads a file); all are safe from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corpus/corpus.h"
#include "error/error.h"
#include "records/profile.h"

namespace corvel {

// Directories searched for "<profile>.jsonl", in order: `dir` when given (""
// means the current directory); $BENCH_CORPUS_DIR when set and valid UTF-8;
// the prompt corpus beside the build's source tree; then
// "apps/controller/api/prompt-corpus/bench-v2" and "prompt-corpus/bench-v2"
// under the current directory; last the installed corpus,
// "<prefix>/share/gpu-corvel-bench/prompt-corpus/bench-v2".
std::vector<std::filesystem::path> corpus_dir_candidates(const std::optional<std::string>& dir);

// Returns the first candidate directory joined with the profile's file name
// that is a regular file (symbolic links followed).
// Error: "no <profile>.jsonl found in any corpus dir".
Result<std::filesystem::path> resolve_corpus_file(LoadProfile profile, const std::optional<std::string>& dir);

// Returns the whole file, checked to be UTF-8.
// Error: "read <path>: <reason>".
Result<std::string> read_corpus_file(const std::filesystem::path& path);

// Returns the prompts of a corpus file's text, in file order. `path` is only
// quoted in messages. Stops at the first offending line with
// "bad line in <path>: ..." or "image declaration in <path> does not match ...";
// "no prompts in <path>" when no line holds a prompt.
Result<std::vector<std::string>> parse_prompts(LoadProfile profile, std::string_view text, std::string_view path);

// Builds the 1000 tagged conversations, the output budgets and the identity
// from prompts. REQUIRES: !prompts.empty().
std::unique_ptr<Corpus> make_corpus(LoadProfile profile, std::optional<Objective> objective,
                                    const std::vector<std::string>& prompts);

}  // namespace corvel
