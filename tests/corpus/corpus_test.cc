// Corpus loading: the line rules of the prompt file, building the tagged
// conversations and the identity, and finding and reading the file.
#include "corpus/corpus.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "corpus/hash.h"
#include "corpus/loader.h"
#include "suite/v2.h"
#include "suite/v2/rng.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;
using suite::v2::kSuiteSeed;
using suite::v2::session_tag;

// One text and its expected outcome. An empty error means the text is accepted and the prompts are
// compared; otherwise prompts is not looked at. An error that ends in a space stands for a prefix
// that the parser's own message must follow.
struct ParseCase {
  const char* label;
  LoadProfile profile;
  std::string text;
  std::vector<std::string> prompts;  // expected when error is empty
  std::string error;                 // expected message, when the text is refused
};

// A bare JSON member without braces, so that a case can splice it into a line with or without a
// prompt.
const std::string kVisionImage = R"("images":[{"count":1,"width":336,"height":336}])";
// Built with image_spec_text so that wording changes there do not break the cases. Both constants
// are set up before main runs, so that function must not depend on globals of another source file
// that need run-time initialisation.
const std::string kNoImageError = "image declaration in p.jsonl does not match " + image_spec_text(std::nullopt);
const std::string kVisionError =
    "image declaration in p.jsonl does not match " + image_spec_text(ImageSpec{1, 336, 336});

// Each line is trimmed, skipped if blank and parsed as JSON. Its image declaration is checked
// before its prompt: under vision a bare 42 is an error, though under balanced a bare 7 is just
// skipped. A line with a matching declaration but no prompt is skipped as well. Reading stops at
// the first offending line, and a text that yields no prompt at all is refused.
TEST(ParsePrompts, LineRules) {
  // The width 4294967632 is 2^32 + 336, which would pass as 336 if it were narrowed to 32 bits
  // before the comparison. A byte-order mark is not white space, so it is not trimmed and spoils
  // its line.
  const ParseCase cases[] = {
      {"blank, CR-LF, skipped lines, no final LF", LoadProfile::balanced,
       "{\"prompt\":\"a\"}\r\n   \n\n{\"prompt\":\"\"}\n{\"other\":1}\n{\"prompt\":5}\n7\n\"s\"\n{\"prompt\":\"b\"}",
       {"a", "b"}, ""},
      {"unicode white space around a line, prompt verbatim", LoadProfile::balanced,
       "\xc2\xa0{\"prompt\":\"  x \"}\xe3\x80\x80\n", {"  x "}, ""},
      {"other members ignored, file order kept", LoadProfile::balanced,
       "{\"id\":3,\"prompt\":\"z\"}\n{\"prompt\":\"y\",\"meta\":{}}", {"z", "y"}, ""},
      {"images that are not a one-element array declare nothing", LoadProfile::balanced,
       "{\"prompt\":\"a\",\"images\":[]}\n{\"prompt\":\"b\",\"images\":[1,2]}\n{\"prompt\":\"c\",\"images\":{}}",
       {"a", "b", "c"}, ""},
      {"balanced: one image declared", LoadProfile::balanced, "{\"prompt\":\"a\"}\n{\"prompt\":\"b\",\"images\":[1]}",
       {}, kNoImageError},
      {"vision: matching declaration", LoadProfile::vision,
       "{\"prompt\":\"a\"," + kVisionImage + "}\n{" + kVisionImage + "}\n{\"prompt\":\"b\"," + kVisionImage + "}",
       {"a", "b"}, ""},
      {"vision: float width", LoadProfile::vision,
       R"({"prompt":"a","images":[{"count":1,"width":336.0,"height":336}]})", {}, kVisionError},
      {"vision: no images", LoadProfile::vision, "{\"prompt\":\"a\"}", {}, kVisionError},
      {"vision: two images", LoadProfile::vision,
       R"({"prompt":"a","images":[{"count":1,"width":336,"height":336},{"count":1,"width":336,"height":336}]})", {},
       kVisionError},
      {"vision: count 2", LoadProfile::vision, R"({"prompt":"a","images":[{"count":2,"width":336,"height":336}]})",
       {}, kVisionError},
      {"vision: bare number", LoadProfile::vision, "{\"prompt\":\"a\"," + kVisionImage + "}\n42", {}, kVisionError},
      {"vision: width beyond 32 bits", LoadProfile::vision,
       R"({"prompt":"a","images":[{"count":1,"width":4294967632,"height":336}]})", {}, kVisionError},
      {"only the first offending line counts", LoadProfile::balanced, "{\"prompt\":\"a\"}\n[1, 2\n{\"images\":[1]}",
       {}, "bad line in p.jsonl: "},
      {"trailing text after the value", LoadProfile::balanced, "{\"prompt\":\"a\"} x", {}, "bad line in p.jsonl: "},
      {"byte-order mark", LoadProfile::balanced, "{\"prompt\":\"a\"}\n\xEF\xBB\xBF{\"prompt\":\"b\"}", {},
       "bad line in p.jsonl: "},
      {"empty file", LoadProfile::balanced, "", {}, "no prompts in p.jsonl"},
      {"only skipped lines", LoadProfile::vision, "\r\n{" + kVisionImage + "}\n", {}, "no prompts in p.jsonl"},
  };
  for (const ParseCase& c : cases) {
    auto got = parse_prompts(c.profile, c.text, "p.jsonl");
    if (c.error.empty()) {
      // ASSERT leaves the test here, so the value below is not read from a result that holds an
      // error.
      ASSERT_TRUE(got.ok()) << c.label << ": " << got.error().payload();
      EXPECT_EQ(*got, c.prompts) << c.label;
    } else {
      ASSERT_FALSE(got.ok()) << c.label;
      EXPECT_EQ(got.error().kind(), BenchError::Kind::Corpus) << c.label;
      // Parser messages are the parser's own: only their prefix is fixed.
      EXPECT_EQ(got.error().payload().substr(0, c.error.size()), c.error) << c.label;
      // The prefix check alone would also accept a message that stops after the colon, so this
      // asks for some parser text behind it.
      if (c.error.back() == ' ') {
        EXPECT_GT(got.error().payload().size(), c.error.size()) << c.label;
      }
    }
  }
}

// Makes the distinct prompts p0, p1 and so on, so the text of a conversation shows which prompt it
// was built from.
std::vector<std::string> numbered(int n) {
  std::vector<std::string> prompts;
  for (int i = 0; i < n; ++i) prompts.push_back("p" + std::to_string(i));
  return prompts;
}

// The tags are what make the thousand texts differ, and the set catches a repeated tag. The two
// literal tags pin the generator itself, which the next test cannot do because it calls
// session_tag for its expected text. The probe prompt carries no tag.
TEST(MakeCorpus, OnePromptTaggedThousandTimes) {
  auto c = make_corpus(LoadProfile::balanced, std::nullopt, {"hello"});
  ASSERT_EQ(c->conversations.size(), 1000u);
  EXPECT_EQ(c->conversations[0], "Session 184arpy. hello");
  EXPECT_EQ(c->conversations[999], "Session 2n591r. hello");
  EXPECT_EQ(std::set<std::string>(c->conversations.begin(), c->conversations.end()).size(), 1000u);
  EXPECT_EQ(c->probe_prompt, "hello");
}

// Conversation i takes prompt i modulo the number of prompts, so with three prompts index 4 gets
// p1. With 1500 prompts the first thousand are used once each and the rest are left out. The tag
// follows the conversation index, not the prompt.
TEST(MakeCorpus, PromptsRepeatOrTruncateInFileOrder) {
  auto few = make_corpus(LoadProfile::balanced, std::nullopt, numbered(3));
  EXPECT_EQ(few->conversations[4], "Session " + session_tag(4, kSuiteSeed) + ". p1");
  auto many = make_corpus(LoadProfile::balanced, std::nullopt, numbered(1500));
  ASSERT_EQ(many->conversations.size(), 1000u);
  EXPECT_EQ(many->conversations[999], "Session " + session_tag(999, kSuiteSeed) + ". p999");
  EXPECT_EQ(many->probe_prompt, "p0");
}

// The identity names the profile, the sampling and a hash of exactly what is sent.
TEST(MakeCorpus, IdentityAndBudgets) {
  struct Case {
    LoadProfile profile;
    std::optional<Objective> objective;
    const char* prefix;
    bool sampled;
  };
  // In these rows budgets are sampled only for the serving objective; the others, and no
  // objective, keep the fixed budget and an id without the sampled part.
  const Case cases[] = {
      {LoadProfile::decode_heavy, Objective::serving, "bench-v2:decode_heavy+sampled-s20260711@", true},
      {LoadProfile::decode_heavy, Objective::throughput, "bench-v2:decode_heavy@", false},
      {LoadProfile::decode_heavy, std::nullopt, "bench-v2:decode_heavy@", false},
      {LoadProfile::vision, Objective::interactive, "bench-v2:vision@", false},
      {LoadProfile::vision, Objective::serving, "bench-v2:vision+sampled-s20260711@", true},
  };
  for (const Case& c : cases) {
    auto corpus = make_corpus(c.profile, c.objective, {"x", "y"});
    const std::string label = std::string(c.prefix);
    EXPECT_EQ(corpus->sampled, c.sampled) << label;
    EXPECT_EQ(corpus->profile, c.profile) << label;
    EXPECT_EQ(corpus->image, image_spec(c.profile)) << label;
    if (c.sampled) {
      // The same seed and count must give the same list on every call, or two loads of one corpus
      // would get different ids.
      EXPECT_EQ(corpus->output_lens, suite::v2::sample_output_lens(c.profile, kSuiteSeed, 1000)) << label;
    } else {
      EXPECT_FALSE(corpus->output_lens) << label;
    }
    // The hash is recomputed from the corpus's own fields, so this checks what goes into the id
    // and not a fixed value. Changing the texts, the budgets or the image size therefore changes
    // the id.
    EXPECT_EQ(corpus->id, label + corpus_hash16_with_images(corpus->conversations, corpus->output_lens,
                                                            image_spec(c.profile)));
  }
}

// Requests may outnumber the thousand conversations, so every lookup takes the index modulo 1000:
// 1001 and 2001 both land on entry 1.
TEST(MakeCorpus, RequestIndexWrapsAround) {
  auto fixed = make_corpus(LoadProfile::decode_heavy, Objective::efficiency, {"x", "y"});
  // 2^40 does not fit 32 bits, so the index must stay 64 bits wide on its way in.
  for (uint64_t i : {uint64_t{0}, uint64_t{1}, uint64_t{999}, uint64_t{1000}, uint64_t{1} << 40})
    EXPECT_EQ(fixed->max_tokens_at(i), 1024u) << i;
  EXPECT_EQ(make_corpus(LoadProfile::balanced, std::nullopt, {"x"})->max_tokens_at(7), 256u);

  auto sampled = make_corpus(LoadProfile::balanced, Objective::serving, {"x", "y"});
  // The literals 215 and 85 pin the sampled values for entries 0 and 1; the comparisons around
  // them check only the wrapping.
  EXPECT_EQ(sampled->max_tokens_at(0), 215u);
  EXPECT_EQ(sampled->max_tokens_at(1000), sampled->max_tokens_at(0));
  EXPECT_EQ(sampled->max_tokens_at(1001), 85u);
  EXPECT_EQ(sampled->conversation_at(1000), sampled->conversation_at(0));
  EXPECT_EQ(sampled->conversation_at(2001), sampled->conversations[1]);
}

// A scratch directory as the current directory, with BENCH_CORPUS_DIR unset;
// both are restored afterwards.
class CorpusFiles : public ::testing::Test {
 protected:
  // The old directory and variable are saved before the ASSERT, because GoogleTest calls TearDown
  // even after a fatal failure in SetUp. Both are process-wide, so these tests must not run beside
  // others in threads of one process.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    // The text is copied into a string, since the pointer from getenv may not survive the unsetenv
    // below.
    if (const char* env = getenv("BENCH_CORPUS_DIR")) old_env_ = env;
    // A value inherited from the shell would add a candidate directory and could change which file
    // is found.
    unsetenv("BENCH_CORPUS_DIR");
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/corpus_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::current_path(root_);
  }
  void TearDown() override {
    // Leaving the scratch directory comes before deleting it; otherwise the process would sit in a
    // removed directory and the next call to fs::current_path() would throw.
    fs::current_path(old_cwd_);
    if (old_env_) setenv("BENCH_CORPUS_DIR", old_env_->c_str(), 1);
    else unsetenv("BENCH_CORPUS_DIR");
    fs::remove_all(root_);
  }

  // Writes `text` to root/dir/name, creating directories; returns the path.
  fs::path write(const std::string& dir, const std::string& name, const std::string& text) {
    fs::create_directories(root_ / dir);
    fs::path p = root_ / dir / name;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  fs::path root_;

 private:
  fs::path old_cwd_;
  // Empty means the variable was not set, which TearDown restores with unsetenv; a variable set to
  // an empty text is kept as such.
  std::optional<std::string> old_env_;
};

TEST_F(CorpusFiles, LoadsFromDirectoryArgument) {
  write("d", "balanced.jsonl", "{\"prompt\":\"hi\"}\n");
  auto corpus = load(LoadProfile::balanced, Objective::serving, (root_ / "d").string());
  ASSERT_TRUE(corpus.ok()) << corpus.error().payload();
  EXPECT_EQ((*corpus)->conversations[0], "Session 184arpy. hi");
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // hash open.
  EXPECT_EQ((*corpus)->id.rfind("bench-v2:balanced+sampled-s20260711@", 0), 0u);
  EXPECT_EQ((*corpus)->image_requests.load(), 0u);
}

// A directory argument without the file, or whose entry of that name is a
// directory, falls through to the environment variable.
TEST_F(CorpusFiles, FallsThroughToEnvironment) {
  fs::create_directories(root_ / "empty");
  // Creates a directory with the name of the prompt file, so a check for mere existence would
  // wrongly stop at this candidate.
  fs::create_directories(root_ / "dirent" / "balanced.jsonl");
  write("env", "balanced.jsonl", "{\"prompt\":\"from env\"}");
  setenv("BENCH_CORPUS_DIR", (root_ / "env").c_str(), 1);
  for (const char* arg : {"empty", "dirent", "missing"}) {
    auto path = resolve_corpus_file(LoadProfile::balanced, (root_ / arg).string());
    ASSERT_TRUE(path.ok()) << arg;
    EXPECT_EQ(*path, root_ / "env" / "balanced.jsonl") << arg;
  }
}

// The files are added from the lowest to the highest precedence, and each new one takes over from
// the one before. Their content, "x", is not JSON: resolving picks a file without parsing it.
// Relative candidates are also returned as relative paths.
TEST_F(CorpusFiles, RelativeCandidatesInOrder) {
  write("prompt-corpus/bench-v2", "vision.jsonl", "x");
  EXPECT_EQ(*resolve_corpus_file(LoadProfile::vision, std::nullopt), fs::path("prompt-corpus/bench-v2/vision.jsonl"));
  write("apps/controller/api/prompt-corpus/bench-v2", "vision.jsonl", "x");
  EXPECT_EQ(*resolve_corpus_file(LoadProfile::vision, std::nullopt),
            fs::path("apps/controller/api/prompt-corpus/bench-v2/vision.jsonl"));
  // An empty directory argument is the current directory, and comes first.
  write(".", "vision.jsonl", "x");
  EXPECT_EQ(*resolve_corpus_file(LoadProfile::vision, std::string()), fs::path("vision.jsonl"));
}

// The check follows the link to see a regular file, but the path returned is the link's own and
// not its target's.
TEST_F(CorpusFiles, SymlinkToFileCounts) {
  const fs::path target = write("real", "elsewhere.jsonl", "{\"prompt\":\"a\"}");
  fs::create_directories(root_ / "links");
  fs::create_symlink(target, root_ / "links" / "context_max.jsonl");
  auto path = resolve_corpus_file(LoadProfile::context_max, (root_ / "links").string());
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, root_ / "links" / "context_max.jsonl");
}

// Candidates are listed without checking that they exist: neither from-arg nor from-env is present
// in the scratch directory.
TEST_F(CorpusFiles, EnvironmentCandidate) {
  setenv("BENCH_CORPUS_DIR", "from-env", 1);
  auto dirs = corpus_dir_candidates(std::string("from-arg"));
  // Stops the test before the indexing below. The last three entries are counted from the end, so
  // further candidates may sit between the environment and them.
  ASSERT_GE(dirs.size(), 5u);
  EXPECT_EQ(dirs[0], fs::path("from-arg"));
  EXPECT_EQ(dirs[1], fs::path("from-env"));
  EXPECT_EQ(dirs[dirs.size() - 3], fs::path("apps/controller/api/prompt-corpus/bench-v2"));
  EXPECT_EQ(dirs[dirs.size() - 2], fs::path("prompt-corpus/bench-v2"));
  // The installed corpus comes last, as an absolute path.
  EXPECT_TRUE(dirs.back().is_absolute()) << dirs.back();
  EXPECT_TRUE(dirs.back().string().ends_with("/share/gpu-corvel-bench/prompt-corpus/bench-v2")) << dirs.back();

  setenv("BENCH_CORPUS_DIR", "bad-\xff", 1);  // not UTF-8: skipped silently
  auto without = corpus_dir_candidates(std::string("from-arg"));
  // Exactly one entry disappears, and what stood at index 2 moves up to 1, so the rejected
  // variable leaves no empty slot.
  EXPECT_EQ(without.size(), dirs.size() - 1);
  EXPECT_EQ(without[1], dirs[2]);
}

TEST_F(CorpusFiles, Errors) {
  auto missing = load(LoadProfile::prefill_heavy, std::nullopt, (root_ / "nowhere").string());
  ASSERT_FALSE(missing.ok());
  // display() puts "corpus error: " in front, while payload(), used below, returns the bare
  // message.
  EXPECT_EQ(missing.error().display(), "corpus error: no prefill_heavy.jsonl found in any corpus dir");

  // The byte 0xFF cannot occur in UTF-8, so the failure belongs to reading, and its message starts
  // with "read" and not with "bad line".
  const fs::path bad_utf8 = write("u", "balanced.jsonl", "{\"prompt\":\"\xff\"}");
  auto unreadable = load(LoadProfile::balanced, std::nullopt, (root_ / "u").string());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().payload().rfind("read " + bad_utf8.string() + ": ", 0), 0u)
      << unreadable.error().payload();

  // Reading a directory as a file must report the system's own text for EISDIR after the path.
  auto dir_read = read_corpus_file(root_ / "u");
  ASSERT_FALSE(dir_read.ok());
  EXPECT_EQ(dir_read.error().payload(), "read " + (root_ / "u").string() + ": " + std::strerror(EISDIR));

  // Messages about the contents name the full path of the file.
  const fs::path bad_line = write("b", "balanced.jsonl", "{\"prompt\":\"a\"}\n{\"prompt\":");
  auto parse = load(LoadProfile::balanced, std::nullopt, (root_ / "b").string());
  ASSERT_FALSE(parse.ok());
  EXPECT_EQ(parse.error().payload().rfind("bad line in " + bad_line.string() + ": ", 0), 0u);
}

}  // namespace
}  // namespace corvel
