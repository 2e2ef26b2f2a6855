/*
 * Turns a profile's JSON-lines file into a ready Corpus. load() runs the steps in order (find the
 * file, read it, parse its prompts, build the corpus) and returns the first error it meets. The
 * prompts are cycled to fill a fixed number of tagged conversations, and the id ends in a hash of
 * the finished texts, output budgets and image rule. Request code later indexes the result by
 * ordinal, with both lookups wrapping around.
 */
#include "corpus/corpus.h"

#include <cstdlib>
#include <cstring>

#include "corpus/hash.h"
#include "corpus/loader.h"
#include "jsonval/jsonval.h"
#include "suite/v2.h"
#include "suite/v2/rng.h"
#include "util/file.h"
#include "util/space.h"
#include "util/utf8.h"

namespace corvel {
namespace {

namespace v2 = suite::v2;

std::string file_name(LoadProfile profile) { return std::string(profile_name(profile)) + ".jsonl"; }

// A line declares an image when `images` is an array of exactly one element.
const Json* declared_image(const Json& line) {
  // Every other shape, an empty or two-element array included, counts as no declaration. The
  // returned pointer refers into `line` and lives no longer than it does.
  if (!line.is_object()) return nullptr;
  auto it = line.find("images");
  if (it == line.end() || !it->is_array() || it->size() != 1) return nullptr;
  return &(*it)[0];
}

// Checks both directions: a profile without images accepts only lines that declare none, and a
// profile with images needs count, width and height all to match.
bool image_fits(const Json& line, const std::optional<ImageSpec>& expected) {
  const Json* declared = declared_image(line);
  if (!expected) return declared == nullptr;
  if (declared == nullptr || !declared->is_object()) return false;
  // Floats such as 336.0 do not count: the declaration must be written as integers.
  return unsigned_member(*declared, "count") == uint64_t{expected->count} &&
         unsigned_member(*declared, "width") == uint64_t{expected->width} &&
         unsigned_member(*declared, "height") == uint64_t{expected->height};
}

// The parser's message without its "[json.exception.parse_error.101] " tag.
std::string parser_message(const char* what) {
  std::string_view m(what);
  if (!m.empty() && m.front() == '[') {
    // If no closing bracket is found the message is kept whole.
    if (size_t close = m.find("] "); close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return std::string(m);
}

}  // namespace

// Order is priority: the caller's directory, the environment, then the built-in locations. Nothing
// is checked for existence here; resolve_corpus_file takes the first directory that holds the
// wanted file.
std::vector<std::filesystem::path> corpus_dir_candidates(const std::optional<std::string>& dir) {
  std::vector<std::filesystem::path> dirs;
  if (dir) dirs.emplace_back(*dir);
  // A value that is not valid UTF-8 is passed over as if the variable were unset.
  if (const char* env = std::getenv("BENCH_CORPUS_DIR"); env && util::is_valid_utf8(env)) dirs.emplace_back(env);
#ifdef CORVEL_SOURCE_DIR
  dirs.push_back(std::filesystem::path(CORVEL_SOURCE_DIR) / "../../apps/controller/api/prompt-corpus/bench-v2");
#endif
  // These two are relative, so they depend on the process's working directory.
  dirs.emplace_back("apps/controller/api/prompt-corpus/bench-v2");
  dirs.emplace_back("prompt-corpus/bench-v2");
#ifdef CORVEL_INSTALL_CORPUS_DIR
  // Where an installed harness keeps its corpus; last, so a checkout's own files win.
  dirs.emplace_back(CORVEL_INSTALL_CORPUS_DIR);
#endif
  return dirs;
}

// The search is per file, not per directory. A directory that lacks this profile's file is skipped
// even when the caller named it, so two profiles may be served from different places.
Result<std::filesystem::path> resolve_corpus_file(LoadProfile profile, const std::optional<std::string>& dir) {
  const std::string name = file_name(profile);
  for (const auto& candidate : corpus_dir_candidates(dir)) {
    std::filesystem::path file = candidate / name;  // an empty candidate leaves the bare name: the current directory
    std::error_code ec;
    // The error_code overload does not throw, so a missing or inaccessible path simply counts as
    // not found and the search goes on.
    if (std::filesystem::is_regular_file(file, ec)) return file;
  }
  return BenchError::corpus("no " + name + " found in any corpus dir");
}

Result<std::string> read_corpus_file(const std::filesystem::path& path) {
  const auto fail = [&](std::string reason) { return BenchError::corpus("read " + path.string() + ": " + reason); };
  auto read = util::read_whole_file(path.string());
  if (const auto* failure = std::get_if<util::FileReadFailure>(&read)) return fail(std::strerror(failure->os_error));
  std::string& bytes = std::get<std::string>(read);
  // Validating the whole file up front means every line and prompt cut from it later is valid text
  // too.
  if (!util::is_valid_utf8(bytes)) return fail("file is not valid UTF-8");
  // `bytes` is a reference into the variant, so without the explicit move the whole file would be
  // copied.
  return std::move(bytes);
}

// Bad JSON or a mismatched image declaration fails the whole file. A line that passes both checks
// but has no usable prompt (not an object, or a prompt that is missing, not a string or empty) is
// skipped.
Result<std::vector<std::string>> parse_prompts(LoadProfile profile, std::string_view text, std::string_view path) {
  const std::optional<ImageSpec> expected = image_spec(profile);
  std::vector<std::string> prompts;
  size_t pos = 0;
  // The last line may lack a newline: for "a\nb" the line starts are 0 and 2, then pos becomes 4,
  // past the size of 3, and the loop ends. After a trailing newline pos equals the size, giving
  // one empty line that is skipped.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    // Trimming also drops the CR of a CR-LF line end: CR is white space.
    const std::string_view line = util::trim_unicode_space(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty()) continue;

    // The JSON library skips a byte-order mark at the start of its input; a
    // line that carries one is not one complete JSON value.
    if (line.starts_with("\xEF\xBB\xBF")) {
      return BenchError::corpus("bad line in " + std::string(path) + ": unexpected byte-order mark at the start of the line");
    }
    Json value;
    try {
      value = Json::parse(line);
    } catch (const Json::exception& e) {
      return BenchError::corpus("bad line in " + std::string(path) + ": " + parser_message(e.what()));
    }
    // This runs before the object test on purpose of order: in an image profile a line that is not
    // an object has no declaration and is an error, whereas in a text profile it gets through and
    // is skipped below.
    if (!image_fits(value, expected))
      return BenchError::corpus("image declaration in " + std::string(path) + " does not match " +
                                image_spec_text(expected));
    if (!value.is_object()) continue;
    auto prompt = value.find("prompt");
    if (prompt == value.end() || !prompt->is_string()) continue;
    const auto& s = prompt->get_ref<const std::string&>();
    if (!s.empty()) prompts.push_back(s);
  }
  // make_corpus relies on this check, as it takes the first prompt and divides by the number of
  // prompts.
  if (prompts.empty()) return BenchError::corpus("no prompts in " + std::string(path));
  return prompts;
}

// Requires at least one prompt. The probe prompt is the first one as written, without a session
// tag.
std::unique_ptr<Corpus> make_corpus(LoadProfile profile, std::optional<Objective> objective,
                                    const std::vector<std::string>& prompts) {
  auto corpus = std::make_unique<Corpus>();
  corpus->profile = profile;
  corpus->probe_prompt = prompts.front();
  corpus->conversations.reserve(v2::kCorpusConversations);
  for (uint32_t k = 0; k < v2::kCorpusConversations; ++k) {
    // Repeated prompts stay distinct request texts through their tags, so an
    // engine's prefix cache cannot serve one copy from another.
    corpus->conversations.push_back("Session " + v2::session_tag(k, v2::kSuiteSeed) + ". " +
                                    prompts[k % prompts.size()]);
  }
  std::string suffix;
  // When lengths are not sampled, output_lens stays empty and max_tokens_at falls back to the
  // profile's fixed length. The suffix shows the difference, and the seed, in the id.
  if (v2::output_len_sampled(objective)) {
    corpus->output_lens = v2::sample_output_lens(profile, v2::kSuiteSeed, v2::kCorpusConversations);
    corpus->sampled = true;
    suffix = "+sampled-s" + std::to_string(v2::kSuiteSeed);
  }
  corpus->image = image_spec(profile);
  // Must come after the conversations, output lengths and image are set, because the hash reads
  // all three. Changing any prompt, tag or budget is meant to give a different id.
  corpus->id = std::string(v2::kSuite) + ":" + std::string(profile_name(profile)) + suffix + "@" +
               corpus_hash16_with_images(corpus->conversations, corpus->output_lens, corpus->image);
  return corpus;
}

Result<std::unique_ptr<Corpus>> load(LoadProfile profile, std::optional<Objective> objective,
                                     const std::optional<std::string>& dir) {
  auto path = resolve_corpus_file(profile, dir);
  if (!path.ok()) return std::move(path).error();
  auto text = read_corpus_file(*path);
  if (!text.ok()) return std::move(text).error();
  auto prompts = parse_prompts(profile, *text, path->string());
  if (!prompts.ok()) return std::move(prompts).error();
  // The prompts are only read here; the corpus holds its own strings, so the file text and the
  // parsed list can go when this returns.
  return make_corpus(profile, objective, *prompts);
}

// The empty test prevents a remainder by zero. The view points into the stored string, so it is
// valid only while the corpus exists and its conversations are unchanged. With 1000 conversations,
// i = 1002 gives number 2.
std::string_view Corpus::conversation_at(uint64_t i) const {
  if (conversations.empty()) return {};
  return conversations[i % conversations.size()];
}

uint32_t Corpus::max_tokens_at(uint64_t i) const {
  // An empty list is treated like an absent one, which also keeps the remainder from dividing by
  // zero.
  if (output_lens && !output_lens->empty()) return (*output_lens)[i % output_lens->size()];
  return suite::v2::fixed_output_len(profile);
}

}  // namespace corvel
