// The trace reader: what a replay keeps of a file (window, limit, blocks), and
// every bad input refused as a job error that names its line.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "job/job.h"
#include "trace/reader.h"

namespace corvel {
namespace {

// Runs parse_trace, read_trace_file and load_job_trace on small traces written out as text and
// checks what they keep or the exact error text they return. spec_of builds the TraceSpec for a
// test; with no arguments it sets no window, no limit and a speedup of 1. display_of turns either
// outcome into one string, so a table of inputs can be compared with a table of messages. The last
// test goes through the disk: it writes a trace into a directory of its own, loads it through a
// job and removes the directory.
TraceSpec spec_of(std::optional<double> start = {}, std::optional<double> end = {},
                  std::optional<uint32_t> limit = {}, double speedup = 1.0) {
  TraceSpec s;
  s.path = "trace.jsonl";
  s.start_ms = start;
  s.end_ms = end;
  s.limit = limit;
  s.speedup = speedup;
  return s;
}

// Success becomes "<ok>", so an input that should have been refused shows up as a plain string
// mismatch, and error() is read only when there is an error.
std::string display_of(std::string_view text, const TraceSpec& spec = spec_of()) {
  Result<Trace> t = parse_trace(text, spec);
  return t.ok() ? "<ok>" : t.error().display();
}

// Six file lines with five requests. The third is blank, the fourth ends in "\r\n", and the last
// has its keys in another order and no newline after it. It also covers an unknown nested key, a
// null hash_ids, a fractional time and two requests at the same instant.
constexpr std::string_view kFive =
    R"({"timestamp":0,"input_length":10,"output_length":3,"hash_ids":[1,2]})"
    "\n"
    R"({"timestamp":100,"input_length":20,"output_length":4,"note":{"x":[null]}})"
    "\n\n"
    R"({"timestamp":100,"input_length":30,"output_length":5,"hash_ids":[1,-7]})"
    "\r\n"
    R"({"timestamp":250.5,"input_length":40,"output_length":6,"hash_ids":null})"
    "\n"
    R"({"output_length":7,"input_length":50,"timestamp":400})";

// The window keeps [startMs, endMs) of the file's own times and the limit
// counts within it; line numbers stay the file's, blank lines included.
TEST(TraceReader, WindowLimitAndBlocks) {
  Result<Trace> all = parse_trace(kFive, spec_of());
  ASSERT_TRUE(all.ok()) << all.error().display();
  ASSERT_EQ(all->lines.size(), 5u);
  EXPECT_EQ(all->file_lines, 6u);
  const TraceLine& third = all->lines[2];
  EXPECT_EQ(third.line, 4u);
  EXPECT_EQ(third.input_length, 30u);
  EXPECT_EQ(third.output_length, 5u);
  EXPECT_EQ(std::vector<int64_t>(all->blocks_of(third).begin(), all->blocks_of(third).end()),
            (std::vector<int64_t>{1, -7}));
  // A request without hash_ids has an empty block list, not an error.
  EXPECT_TRUE(all->blocks_of(all->lines[1]).empty());
  // The span runs from the first timestamp to the last, divided by the speedup: 400 ms is 0.4 s at
  // 1 and 0.1 s at 4.
  EXPECT_DOUBLE_EQ(replay_span_s(*all, 1.0), 0.4);
  EXPECT_DOUBLE_EQ(replay_span_s(*all, 4.0), 0.1);

  struct Case {
    std::optional<double> start, end;
    std::optional<uint32_t> limit;
    std::vector<uint32_t> lines;
  };
  const Case cases[] = {
      {100, 400, {}, {2, 4, 5}},
      {100, {}, 2, {2, 4}},
      {{}, 100, {}, {1}},
      {250.5, {}, {}, {5, 6}},
      {{}, {}, 1, {1}},
  };
  for (const Case& c : cases) {
    Result<Trace> t = parse_trace(kFive, spec_of(c.start, c.end, c.limit));
    ASSERT_TRUE(t.ok()) << t.error().display();
    std::vector<uint32_t> got;
    for (const TraceLine& l : t->lines) got.push_back(l.line);
    EXPECT_EQ(got, c.lines) << c.start.value_or(-1) << ".." << c.end.value_or(-1);
  }
}

TEST(TraceReader, BadInputNamesTheLine) {
  const std::string ok = R"({"timestamp":5,"input_length":1,"output_length":1})";
  const std::pair<std::string, const char*> cases[] = {
      {"", "job is invalid: trace has no request line"},
      {"\n  \n", "job is invalid: trace has no request line"},
      {ok + "\n[1,2]", "job is invalid: trace line 2: not a JSON object"},
      {ok + "\n" + R"({"timestamp":1,)", "job is invalid: trace line 2: not a JSON object: EOF while parsing an object at column 15"},
      {R"({"timestamp":1,"input_length":1,"output_length":1} x)",
       "job is invalid: trace line 1: not a JSON object: text after the object"},
      {R"({"input_length":1,"output_length":1})", "job is invalid: trace line 1: timestamp is missing"},
      {R"({"timestamp":1,"output_length":1})", "job is invalid: trace line 1: input_length is missing"},
      {R"({"timestamp":1,"input_length":1})", "job is invalid: trace line 1: output_length is missing"},
      {R"({"timestamp":"1","input_length":1,"output_length":1})",
       "job is invalid: trace line 1: timestamp must be a number ≥ 0 (ms from the trace's start)"},
      {R"({"timestamp":-1,"input_length":1,"output_length":1})",
       "job is invalid: trace line 1: timestamp must be a number ≥ 0 (ms from the trace's start)"},
      {ok + "\n" + ok + "\n" + R"({"timestamp":1,"input_length":0,"output_length":1})",
       "job is invalid: trace line 3: input_length must be an integer ≥ 1"},
      {R"({"timestamp":1,"input_length":2.5,"output_length":1})",
       "job is invalid: trace line 1: input_length must be an integer ≥ 1"},
      {R"({"timestamp":1,"input_length":1,"output_length":-3})",
       "job is invalid: trace line 1: output_length must be an integer ≥ 1"},
      {R"({"timestamp":1,"input_length":1,"output_length":1,"hash_ids":[1,"2"]})",
       "job is invalid: trace line 1: hash_ids must be an array of integers"},
      {R"({"timestamp":1,"input_length":1,"output_length":1,"hash_ids":{}})",
       "job is invalid: trace line 1: hash_ids must be an array of integers"},
      {R"({"timestamp":1,"timestamp":2,"input_length":1,"output_length":1})",
       "job is invalid: trace line 1: timestamp is given twice"},
      {ok + "\n\n" + R"({"timestamp":4.5,"input_length":1,"output_length":1})",
       "job is invalid: trace line 3: timestamp 4.5 goes back from 5.0 on line 1"},
  };
  for (const auto& [text, display] : cases) EXPECT_EQ(display_of(text), display) << text;

  // Lines after the window are still checked: the file is wrong wherever it is.
  EXPECT_EQ(display_of(ok + "\n" + R"({"timestamp":9})", spec_of({}, 6)),
            "job is invalid: trace line 2: input_length is missing");
  EXPECT_EQ(display_of(ok, spec_of(6, 10)),
            "job is invalid: trace has no line in the window from startMs 6.0 to endMs 10.0 (its timestamps run "
            "from 5.0 to 5.0 ms)");
  // A replay sends for at most a day, as a rate point does.
  EXPECT_EQ(display_of(ok + "\n" + R"({"timestamp":172800005,"input_length":1,"output_length":1})",
                       spec_of({}, {}, {}, 1.5)),
            "job is invalid: trace replays for 115200.0 s at speedup 1.5; a replay sends for at most 86400 s (24 h)");

  // A speedup so small the span overflows says so in words, not in garbled digits.
  EXPECT_EQ(display_of(ok + "\n" + R"({"timestamp":10,"input_length":1,"output_length":1})",
                       spec_of({}, {}, {}, 1e-320)),
            "job is invalid: trace replays for inf s at speedup 1e-320; a replay sends for at most 86400 s (24 h)");
  // What the job can make large is bounded before the clock: one prompt
  // without a model length to judge it by, and all prompts together.
  Result<Trace> huge = parse_trace(R"({"timestamp":1,"input_length":5000000,"output_length":1})", spec_of());
  ASSERT_TRUE(huge.ok());
  EXPECT_EQ(check_model_length(*huge, std::nullopt).error().display(),
            "job is invalid: trace line 1: input_length 5000000 is above the 4194304 tokens a prompt may ask for "
            "when the engine names no model length");
  EXPECT_TRUE(check_model_length(*huge, 5e9).ok());
  std::string wide;
  for (int i = 0; i < 65; ++i) wide += R"({"timestamp":1,"input_length":4194304,"output_length":1})" "\n";
  EXPECT_EQ(display_of(wide),
            "job is invalid: trace: the 65 replayed lines ask for 272629760 prompt tokens in all (about 1363 MB once "
            "built, before the clock starts); a replay holds at most 268435456: replay fewer lines with "
            "arrival.trace.limit or a window (startMs, endMs)");
  EXPECT_EQ(display_of(wide, spec_of({}, {}, 64)), "<ok>");
  // A byte-order mark before the first line, as the job reader allows.
  EXPECT_EQ(display_of("\xEF\xBB\xBF" + ok), "<ok>");

  // The line cap counts every line: blank lines fed forever end there too.
  std::string many;
  for (uint64_t i = 0; i <= kMaxTraceLines; ++i) many += ok + "\n";
  const std::string blanks = ok + "\n" + std::string(kMaxTraceLines, '\n');
  for (const std::string* text : std::initializer_list<const std::string*>{&many, &blanks})
    EXPECT_EQ(display_of(*text, spec_of({}, {}, 3)),
              "job is invalid: trace has more than 1000000 lines; split it or replay a window of it");
}

std::string temp_path(const std::string& name) {
  return (testing::TempDir().empty() ? std::string("/tmp/") : testing::TempDir()) + name + "." +
         std::to_string(::getpid());
}

// The file is read in slices: lines cut by a slice's end read as whole lines,
// a relative path is the job file's neighbour, and a missing file says which.
TEST(TraceReader, FileInSlicesAndRelativePath) {
  const std::string dir = temp_path("trace-dir");
  std::filesystem::create_directories(dir);
  std::string text;
  uint32_t n = 0;
  while (text.size() < (3u << 20)) {
    text += R"({"timestamp":)" + std::to_string(n) + R"(,"input_length":)" + std::to_string(n % 97 + 1) +
            R"(,"output_length":2,"hash_ids":[)" + std::to_string(n) + "]}\n";
    ++n;
  }
  std::ofstream(dir + "/t.jsonl") << text;

  Result<Job> job = Job::parse_json(R"({"baseUrl":"http://h","model":"m","profile":"balanced",
                                       "arrival":{"trace":{"path":"t.jsonl","limit":100000000}}})");
  ASSERT_TRUE(job.ok());
  Result<void> loaded = load_trace(*job->arrival->trace, dir + "/job.json");
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  const Trace& t = *job->arrival->trace->lines;
  ASSERT_EQ(t.lines.size(), n);
  for (uint32_t i = 0; i < n; ++i) {
    ASSERT_EQ(t.lines[i].input_length, i % 97 + 1) << i;
    ASSERT_EQ(t.blocks_of(t.lines[i])[0], i) << i;
  }

  TraceSpec missing = spec_of();
  missing.path = dir + "/absent.jsonl";
  Result<Trace> none = read_trace_file(missing);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(),
            "job is invalid: trace file " + missing.path + " could not be read: No such file or directory (os error 2); "
            "a relative arrival.trace.path is read from the job file's folder");
  std::filesystem::remove_all(dir);
}

// A job named without a folder (a job copied into the current one) reads its
// trace from the current folder, and a missing trace names that folder whole.
TEST(TraceReader, MissingTraceNamesTheFolderItWasLookedFor) {
  const std::string dir = std::filesystem::weakly_canonical(temp_path("trace-cwd")).string();
  std::filesystem::create_directories(dir);
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  Result<Job> job = Job::parse_json(R"({"baseUrl":"http://h","model":"m","profile":"balanced",
                                       "arrival":{"trace":{"path":"absent.jsonl"}}})");
  ASSERT_TRUE(job.ok());
  Result<void> loaded = load_trace(*job->arrival->trace, "my-job.json");
  std::filesystem::current_path(before);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().display(), "job is invalid: trace file " + dir +
                                          "/absent.jsonl could not be read: No such file or directory (os error 2); "
                                          "a relative arrival.trace.path is read from the job file's folder");
  std::filesystem::remove_all(dir);
}

// Only a regular file is a trace: a FIFO nothing writes (which would hold the
// run silently) and a device are refused at once, saying what they are.
TEST(TraceReader, NonRegularFilesAreRefusedAtOnce) {
  const std::string fifo = temp_path("trace-fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<std::string, std::string> cases[] = {{fifo, "a FIFO"}, {"/dev/zero", "a character device"}};
  for (const auto& [path, kind] : cases) {
    TraceSpec spec = spec_of();
    spec.path = path;
    Result<Trace> t = read_trace_file(spec);
    ASSERT_FALSE(t.ok()) << path;
    EXPECT_EQ(t.error().display(), "job is invalid: trace file " + path + " is " + kind + ", not a regular file");
  }
  ::unlink(fifo.c_str());
}

}  // namespace
}  // namespace corvel

namespace corvel {
namespace {

// What a perfect prefix cache could serve of each line: its leading blocks
// that an earlier line sent whole, the last cut at the line's length; a block
// seen only as an earlier line's partial end, or after a new one, is not.
TEST(TraceReader, ReusableTokensAreTheLeadingBlocksSentBefore) {
  const std::string_view text =
      R"({"timestamp":0,"input_length":25,"output_length":1,"hash_ids":[1,2,3]})" "\n"   // 3 is partial
      R"({"timestamp":1,"input_length":30,"output_length":1,"hash_ids":[1,2,3,4]})" "\n" // 3 seen only partial
      R"({"timestamp":2,"input_length":35,"output_length":1,"hash_ids":[1,2,3,5]})" "\n" // 3 now seen whole
      R"({"timestamp":3,"input_length":15,"output_length":1,"hash_ids":[9,1]})" "\n"     // starts with a new block
      R"({"timestamp":4,"input_length":5,"output_length":1,"hash_ids":[1]})" "\n";       // cut at its length
  Result<Trace> t = parse_trace(text, spec_of());
  ASSERT_TRUE(t.ok()) << t.error().display();
  EXPECT_EQ(trace_reusable_tokens(*t, 10), (std::vector<uint32_t>{0, 20, 30, 0, 5}));
}

}  // namespace
}  // namespace corvel
