// The job's `workload` member: what it turns on, that asking for the suite's
// own traffic changes nothing, and every bad value refused with the job's own
// error style before anything is sent.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "job/job.h"

namespace corvel {
namespace {

// The workload text is pasted in raw, so callers can pass null, an array or a malformed member as
// well as an object. The text in front of it also fixes the columns in the error cases: with the
// balanced profile the workload value begins at column 67, and changing the base URL, the model or
// the member order shifts them all.
std::string job_with(const std::string& workload, const std::string& profile = "balanced") {
  return R"({"baseUrl":"http://h","model":"m","profile":")" + profile + R"(","workload":)" + workload + "}";
}

// Folds both outcomes into one string, so acceptance and refusal can be compared in the same way.
// A job that is wrongly accepted then shows up as "<ok>" in the failure output.
std::string display_of(const std::string& workload, const std::string& profile = "balanced") {
  Result<Job> j = Job::parse_json(job_with(workload, profile));
  return j.ok() ? "<ok>" : j.error().display();
}

TEST(WorkloadJob, FullFormAndDefaults) {
  Result<Job> j = Job::parse_json(
      job_with(R"({"api":"chat","sessions":{"turns":4,"thinkMs":250},"sharedPrefix":{"groups":8,"tokens":2048}})"));
  // The checks that follow dereference the result, so a failed parse has to end the test here and
  // not merely be recorded.
  ASSERT_TRUE(j.ok()) << j.error().display();
  ASSERT_TRUE(j->workload);
  EXPECT_EQ(j->workload->api, RequestApi::chat);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  // An absent member compares unequal to a value, so this also proves that sessions was set.
  EXPECT_EQ(j->workload->sessions, (SessionSpec{.turns = 4, .think_ms = 250}));
  EXPECT_EQ(j->workload->shared_prefix, (SharedPrefixSpec{.groups = 8, .tokens = 2048}));

  // thinkMs defaults to 0, the api to completions; the bounds themselves pass.
  j = Job::parse_json(job_with(R"({"sessions":{"turns":32,"thinkMs":null},"sharedPrefix":{"groups":1024,"tokens":1}})"));
  ASSERT_TRUE(j.ok()) << j.error().display();
  EXPECT_EQ(j->workload->api, RequestApi::completions);
  EXPECT_EQ(j->workload->sessions, (SessionSpec{.turns = 32, .think_ms = 0}));
  // Takes the opposite ends from the job above: turns 2 against 32, groups 1 against 1024, and
  // tokens 131072 against 1. Together the two jobs cover both limits of each range.
  EXPECT_EQ(display_of(R"({"sessions":{"turns":2},"sharedPrefix":{"groups":1,"tokens":131072}})"), "<ok>");

  j = Job::parse_json(job_with(R"({"synthetic":{"inputTokens":8192,"outputTokens":1024,"spread":0.25}})"));
  ASSERT_TRUE(j.ok()) << j.error().display();
  // A spread of 0.25 has an exact binary form, so comparing the doubles for equality is sound.
  EXPECT_EQ(j->workload->synthetic, (SyntheticSpec{.input_tokens = 8192, .output_tokens = 1024, .spread = 0.25}));
  // Both token counts sit on a limit of their range, 1 and 131072, and a null spread reads as 0,
  // just as a null thinkMs does.
  j = Job::parse_json(job_with(R"({"synthetic":{"inputTokens":1,"outputTokens":131072,"spread":null}})"));
  ASSERT_TRUE(j.ok()) << j.error().display();
  EXPECT_EQ(j->workload->synthetic, (SyntheticSpec{.input_tokens = 1, .output_tokens = 131072, .spread = 0}));
}

// The bundled examples are jobs the harness accepts, asking for what they say.
TEST(WorkloadJob, ExamplesParse) {
  // The start of each file name selects the expectations below, so renaming an example or adding
  // one with another prefix changes what is checked.
  for (const char* name : {"chat-sessions-job.json", "shared-prefix-job.json", "synthetic-1k1k-job.json"}) {
    // The directory is a string literal supplied by the build and joined to the path at compile
    // time. If the file cannot be opened, the parser is handed empty text, and the message below
    // names the example.
    std::ifstream in(std::string(CORVEL_REPO_DIR "/examples/") + name);
    std::stringstream text;
    text << in.rdbuf();
    Result<Job> j = Job::parse_json(text.str());
    ASSERT_TRUE(j.ok()) << name << ": " << j.error().display();
    ASSERT_TRUE(j->workload) << name;
    EXPECT_EQ(j->workload->api, std::string(name).starts_with("synthetic") ? RequestApi::completions : RequestApi::chat)
        << name;
    // Each name matches one prefix only, so these three checks also prove that an example sets no
    // traffic shape besides its own.
    EXPECT_EQ(j->workload->synthetic.has_value(), std::string(name).starts_with("synthetic")) << name;
    EXPECT_EQ(j->workload->sessions.has_value(), std::string(name).starts_with("chat")) << name;
    EXPECT_EQ(j->workload->shared_prefix.has_value(), std::string(name).starts_with("shared")) << name;
    // A searching objective walks the whole ladder (1, 2, 4 ... 32), so the
    // effect of sessions and shared prefixes shows against concurrency, not
    // only at c=1 and c=32; fixed sizes are compared by throughput.
    EXPECT_EQ(j->objective, std::string(name).starts_with("synthetic") ? Objective::throughput : Objective::serving)
        << name;
  }
}

// An empty workload is the signal for a suite run, so settings that amount to the profile's own
// traffic must collapse to it and not survive as an object full of defaults.
TEST(WorkloadJob, TheSuitesOwnTrafficIsNoWorkload) {
  // Absent, null, empty, null members, or the profile's own api: a suite run.
  for (const char* same : {"null", "{}", R"({"api":null,"sessions":null,"sharedPrefix":null})",
                           R"({"api":"completions"})"}) {
    Result<Job> j = Job::parse_json(job_with(same));
    ASSERT_TRUE(j.ok()) << same;
    EXPECT_FALSE(j->workload) << same;
  }
  // The same member has opposite results by profile: chat is what vision already sends, so nothing
  // is turned on, while for balanced below it departs from completions and creates a workload.
  Result<Job> vision = Job::parse_json(job_with(R"({"api":"chat"})", "vision"));
  ASSERT_TRUE(vision.ok());
  EXPECT_FALSE(vision->workload);
  Result<Job> chat = Job::parse_json(job_with(R"({"api":"chat"})"));
  ASSERT_TRUE(chat.ok());
  ASSERT_TRUE(chat->workload);
  EXPECT_EQ(chat->workload->api, RequestApi::chat);
}

// Refusals come in two styles. An unknown, missing, duplicate or mistyped field reports invalid
// JSON with a position, while a well-formed value that is out of range or unfit for the profile
// reports an invalid job and names the member.
TEST(WorkloadJob, BadValuesAreJobErrors) {
  struct Case {
    const char* workload;
    // Part of each case because validity depends on it: an api of completions is accepted for
    // balanced and refused for vision.
    const char* profile;
    // The complete message, or the marker "<json error>" where only the opening words are checked.
    const char* display;
  };
  // Range cases sit one step outside the limits, such as turns 1 and 33 around 2 to 32. Columns
  // point at the last character read: `apis` starts after the brace and quote at 67 and 68, so its
  // closing quote is column 73.
  const Case cases[] = {
      {R"({"api":"Chat"})", "balanced", "job is invalid: unknown workload api 'Chat' (completions or chat)"},
      {R"({"api":"completions"})", "vision",
       "job is invalid: workload.api must be chat for the vision profile: its requests carry images"},
      {R"({"sessions":{"turns":1}})", "balanced", "job is invalid: workload.sessions.turns must be from 2 to 32, not 1"},
      {R"({"sessions":{"turns":33}})", "balanced",
       "job is invalid: workload.sessions.turns must be from 2 to 32, not 33"},
      {R"({"sessions":{"turns":2}})", "vision", "job is invalid: workload.sessions is for text profiles, not vision"},
      {R"({"sharedPrefix":{"groups":0,"tokens":5}})", "balanced",
       "job is invalid: workload.sharedPrefix.groups must be from 1 to 1024, not 0"},
      {R"({"sharedPrefix":{"groups":1025,"tokens":5}})", "balanced",
       "job is invalid: workload.sharedPrefix.groups must be from 1 to 1024, not 1025"},
      {R"({"sharedPrefix":{"groups":1,"tokens":0}})", "balanced",
       "job is invalid: workload.sharedPrefix.tokens must be from 1 to 131072, not 0"},
      {R"({"sharedPrefix":{"groups":1,"tokens":131073}})", "balanced",
       "job is invalid: workload.sharedPrefix.tokens must be from 1 to 131072, not 131073"},
      {R"({"sharedPrefix":{"groups":1,"tokens":8}})", "vision",
       "job is invalid: workload.sharedPrefix is for text profiles, not vision"},
      // A typo anywhere inside the member would silently change what is measured.
      {R"({"apis":"chat"})", "balanced",
       "job file is not valid JSON: unknown field `apis`, expected `api`, `sessions`, `sharedPrefix` or `synthetic` "
       "at line 1 column 73"},
      {R"({"synthetic":{"inputTokens":0,"outputTokens":5}})", "balanced",
       "job is invalid: workload.synthetic.inputTokens must be from 1 to 131072, not 0"},
      {R"({"synthetic":{"inputTokens":5,"outputTokens":131073}})", "balanced",
       "job is invalid: workload.synthetic.outputTokens must be from 1 to 131072, not 131073"},
      {R"({"synthetic":{"inputTokens":5,"outputTokens":5,"spread":0.95}})", "balanced",
       "job is invalid: workload.synthetic.spread must be from 0 to 0.9"},
      {R"({"synthetic":{"inputTokens":5,"outputTokens":5},"sessions":{"turns":2}})", "balanced",
       "job is invalid: workload.synthetic cannot be combined with sessions or sharedPrefix"},
      {R"({"synthetic":{"inputTokens":5,"outputTokens":5}})", "vision",
       "job is invalid: workload.synthetic is for text profiles, not vision"},
      {R"({"synthetic":{"inputTokens":5}})", "balanced",
       "job file is not valid JSON: missing field `outputTokens` at line 1 column 96"},
      {R"({"synthetic":{"inputTokens":5,"outputTokens":5,"spred":0.1}})", "balanced",
       "job file is not valid JSON: unknown field `spred`, expected `inputTokens`, `outputTokens` or `spread` at "
       "line 1 column 120"},
      {R"({"sessions":{"turns":2,"thinkMS":5}})", "balanced",
       "job file is not valid JSON: unknown field `thinkMS`, expected `turns` or `thinkMs` at line 1 column 98"},
      {R"({"sharedPrefix":{"groups":2,"token":5}})", "balanced",
       "job file is not valid JSON: unknown field `token`, expected `groups` or `tokens` at line 1 column 101"},
      {R"({"sessions":{"thinkMs":5}})", "balanced",
       "job file is not valid JSON: missing field `turns` at line 1 column 91"},
      {R"({"sharedPrefix":{"groups":2}})", "balanced",
       "job file is not valid JSON: missing field `tokens` at line 1 column 94"},
      {R"({"api":"chat","api":"chat"})", "balanced",
       "job file is not valid JSON: duplicate field `api` at line 1 column 85"},
      {R"({"sessions":{"turns":2.5}})", "balanced",
       "job file is not valid JSON: invalid type: floating point `2.5`, expected u32 at line 1 column 90"},
      {R"({"sessions":{"turns":-2}})", "balanced", "<json error>"},
      {R"({"api":1})", "balanced", "<json error>"},
      {R"([])", "balanced", "<json error>"},
  };
  for (const Case& c : cases) {
    std::string got = display_of(c.workload, c.profile);
    // Wrapping the pointer in a string makes this compare the text and not two addresses.
    if (std::string(c.display) == "<json error>") {
      // Searching backwards from position 0 can match only at the very start, so a result of 0
      // means the message begins with these words. An accepted job gives "<ok>" and fails here
      // too.
      EXPECT_EQ(got.rfind("job file is not valid JSON: ", 0), 0u) << c.workload << " -> " << got;
    } else {
      EXPECT_EQ(got, c.display) << c.workload;
    }
  }
}

}  // namespace
}  // namespace corvel
