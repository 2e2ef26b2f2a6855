/*
 * Feeds JSON texts to the job parser and checks either the fields that come out or the error text.
 * Errors fall into layers: the reader refuses bad syntax, types and structure with a position, and
 * then the value checks run in a fixed order and name the first fault. Unknown top-level members
 * do not fail a job; they are kept and turned into notes afterwards. The tests share no state,
 * only a helper that reduces a parse to one string. The last test leaves the parser aside and
 * checks the image settings and the name lookups.
 */
#include <gtest/gtest.h>

#include "job/job.h"

namespace corvel {
namespace {

// Accepted jobs give "<ok>", so rows that must pass can stand in the same table as rows that must
// fail.
std::string display_of(std::string_view text) {
  Result<Job> j = Job::parse_json(text);
  return j.ok() ? "<ok>" : j.error().display();
}

// The blanks around the object are deliberate: white space outside the JSON value is allowed.
TEST(JobTest, MinimalJobGetsDefaults) {
  Result<Job> j = Job::parse_json(R"( {"baseUrl":"http://h:8000/","model":"m","profile":"balanced"} )");
  ASSERT_TRUE(j.ok()) << j.error().display();
  // The trailing slash is dropped from the stored address.
  EXPECT_EQ(j->base_url, "http://h:8000");
  EXPECT_EQ(j->model, "m");
  EXPECT_EQ(j->profile, LoadProfile::balanced);
  EXPECT_FALSE(j->objective);
  EXPECT_FALSE(j->pruning);
  EXPECT_EQ(j->max_parallel, 4u);
  EXPECT_TRUE(j->gpu_ids.empty());
}

// Sets nearly every member at once, with unknown ones mixed in at the top level and inside
// pruning, to show that nested values of any shape are skipped without disturbing their
// neighbours.
TEST(JobTest, FullJob) {
  Result<Job> j = Job::parse_json(R"({
    "baseUrl": "https://e/x//", "model": "m\u00e9", "profile": "vision", "objective": "serving",
    "pruning": {"margin": 0.1, "bars": {"itl_p50_ms": 20, "goodput_rps": 1.5}, "incumbents": {"itl_p50_ms": -7},
                "extra": [1, {"a": null}]},
    "maxParallel": 0, "gpuIds": [0, 4294967295], "suite": "bench-v2:rc1", "corpusDir": "/c",
    "lockedClockMhz": 1980, "cpuPhysicalCores": null, "pcieNewErrors": 0, "pcieMinGen": 4, "pcieMinWidth": 16,
    "pcieBandwidthGbps": 24.5, "unlisted": {"deep": [[[]]]}, "objectiveX": 3
  })");
  ASSERT_TRUE(j.ok()) << j.error().display();
  // All trailing slashes go, not just one.
  EXPECT_EQ(j->base_url, "https://e/x");
  // The raw literal leaves the escape for the JSON reader to decode; U+00E9 becomes the two UTF-8
  // bytes C3 A9.
  EXPECT_EQ(j->model, "m\xc3\xa9");
  EXPECT_EQ(j->objective, Objective::serving);
  ASSERT_TRUE(j->pruning);
  EXPECT_EQ(j->pruning->margin, 0.1);
  EXPECT_EQ(j->pruning->bars.at("goodput_rps"), 1.5);
  // Incumbents are whole numbers and may be negative. Bars also take fractions, as 1.5 above
  // shows, but 1.0 as an incumbent is refused in the reader tests.
  EXPECT_EQ(j->pruning->incumbents.at("itl_p50_ms"), -7);
  // Zero is raised to 1 rather than refused.
  EXPECT_EQ(j->max_parallel, 1u);
  EXPECT_EQ(j->gpu_ids, (std::vector<uint32_t>{0, 4294967295u}));
  EXPECT_EQ(j->corpus_dir, "/c");
  EXPECT_EQ(j->locked_clock_mhz, 1980.0);
  // Null leaves this member unset. That does not hold for every member: maxParallel and gpuIds
  // refuse null.
  EXPECT_FALSE(j->cpu_physical_cores);
  EXPECT_EQ(j->pcie_new_errors, 0u);
  EXPECT_EQ(j->pcie_bandwidth_gbps, 24.5);
}

TEST(JobTest, ValidationOrderAndTexts) {
  struct Case { const char* json; const char* display; };
  // Rows with two faults fix the order of the checks. The suite is judged before the profile, and
  // the objective before the empty baseUrl. For the suite, "bench-v2:" passes while "bench-v2x"
  // does not, so a matching beginning is not enough. An objective of "" or of the string "null" is
  // accepted.
  const Case cases[] = {
      {R"({"baseUrl":"u","model":"m","profile":"bad","suite":"bench-v3"})",
       "suite version bench-v3 is not supported by this binary"},
      {R"({"baseUrl":"u","model":"m","profile":"balanced","suite":"bench-v2x"})",
       "suite version bench-v2x is not supported by this binary"},
      {R"({"baseUrl":"u","model":"m","profile":"Balanced"})", "job is invalid: unknown profile 'Balanced'"},
      {R"({"baseUrl":"u","model":"m","profile":"balanced","objective":"Serving"})",
       "job is invalid: unknown objective 'Serving'"},
      {R"({"baseUrl":"","model":"m","profile":"balanced","objective":"x"})", "job is invalid: unknown objective 'x'"},
      {R"({"baseUrl":"","model":"m","profile":"balanced"})", "job is invalid: baseUrl is empty"},
      {R"({"baseUrl":"///","model":"m","profile":"balanced","objective":"null","suite":"bench-v2:"})", "<ok>"},
      {R"({"baseUrl":"u","model":"m","profile":"balanced","objective":""})", "<ok>"},
  };
  for (const Case& c : cases) EXPECT_EQ(display_of(c.json), c.display) << c.json;
  // The emptiness check looks at the text as given, before the slashes are trimmed, so "///"
  // passes it and ends up as an empty address.
  EXPECT_EQ(Job::parse_json(R"({"baseUrl":"///","model":"m","profile":"balanced"})")->base_url, "");
}

TEST(JobTest, ReaderErrors) {
  struct Case { const char* json; const char* display; };
  const Case cases[] = {
      {"{}", "job file is not valid JSON: missing field `baseUrl` at line 1 column 2"},
      {"{\n\"baseUrl\":\"u\",\"model\":\"m\"\n}", "job file is not valid JSON: missing field `profile` at line 3 column 1"},
      {R"({"baseUrl":"u","model":"m","profile":"balanced","model":"n"})",
       "job file is not valid JSON: duplicate field `model` at line 1 column 55"},
      {R"({"baseUrl":"u","model":"m","profile":"balanced","pruning":{"bars":{}}})",
       "job file is not valid JSON: missing field `margin` at line 1 column 69"},
      {R"({"baseUrl":"u","model":"m","profile":"balanced","pruning":{"margin":1,"margin":2}})",
       "job file is not valid JSON: duplicate field `margin` at line 1 column 78"},
  };
  for (const Case& c : cases) EXPECT_EQ(display_of(c.json), c.display) << c.json;

  // Wrong types and values: only the kind and prefix are fixed.
  const char* bad[] = {
      R"({"baseUrl":"u","model":"m","profile":"balanced","maxParallel":4.0})",
      R"({"baseUrl":"u","model":"m","profile":"balanced","maxParallel":-1})",
      R"({"baseUrl":"u","model":"m","profile":"balanced","maxParallel":null})",
      R"({"baseUrl":"u","model":"m","profile":"balanced","maxParallel":4294967296})",
      R"({"baseUrl":"u","model":"m","profile":"balanced","gpuIds":null})",
      R"({"baseUrl":"u","model":"m","profile":"balanced","gpuIds":[1.5]})",
      R"({"baseUrl":"u","model":"m","profile":"balanced","pruning":{"margin":0.1,"bars":{"a":null}}})",
      R"({"baseUrl":"u","model":"m","profile":"balanced","pruning":{"margin":0.1,"incumbents":{"a":1.0}}})",
      R"({"baseUrl":1,"model":"m","profile":"balanced"})",
      R"({"baseUrl":"u","model":"m","profile":"balanced"} x)",
      R"({"baseUrl":"u","model":"m","profile":"balanced",})",
      R"([])",
      R"("x")",
      "",
      R"({"baseUrl":"u\x","model":"m","profile":"balanced"})",
      R"({"baseUrl":"u","model":"m","profile":"balanced","lockedClockMhz":1e999})",
  };
  // The number rows sit just outside what fits: 4294967296 is one more than 32 bits hold, and
  // 1e999 overflows a double. Text after the closing brace is refused as well.
  for (const char* text : bad) {
    std::string d = display_of(text);
    EXPECT_EQ(d.rfind("job file is not valid JSON: ", 0), 0u) << text << " -> " << d;
    // A position is required even for the empty input.
    EXPECT_NE(d.find(" at line "), std::string::npos) << d;
  }
  // Too small to represent is a number all the same (too large, above, is not).
  Result<Job> tiny = Job::parse_json(
      R"({"baseUrl":"u","model":"m","profile":"balanced","pruning":{"margin":-1e-400,"bars":{"x":5e-324}}})");
  ASSERT_TRUE(tiny.ok()) << tiny.error().display();
  // The value underflows to zero. Negative zero compares equal to 0.0, so the sign is not checked.
  EXPECT_EQ(tiny->pruning->margin, 0.0);
  // This is the smallest positive double, and it must survive without being flushed to zero.
  EXPECT_EQ(tiny->pruning->bars.at("x"), 5e-324);
}

// Every truncation of a valid job is refused cleanly, never accepted or crashed on.
TEST(JobTest, EveryTruncationFails) {
  // The text must end with its closing brace. With a trailing blank, the longest truncation would
  // still be a complete job and the loop would fail. The surrogate pair makes some cuts fall
  // inside an escape.
  const std::string full =
      R"({"baseUrl":"http://h/","model":"m","profile":"decode_heavy","pruning":{"margin":0.1,"bars":{"x":1}},)"
      R"("gpuIds":[0,1],"objective":null,"extra":{"a":[true,false,null,"\ud83d\ude00"]}})";
  // Without this check, a mistake in the full text would let every truncation fail for the wrong
  // reason.
  ASSERT_TRUE(Job::parse_json(full).ok());
  for (size_t n = 0; n < full.size(); ++n) {
    Result<Job> j = Job::parse_json(full.substr(0, n));
    ASSERT_FALSE(j.ok()) << n;
    // The kind shows that the cut is caught as bad JSON, before any value check can speak.
    EXPECT_EQ(j.error().kind(), BenchError::Kind::JobJson);
  }
}

// Unknown top-level keys are kept to be said, each with the member it most
// likely meant; a path with a NUL inside is refused, not cut at the NUL.
TEST(JobTest, UnknownKeysAreNamedWithTheNearestMember) {
  Result<Job> j = Job::parse_json(
      R"({"baseUrl":"u","model":"m","profile":"balanced","maxParalel":2,"GPUIDS":[1],"x\n":{"deep":[1]}})");
  ASSERT_TRUE(j.ok()) << j.error().display();
  EXPECT_EQ(j->max_parallel, 4u);  // the typo changed nothing but is not silent
  // The notes are expected in the order the keys have in the job.
  const std::vector<std::string> notes = unknown_key_notes(*j);
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0], "[bench] the job's member \"maxParalel\" is not one this harness reads and is ignored; the "
                      "nearest known member is \"maxParallel\"");
  // Member names are matched with their case, so this spelling sets no GPU ids, yet the hint still
  // finds the right name.
  EXPECT_NE(notes[1].find("\"GPUIDS\" is not one this harness reads"), std::string::npos) << notes[1];
  EXPECT_NE(notes[1].find("nearest known member is \"gpuIds\""), std::string::npos) << notes[1];
  // The reader has turned the escape in the key into a real newline; the note must write it as an
  // escape again, or it would break across two lines.
  EXPECT_NE(notes[2].find("\"x\\n\""), std::string::npos) << notes[2];  // control bytes escaped
  EXPECT_TRUE(unknown_key_notes(*Job::parse_json(R"({"baseUrl":"u","model":"m","profile":"balanced"})")).empty());

  const std::pair<const char*, const char*> nul_paths[] = {
      {R"("corpusDir":"/data\u0000/x")", "job is invalid: corpusDir contains a NUL character (\\u0000)"},
      {R"("arrival":{"trace":{"path":"t\u0000.jsonl"}})",
       "job is invalid: arrival.trace.path contains a NUL character (\\u0000)"},
  };
  // Each member is spliced in last, after three valid ones, so the NUL is the only fault in the
  // job.
  for (const auto& [member, display] : nul_paths)
    EXPECT_EQ(display_of(std::string(R"({"baseUrl":"u","model":"m","profile":"balanced",)") + member + "}"), display);
}

TEST(JobTest, DeepNestingIsRefused) {
  // The brackets balance, so depth is the only thing wrong. They sit under an unknown member,
  // which shows that the limit also holds for values that are merely skipped.
  std::string deep = R"({"baseUrl":"u","model":"m","profile":"balanced","x":)" + std::string(100000, '[') +
                     std::string(100000, ']') + "}";
  EXPECT_NE(display_of(deep).find("recursion limit exceeded"), std::string::npos);
}

TEST(ImageSpecTest, OnlyVision) {
  EXPECT_EQ(image_spec(LoadProfile::vision), (ImageSpec{1, 336, 336}));
  for (LoadProfile p : {LoadProfile::balanced, LoadProfile::prefill_heavy, LoadProfile::decode_heavy,
                        LoadProfile::context_max})
    EXPECT_FALSE(image_spec(p));
  // Going from value to name and back must return the same profile, which ties the two lookups
  // together.
  EXPECT_EQ(profile_from_name(profile_name(LoadProfile::context_max)), LoadProfile::context_max);
  EXPECT_EQ(objective_from_name("efficiency"), Objective::efficiency);
}

}  // namespace
}  // namespace corvel
