// corvel-corpusgen: writes prompt corpus files the loader accepts. It composes
// the bundled default corpus deterministically from its own word lists (the
// same bytes on every host and build), and it converts a user's own prompts,
// from plain text files or a ShareGPT-style JSON list, into corpus lines.
//
// Not part of the harness: the benchmark only reads the files. Pure functions
// except the read_* and write_* ones; all are safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "job/job.h"

namespace corvel::corpusgen {

// How many distinct prompts the bundled file of `profile` holds: 1000 for the
// short profiles, fewer for the long ones (the loader repeats them with
// distinct session tags), which keeps the whole corpus a few megabytes.
size_t bundled_prompt_count(LoadProfile profile);

// The prompt length, in characters, that the profile's requests stand for
// (about four characters per token); each prompt lands within 15% of it.
size_t target_prompt_chars(LoadProfile profile);

// The bundled prompts of `profile`: English text composed from fixed word
// lists by a seeded generator, all distinct, in file order.
std::vector<std::string> bundled_prompts(LoadProfile profile);

// One corpus line (with its LF) holding `prompt`, with the image declaration
// the profile requires. Invalid UTF-8 in the prompt becomes U+FFFD.
std::string corpus_line(LoadProfile profile, std::string_view prompt);

// The whole file text of `prompts` under `profile`.
std::string corpus_text(LoadProfile profile, const std::vector<std::string>& prompts);

// Writes <dir>/<profile>.jsonl for every profile from bundled_prompts().
// Error (Corpus): "write <path>: <reason>".
Result<void> write_bundled_corpus(const std::filesystem::path& dir);

// Writes <dir>/<profile>.jsonl from `prompts`. Same error.
Result<void> write_corpus_file(const std::filesystem::path& dir, LoadProfile profile,
                               const std::vector<std::string>& prompts);

// One prompt per file: each path that is a regular file is one prompt; a
// directory contributes its regular files (not hidden, not recursive) in
// byte order of their names. A prompt is the file's text with leading and
// trailing white space removed; files empty after that are skipped.
// Error (Corpus): "read <path>: <reason>".
Result<std::vector<std::string>> read_text_prompts(const std::vector<std::filesystem::path>& paths);

// The first "human" turn of each conversation of a ShareGPT-style file: a JSON
// array of objects whose "conversations" member is an array of
// {"from": ..., "value": ...}. Entries without such a turn, or whose text is
// only white space, are skipped. Error (Corpus): "read <path>: <reason>".
Result<std::vector<std::string>> read_sharegpt_prompts(const std::filesystem::path& path);

// Same, from the file's text; `path` is only quoted in messages.
Result<std::vector<std::string>> sharegpt_prompts(std::string_view json, std::string_view path);

}  // namespace corvel::corpusgen
