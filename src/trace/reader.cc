/*
 * Reads a JSON-lines trace into memory, keeps the lines a replay will send, and answers questions
 * about the result. TraceParser does the checking: a caller feeds it one physical line at a time,
 * stops at the first false, and calls finish() once at the end for the checks that need the whole
 * trace. parse_trace feeds it from a string and read_trace_file from a file in slices, while
 * load_trace first resolves the path and then stores the outcome in the TraceSpec. The functions
 * on a finished trace rely on the ascending timestamps that the parser enforces.
 */
#include "trace/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <filesystem>

#include "jsonval/reader.h"
#include "util/file.h"

namespace corvel {
namespace {

// The same bound as a rate point's: a replay that sends for more than a day is
// a mistyped speedup or window, not a benchmark.
const std::string kWindowText = arrival_window_text();

// A token count as people write it: 4096, not 4096.0.
std::string whole_text(double v) {
  // The bound of 1e15 keeps the cast to int64_t in range; larger or fractional values go to
  // number_text.
  return v == std::floor(v) && v < 1e15 ? std::to_string(static_cast<int64_t>(v)) : number_text(v);
}

BenchError line_error(uint64_t line, const std::string& what) {
  return BenchError::job_invalid("trace line " + std::to_string(line) + ": " + what);
}

// The reader's description of a syntax problem, with the column only: the
// line is named already.
std::string syntax_text(const std::string& reader_error) {
  std::string s = reader_error;
  const std::string_view at = " at line 1 column ";
  if (size_t p = s.rfind(at); p != std::string::npos) s.replace(p, at.size(), " at column ");
  return s;
}

// Reads the lines one at a time, keeping those the window and the limit let through.
class TraceParser {
 public:
  // Keeps a reference, so the member must outlive the parser.
  explicit TraceParser(const TraceSpec& member) : member_(member) {}

  // Checks one line of the file (without its newline); false with error() set.
  bool feed(std::string_view text);
  // Moves the trace out, so it can be called only once.
  Result<Trace> finish();
  // Valid only after feed() has returned false; before that the optional is empty.
  BenchError& error() { return *error_; }

 private:
  // Returns false so that a caller can record the error and leave in one statement.
  bool fail(const std::string& what) {
    error_ = line_error(line_no_, what);
    return false;
  }
  bool read_line(std::string_view text, TraceLine& out, std::vector<int64_t>& ids);

  const TraceSpec& member_;
  Trace trace_;
  // Counts physical lines, blank ones included, so that messages match what an editor shows.
  uint64_t line_no_ = 0;
  // Lines that are not blank. It lets finish() tell a file without requests from a window that
  // missed them.
  uint64_t request_lines_ = 0;
  // Taken from request lines outside the window too, for the order check and for the range quoted
  // when the window is empty.
  std::optional<double> first_ms_, previous_ms_;
  uint64_t previous_line_ = 0;
  uint64_t replay_tokens_ = 0;  // input tokens of the lines kept
  std::vector<int64_t> ids_;  // the current line's, reused
  std::optional<BenchError> error_;
};

// Parses one object strictly in the members it knows and skips the others. ids is appended to, so
// the caller must clear it first.
bool TraceParser::read_line(std::string_view text, TraceLine& out, std::vector<int64_t>& ids) {
  JsonReader r(text);
  if (r.peek() != '{') return fail("not a JSON object");
  if (!r.begin_object("a JSON object")) return fail("not a JSON object: " + syntax_text(r.error()));
  bool have_ts = false, have_in = false, have_out = false, have_ids = false;
  std::string key;
  bool first = true, done = false;
  // Returns true when the member was seen before, the reverse of fail(), so that callers can test
  // it and return false.
  auto twice = [&](bool& seen, std::string_view name) {
    if (seen) return !fail(std::string(name) + " is given twice");
    seen = true;
    return false;
  };
  auto length = [&](uint32_t& v, std::string_view name) {
    if (!r.read_u32(v) || v < 1) return fail(std::string(name) + " must be an integer ≥ 1");
    return true;
  };
  while (true) {
    if (!r.next_key(key, done, first)) return fail("not a JSON object: " + syntax_text(r.error()));
    if (done) break;
    if (!r.expect(':', "`:`")) return fail("not a JSON object: " + syntax_text(r.error()));
    if (key == "timestamp") {
      if (twice(have_ts, key)) return false;
      if (!r.read_f64(out.timestamp_ms) || !(out.timestamp_ms >= 0))
        return fail("timestamp must be a number ≥ 0 (ms from the trace's start)");
    } else if (key == "input_length") {
      if (twice(have_in, key) || !length(out.input_length, key)) return false;
    } else if (key == "output_length") {
      if (twice(have_out, key) || !length(out.output_length, key)) return false;
    } else if (key == "hash_ids") {
      if (twice(have_ids, key)) return false;
      // A null counts as no blocks, yet the member is marked as seen, so a second hash_ids is
      // still refused.
      if (r.read_null()) continue;
      const std::string what = "hash_ids must be an array of integers";
      if (!r.begin_array("an array")) return fail(what);
      bool f = true, d = false;
      while (true) {
        if (!r.next_element(d, f)) return fail(what);
        if (d) break;
        int64_t id;
        if (!r.read_i64(id)) return fail(what);
        ids.push_back(id);
      }
    } else if (!r.skip_value(1)) {
      return fail("not a JSON object: " + syntax_text(r.error()));
    }
  }
  r.skip_ws();
  // A second object on the same line would otherwise be dropped without a word.
  if (!r.at_end()) return fail("not a JSON object: text after the object");
  // hash_ids is not in this list: a line without it is kept with a hash_count of 0.
  for (auto [seen, name] : {std::pair{have_ts, "timestamp"}, {have_in, "input_length"}, {have_out, "output_length"}})
    if (!seen) return fail(std::string(name) + " is missing");
  return true;
}

// The order of the steps matters: a line is parsed and its timestamp compared before the window
// and the limit are applied, so a malformed line is an error even where it would not be replayed.
bool TraceParser::feed(std::string_view text) {
  ++line_no_;
  ++trace_.file_lines;
  // Every line counts, blank or not: a writer that sends blank lines forever
  // must end at the cap like any other endless trace.
  if (line_no_ > kMaxTraceLines) {
    error_ = BenchError::job_invalid("trace has more than " + std::to_string(kMaxTraceLines) +
                                     " lines; split it or replay a window of it");
    return false;
  }
  // A byte-order mark some editors write; the job reader accepts one too.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (line_no_ == 1 && text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  // A blank line has already advanced the line number but is not a request.
  if (text.find_first_not_of(" \t\r") == std::string_view::npos) return true;
  ++request_lines_;
  TraceLine line;
  line.line = static_cast<uint32_t>(line_no_);
  ids_.clear();
  if (!read_line(text, line, ids_)) return false;
  // Equal timestamps pass, so several requests may be due at the same instant.
  if (previous_ms_ && line.timestamp_ms < *previous_ms_) {
    return fail("timestamp " + number_text(line.timestamp_ms) + " goes back from " + number_text(*previous_ms_) +
                " on line " + std::to_string(previous_line_));
  }
  if (!first_ms_) first_ms_ = line.timestamp_ms;
  previous_ms_ = line.timestamp_ms;
  previous_line_ = line_no_;
  // A skipped line returns true, because false means an error. With a window of 1000 to 2000, a
  // line at 1000 is kept and one at 2000 is not.
  if (member_.start_ms && line.timestamp_ms < *member_.start_ms) return true;
  if (member_.end_ms && line.timestamp_ms >= *member_.end_ms) return true;
  // The limit counts lines kept, not lines read, so it applies after the window.
  if (member_.limit && trace_.lines.size() >= *member_.limit) return true;
  replay_tokens_ += line.input_length;
  // The start must be noted before the ids are appended. With 5 ids stored, a line with 3 gets
  // hash_begin 5 and hash_count 3, and the shared array grows to 8.
  line.hash_begin = static_cast<uint32_t>(trace_.hash_ids.size());
  line.hash_count = static_cast<uint32_t>(ids_.size());
  trace_.hash_ids.insert(trace_.hash_ids.end(), ids_.begin(), ids_.end());
  trace_.lines.push_back(line);
  return true;
}

// The emptiness checks come first, so that a window that matched nothing is reported as such and
// not as a replay of zero length.
Result<Trace> TraceParser::finish() {
  if (request_lines_ == 0) return BenchError::job_invalid("trace has no request line");
  if (trace_.lines.empty()) {
    std::string window = "trace has no line in the window";
    if (member_.start_ms) window += " from startMs " + number_text(*member_.start_ms);
    if (member_.end_ms) window += " to endMs " + number_text(*member_.end_ms);
    return BenchError::job_invalid(window + " (its timestamps run from " +
                                   number_text(first_ms_.value_or(0)) + " to " + number_text(previous_ms_.value_or(0)) +
                                   " ms)");
  }
  // Judged on the sum because many modest lines can exceed it together. The message reckons 5
  // bytes per token: 300000000 tokens are given as about 1500 MB.
  if (replay_tokens_ > kMaxTraceReplayTokens) {
    return BenchError::job_invalid(
        "trace: the " + std::to_string(trace_.lines.size()) + " replayed lines ask for " +
        std::to_string(replay_tokens_) + " prompt tokens in all (about " +
        std::to_string(replay_tokens_ * 5 / 1000000) + " MB once built, before the clock starts); a replay holds at most " +
        std::to_string(kMaxTraceReplayTokens) + ": replay fewer lines with arrival.trace.limit or a window (startMs, endMs)");
  }
  const double span = replay_span_s(trace_, member_.speedup);
  // Written as a negated comparison so that a span of NaN is refused as well.
  if (!(span <= kMaxArrivalWindowSeconds)) {
    return BenchError::job_invalid("trace replays for " + number_text(span) + " s at speedup " +
                                   number_text(member_.speedup) + "; a replay sends for at most " + kWindowText);
  }
  trace_.lines.shrink_to_fit();
  trace_.hash_ids.shrink_to_fit();
  // trace_ is a member, so without the explicit move it would be copied.
  return std::move(trace_);
}

}  // namespace

// The first and last lines bound the span because timestamps never go back. Lines from 0 to
// 3600000 ms at speedup 2 give 1800 s. speedup must be above 0.
double replay_span_s(const Trace& trace, double speedup) {
  if (trace.lines.empty()) return 0.0;
  return (trace.lines.back().timestamp_ms - trace.lines.front().timestamp_ms) / 1000.0 / speedup;
}

// Estimates, per line, how many leading tokens earlier lines have already sent. With blocks of
// 512, a line of 1100 tokens and ids 1, 2, 3 puts 1 and 2 in the set. An identical second line
// then reuses 1024, while one of 700 tokens with ids 1, 2 reuses 512 + 188 = 700.
std::vector<uint32_t> trace_reusable_tokens(const Trace& trace, uint32_t block_tokens) {
  std::vector<uint32_t> out;
  out.reserve(trace.lines.size());
  std::unordered_set<int64_t> sent;  // blocks some earlier line carried whole
  for (const TraceLine& l : trace.lines) {
    const std::span<const int64_t> ids = trace.blocks_of(l);
    uint64_t reusable = 0;
    // Stops at the first unknown id, since a prefix cache cannot reuse a block that follows a
    // miss. The inner subtraction is clamped so that ids beyond the prompt's length add 0.
    for (size_t k = 0; k < ids.size() && sent.contains(ids[k]); ++k)
      reusable += std::min<uint64_t>(block_tokens, l.input_length - std::min<uint64_t>(l.input_length, k * block_tokens));
    out.push_back(static_cast<uint32_t>(std::min<uint64_t>(reusable, l.input_length)));
    // Done after the line's own figure, so a line never counts its own blocks as reused. A block
    // that is cut short is left out, because its full text was not sent.
    const uint64_t whole = std::min<uint64_t>(ids.size(), l.input_length / block_tokens);
    for (size_t k = 0; k < whole; ++k) sent.insert(ids[k]);
  }
  return out;
}

// Reports the first line that breaks the bound. With no model length just the prompt is judged;
// with one, prompt and answer together must fit as well.
Result<void> check_model_length(const Trace& trace, std::optional<double> max_model_len) {
  if (!max_model_len) {
    // Nothing to judge against but the ceiling: a mistyped length must not
    // become an allocation of gigabytes after the warm-up.
    for (const TraceLine& l : trace.lines) {
      if (l.input_length > kMaxTracePromptTokens)
        return line_error(l.line, "input_length " + std::to_string(l.input_length) + " is above the " +
                                      std::to_string(kMaxTracePromptTokens) +
                                      " tokens a prompt may ask for when the engine names no model length");
    }
    return Ok{};
  }
  for (const TraceLine& l : trace.lines) {
    // This test comes first so that a prompt too long by itself is not blamed on its
    // output_length.
    if (static_cast<double>(l.input_length) > *max_model_len) {
      return line_error(l.line, "input_length " + std::to_string(l.input_length) +
                                    " is longer than the engine's model length " + whole_text(*max_model_len) +
                                    " (its /v1/models answer)");
    }
    // The engine holds the prompt and every token it may write at once: a
    // line that fits only without its answer would draw a refusal.
    const uint64_t total = uint64_t{l.input_length} + l.output_length;
    // The sum is taken in 64 bits, as two 32-bit lengths could wrap. For a model length of 4096, a
    // line of 4000 + 96 passes and one of 4000 + 200 is refused.
    if (static_cast<double>(total) > *max_model_len) {
      return line_error(l.line, "input_length " + std::to_string(l.input_length) + " plus output_length " +
                                    std::to_string(l.output_length) + " is " + std::to_string(total) +
                                    ", longer than the engine's model length " + whole_text(*max_model_len) +
                                    " (its /v1/models answer)");
    }
  }
  return Ok{};
}

// A newline at the very end adds no empty line, and a last line without one is still fed, which
// matches read_trace_file.
Result<Trace> parse_trace(std::string_view text, const TraceSpec& member) {
  TraceParser parser(member);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (!parser.feed(line)) return std::move(parser.error());
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parser.finish();
}

Result<Trace> read_trace_file(const TraceSpec& member) {
  // Takes the error number as an argument, so errno is read before any of the string building can
  // change it.
  auto unreadable = [&](int err) {
    return BenchError::job_invalid("trace file " + member.path + " could not be read: " + std::strerror(err) +
                                   " (os error " + std::to_string(err) +
                                   "); a relative arrival.trace.path is read from the job file's folder");
  };
  // Opened without waiting for a writer, and refused unless regular: a FIFO
  // would hold the run silently, or feed it forever.
  const int fd = util::open_for_reading(member.path);
  if (fd < 0) return unreadable(errno);
  // Closes the descriptor on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks about the open descriptor rather than the path, so the answer holds for the very file
  // that is read.
  if (::fstat(fd, &st) != 0) return unreadable(errno);
  if (!S_ISREG(st.st_mode))
    return BenchError::job_invalid("trace file " + member.path + " is " + util::file_kind(st.st_mode) +
                                   ", not a regular file");
  TraceParser parser(member);
  // Slices of the file; `pending` holds the start of a line cut by a slice's end.
  std::string pending;
  std::vector<char> slice(1u << 20);
  // Counts finished lines alongside the parser, for the one error raised before a line reaches
  // feed().
  uint64_t line_no = 0;
  while (true) {
    const ssize_t n = ::read(fd, slice.data(), slice.size());
    // A read interrupted by a signal has failed in nothing and is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(errno);
    if (n == 0) break;
    std::string_view chunk(slice.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t end = chunk.find('\n');
      if (end == std::string_view::npos) {
        pending.append(chunk);
        // Checked as the piece grows, so that a file without newlines is refused early instead of
        // being gathered whole in memory.
        if (pending.size() > kMaxTraceLineBytes) {
          return BenchError::job_invalid("trace line " + std::to_string(line_no + 1) + ": longer than " +
                                         std::to_string(kMaxTraceLineBytes) + " bytes");
        }
        break;
      }
      ++line_no;
      bool ok;
      // A line that lies whole in the slice is parsed in place; only one that crosses a boundary
      // is copied.
      if (pending.empty()) {
        ok = parser.feed(chunk.substr(0, end));
      } else {
        pending.append(chunk.substr(0, end));
        ok = parser.feed(pending);
        // feed() keeps no view of its text, so the buffer can be emptied and used again at once.
        pending.clear();
      }
      if (!ok) return std::move(parser.error());
      chunk.remove_prefix(end + 1);
    }
  }
  // What remains here is a last line without its newline. A file that ends in a newline leaves
  // pending empty.
  if (!pending.empty() && !parser.feed(pending)) return std::move(parser.error());
  return parser.finish();
}

// Needs a path that is not empty, which validate_trace ensures. member.path is rewritten before
// the read and stays so if the read fails, while lines is set only on success.
Result<void> load_trace(TraceSpec& member, std::string_view job_file_path) {
  if (member.path.front() != '/') {
    // Resolved against the job file's folder, made absolute so that an error
    // says where it looked (a job named without a folder sits in the current one).
    const size_t slash = job_file_path.rfind('/');
    // The slash is kept: /jobs/a/job.json gives /jobs/a/, so t.jsonl becomes /jobs/a/t.jsonl.
    // Without a slash the folder is empty, and the current directory takes its place below.
    std::string folder = slash == std::string_view::npos ? std::string() : std::string(job_file_path.substr(0, slash + 1));
    if (folder.empty() || folder.front() != '/') {
      std::error_code ec;
      const std::filesystem::path cwd = std::filesystem::current_path(ec);
      // If the current directory cannot be found, the folder stays relative and the path is opened
      // as it is.
      if (!ec) folder = (cwd / folder).lexically_normal().string();
      // An empty folder gets no slash, which would turn a relative path into one at the root.
      if (!folder.empty() && folder.back() != '/') folder += '/';
    }
    member.path = folder + member.path;
  }
  Result<Trace> trace = read_trace_file(member);
  if (!trace.ok()) return std::move(trace).error();
  member.lines = std::make_shared<const Trace>(std::move(trace).value());
  return Ok{};
}

}  // namespace corvel
