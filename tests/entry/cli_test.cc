/*
 * Checks how a command line turns into parsed Args, an InfoExit holding text and the stream it
 * belongs on, or a usage error. Cases go through parse, and usage_message reduces a failure to
 * text that a table can compare. Arguments are scanned left to right and the first failure or
 * information option ends the scan, so their order within a case decides the result. The form of
 * the engine evidence is tested apart, because the parser accepts that value unchecked.
 */
#include <gtest/gtest.h>

#include "main/cli.h"

namespace corvel {
namespace {

// The list holds only the arguments proper, without a program name in front.
ParseOutcome parse(std::initializer_list<const char*> argv) {
  std::vector<std::string> args(argv.begin(), argv.end());
  return parse_args(args);
}

// Returns a marker instead of failing when there is no error, so the caller's comparison reports
// it. The error kind is checked here for every case that has one.
std::string usage_message(const ParseOutcome& o) {
  const BenchError* e = std::get_if<BenchError>(&o);
  if (!e) return "<no error>";
  EXPECT_EQ(e->kind(), BenchError::Kind::Usage);
  return e->display();
}

TEST(ParseArgsTest, Failures) {
  struct Case { std::initializer_list<const char*> argv; const char* display; };
  // A missing --job is noticed only after the whole scan, so `--bogus` without a job is reported
  // as the unknown argument.
  const Case cases[] = {
      {{}, "usage error: --job is required"},
      {{"--job"}, "usage error: --job needs a path"},
      // The last --job has no value even though an earlier one had.
      {{"--job", "a.json", "--job"}, "usage error: --job needs a path"},
      {{"--job", "a", "--corpus-dir"}, "usage error: --corpus-dir needs a path"},
      {{"--job", "a", "--engine-evidence"},
       "usage error: --engine-evidence needs an immutable engine artifact identity"},
      {{"--job=a.json"}, "usage error: unknown argument '--job=a.json'"},
      {{""}, "usage error: unknown argument ''"},
      // The scan stops at the first failure: --version after it is never reached.
      {{"--bogus", "--version"}, "usage error: unknown argument '--bogus'"},
      {{"--corpus-dir", "d"}, "usage error: --job is required"},
      {{"-hv"}, "usage error: unknown argument '-hv'"},
  };
  for (const Case& c : cases) EXPECT_EQ(usage_message(parse(c.argv)), c.display);
}

TEST(ParseArgsTest, ValuesAndLastOccurrence) {
  // Here `--version` is the value of the first --job and prints nothing; the later --job then
  // replaces it.
  ParseOutcome o = parse({"--job", "--version", "--corpus-dir", "x", "--corpus-dir", "y", "--job", "b.json",
                          "--engine-evidence", "not checked here", "--vision-compatibility-probe"});
  const Args* a = std::get_if<Args>(&o);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->job_path, "b.json");
  EXPECT_EQ(a->corpus_dir, "y");
  EXPECT_EQ(a->engine_evidence, "not checked here");
  EXPECT_TRUE(a->vision_compatibility_probe);
  // A value-taking option consumes an argument that looks like an option.
  ParseOutcome o2 = parse({"--job", "--version"});
  ASSERT_TRUE(std::holds_alternative<Args>(o2));
  EXPECT_EQ(std::get<Args>(o2).job_path, "--version");
}

TEST(ParseArgsTest, InformationOptionsActWhenReached) {
  struct Case { std::initializer_list<const char*> argv; InfoExit::Stream stream; std::string prefix; };
  // What follows an information option is never examined, so `--bogus` and a --job without its
  // path go unreported. Help goes to the error stream, the other texts to the output stream.
  const Case cases[] = {
      {{"--version", "--bogus"}, InfoExit::Stream::out, "gpu-corvel-bench 0.1.0\n"},
      {{"-V"}, InfoExit::Stream::out, "gpu-corvel-bench 0.1.0\n"},
      {{"--job", "a", "--versions"}, InfoExit::Stream::out, "bench-v2\n"},
      {{"--constants"}, InfoExit::Stream::out, "{\n  \"bar_metric\""},
      {{"-h"}, InfoExit::Stream::err, "usage: gpu-corvel-bench --job job.json"},
      {{"--help", "--job"}, InfoExit::Stream::err, "usage: "},
  };
  for (const Case& c : cases) {
    ParseOutcome o = parse(c.argv);
    const InfoExit* info = std::get_if<InfoExit>(&o);
    ASSERT_NE(info, nullptr) << c.prefix;
    EXPECT_EQ(info->stream, c.stream);
    // Only the beginning is compared, which leaves the rest of the help and constants text free to
    // change.
    EXPECT_EQ(info->text.substr(0, c.prefix.size()), c.prefix);
    EXPECT_EQ(info->text.back(), '\n');
  }
}

TEST(EngineEvidenceTest, Forms) {
  const std::string hex(64, 'a');
  // 22 characters plus 42 make the required 64 digits, in both letter cases.
  const std::string mixed = "0123456789abcdefABCDEF" + std::string(42, 'F');
  struct Case { std::string text; bool accepted; };
  // The digest must be exactly 64 hex digits running to the end of the text. An image name is
  // optional, but once there is an `@` the part before it must not be blank.
  const Case cases[] = {
      {"registry/img@sha256:" + hex, true},
      {"img@sha256:" + mixed, true},
      {"sha256:" + hex, true},
      {"img:tag", false},
      {"img@sha256:" + hex.substr(1), false},
      {"img@sha256:" + hex + " ", false},
      {"img@sha256: " + hex.substr(1), false},
      {"   @sha256:" + hex, false},
      {"@sha256:" + hex, false},
      {"sha256:" + hex + "0", false},
      {"sha256:" + std::string(63, 'a') + "g", false},
      {"SHA256:" + hex, false},
      // Only the part after the last marker counts; the image part then holds the first digest.
      {"img@sha256:" + hex + "@sha256:" + hex, true},
      {"img@sha256:" + hex + "@sha256:xyz", false},
  };
  for (const Case& c : cases) EXPECT_EQ(exact_engine_evidence(c.text), c.accepted) << c.text;
}

}  // namespace
}  // namespace corvel
