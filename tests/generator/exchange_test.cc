// The request state machine fed by hand, no socket in sight: real answers of
// the stacks engines are served on (the simulated engine, uvicorn, Node's
// http, nginx in front of uvicorn) split at every byte and one byte at a time,
// then each deadline and retry rule on a clock the test moves.
#include "generator/exchange.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvel::reactor {
namespace {

using namespace std::chrono_literals;
using Step = Exchange::Step;
using End = Exchange::End;

std::string capture(const std::string& name) {
  std::string path = CORVEL_CAPTURES_DIR;
  path.append("/").append(name);
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A connection's buffer and a clock of the test's: every read is stamped
// `t0 + ms`, in the past, so nothing depends on how fast the test runs.
struct Feeder {
  Feeder() : storage(kConnectionInputSize) {
    in.buf = storage.data();
    in.size = storage.size();
  }
  std::vector<char> storage;
  Input in;
  Exchange x;
  const Clock::time_point t0 = Clock::now() - 1h;

  Clock::time_point at(int ms) const { return t0 + std::chrono::milliseconds(ms); }
  void begin(Terms terms = {.max_tokens = 3, .limit = 10s}, bool reused = false) {
    x.begin(terms, t0);
    x.begin_attempt(reused);
    EXPECT_EQ(x.want(), Exchange::Want::write);
    EXPECT_EQ(x.written(t0), Step::more);
  }
  // One read of `bytes` at `ms`, which arrived at `arrived_ms` (the same by default).
  Step feed(std::string_view bytes, int ms, std::optional<int> arrived_ms = std::nullopt) {
    auto [to, room] = in.space();
    EXPECT_LE(bytes.size(), room);
    std::copy(bytes.begin(), bytes.end(), to);
    in.end += bytes.size();
    return x.feed(in, at(ms), at(arrived_ms.value_or(ms)));
  }
};

struct Read {
  size_t sampled_at = 0;  // bytes of the capture fed when the sample was ready
  size_t over_at = 0;     // ... and when the exchange was over
  End end = End::close;
  bool ok = false;
  uint32_t output_tokens = 0;
  std::optional<std::string> finish_reason;
  std::string answer;
  bool operator==(const Read&) const = default;
};

// Feeds `bytes` in the pieces `cuts` marks (ascending offsets), each as one read.
Read read_in_pieces(const std::string& bytes, const std::vector<size_t>& cuts) {
  Feeder f;
  Read r;
  f.begin({.max_tokens = 3, .limit = 10s, .answer = &r.answer});
  size_t from = 0;
  for (size_t k = 0; k <= cuts.size(); ++k) {
    const size_t to = k < cuts.size() ? cuts[k] : bytes.size();
    const Step s = f.feed(std::string_view(bytes).substr(from, to - from), static_cast<int>(k));
    from = to;
    if (s == Step::sampled) {
      r.sampled_at = to;
      const RequestSample sample = f.x.take_sample();
      r.ok = sample.ok;
      r.output_tokens = sample.output_tokens;
      r.finish_reason = sample.finish_reason;
    }
    if (f.x.want() == Exchange::Want::none) {
      r.over_at = to;
      r.end = f.x.end();
      break;
    }
  }
  return r;
}

// Every split reads the same answer, and the connection is kept exactly when
// the message's terminator has been read, not at "[DONE]" before it.
TEST(Exchange, EverySplitOfARealAnswerReadsItToTheEndOfItsMessage) {
  for (const char* name : {"sim.http", "sim_chat.http", "uvicorn.http", "uvicorn_reasoning_chat.http", "node.http",
                           "nginx.http"}) {
    SCOPED_TRACE(name);
    const std::string bytes = capture(name);
    ASSERT_GT(bytes.size(), 100u);
    const Read whole = read_in_pieces(bytes, {});
    EXPECT_TRUE(whole.ok);
    EXPECT_EQ(whole.output_tokens, 3u);
    EXPECT_EQ(whole.finish_reason.value_or(""), "length");
    EXPECT_FALSE(whole.answer.empty());
    EXPECT_EQ(whole.over_at, bytes.size());
    EXPECT_EQ(whole.end, End::keep);
    // The sample is ready with the read that completes the "[DONE]" line,
    // never held back for the message's terminator after it.
    const size_t done_line = bytes.find('\n', bytes.find("[DONE]"));
    ASSERT_NE(done_line, std::string::npos);
    for (size_t k = 1; k < bytes.size(); ++k) {
      Read split = read_in_pieces(bytes, {k});
      if (split.sampled_at != (k > done_line ? k : bytes.size())) {
        ADD_FAILURE() << "split at byte " << k << ": sampled after " << split.sampled_at;
        break;
      }
      split.sampled_at = whole.sampled_at;
      if (!(split == whole)) {
        ADD_FAILURE() << "split at byte " << k;
        break;
      }
    }
    std::vector<size_t> every;
    for (size_t k = 1; k < bytes.size(); ++k) every.push_back(k);
    Read bytewise = read_in_pieces(bytes, every);
    EXPECT_LT(bytewise.sampled_at, bytes.size()) << "the sample waits for nothing after [DONE]";
    bytewise.sampled_at = whole.sampled_at;
    EXPECT_TRUE(bytewise == whole) << "one byte at a time";
  }
}

constexpr std::string_view kHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
constexpr std::string_view kDone = "e\r\ndata: [DONE]\n\n\r\n";  // no terminator yet
constexpr std::string_view kEnd = "0\r\n\r\n";

std::string chunk(std::string_view data) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size).append(data).append("\r\n");
}

std::string piece(const char* text, const char* finish = nullptr) {
  const std::string f = finish ? std::string("\"") + finish + "\"" : "null";
  return chunk(std::string("data: {\"choices\":[{\"text\":\"") + text + "\",\"finish_reason\":" + f + "}]}\n\n");
}

// The deadlines: the first piece's (the limit, or the budget's earlier one),
// the limit between pieces counted from the last, judged by when bytes
// arrived, not by when they are read.
TEST(Exchange, DeadlinesMoveWithThePiecesAndJudgeByArrival) {
  {
    Feeder f;  // the first piece's deadline; passed with only the head read
    f.begin({.max_tokens = 3, .limit = 1s});
    EXPECT_EQ(f.x.deadline(), f.at(1000));
    EXPECT_EQ(f.feed(kHead, 10), Step::more);
    EXPECT_EQ(f.x.expired(f.at(1000)), Step::sampled);
    const RequestSample s = f.x.take_sample();
    EXPECT_EQ(s.failure_reason, RequestFailureReason::first_token_timeout);
    EXPECT_EQ(f.x.end(), End::close);
  }
  {
    Feeder f;  // a budget brings the first deadline forward: budget + 0.5 s
    f.begin({.max_tokens = 3, .limit = 10s, .budget = 100ms});
    EXPECT_EQ(f.x.deadline(), f.at(600));
  }
  {
    Feeder f;  // between pieces: from the last one; then a gap too long
    f.begin({.max_tokens = 3, .limit = 1s});
    EXPECT_EQ(f.feed(std::string(kHead) + piece("a"), 300), Step::more);
    EXPECT_EQ(f.x.deadline(), f.at(1300));
    EXPECT_EQ(f.x.expired(f.at(1300)), Step::sampled);
    EXPECT_EQ(f.x.take_sample().failure_reason, RequestFailureReason::decode_timeout);
    EXPECT_EQ(f.x.end(), End::close);
  }
  {
    Feeder f;  // a piece that arrived in time counts though it is read late; one that arrived late does not
    f.begin({.max_tokens = 3, .limit = 1s});
    EXPECT_EQ(f.feed(std::string(kHead) + piece("a"), 300), Step::more);
    EXPECT_EQ(f.feed(piece("b"), 5000, 1200), Step::more);  // read 3.8 s after it came
    EXPECT_EQ(f.x.deadline(), f.at(2200));
    EXPECT_EQ(f.feed(piece("c"), 3300), Step::sampled);
    const RequestSample s = f.x.take_sample();
    EXPECT_EQ(s.failure_reason, RequestFailureReason::decode_timeout);
    EXPECT_EQ(s.itl_ms, std::vector<double>{900.0});  // "b" timed by its arrival, "c" not counted
  }
}

// The answer's head is awaited until the first deadline and an error body
// gathered until then, both judged by when the bytes arrived: what came after
// it counts as nothing came, whatever the status and however soon it is read.
TEST(Exchange, TheFirstDeadlineJudgesTheHeadAndAnErrorBodyByArrival) {
  const std::string error_head = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\n";
  struct Read {
    std::string bytes;
    int arrived_ms;
  };
  struct Case {
    const char* label;
    std::vector<Read> reads;  // each read at 1500 ms, one second past the deadline at 1000
    std::optional<RequestFailureReason> reason;
    std::string error_body;
    End end = End::close;  // a wait the deadline ended keeps no connection
  };
  const Case cases[] = {
      {"an error answer after the deadline", {{error_head + "busy", 1200}}, RequestFailureReason::first_token_timeout},
      {"a stream after the deadline", {{std::string(kHead) + piece("a"), 1200}},
       RequestFailureReason::first_token_timeout},
      {"the head's end after the deadline", {{error_head.substr(0, 20), 900}, {error_head.substr(20), 1100}},
       RequestFailureReason::first_token_timeout},
      {"an error answer in time, read late", {{error_head + "busy", 900}}, RequestFailureReason::http_error, "busy",
       End::keep},
      {"its body after the deadline", {{error_head + "bu", 900}, {"sy", 1100}}, RequestFailureReason::http_error,
       "bu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Feeder f;
    f.begin({.max_tokens = 3, .limit = 1s});
    Step s = Step::more;
    for (const Read& r : c.reads) {
      ASSERT_EQ(s, Step::more);
      s = f.feed(r.bytes, 1500, r.arrived_ms);
    }
    ASSERT_EQ(s, Step::sampled);
    const RequestSample sample = f.x.take_sample();
    EXPECT_EQ(sample.failure_reason, c.reason);
    if (c.reason == RequestFailureReason::first_token_timeout) {
      EXPECT_TRUE(sample.no_first_token);
      EXPECT_TRUE(sample.timed_out);
      EXPECT_FALSE(sample.http_status);
    } else {
      EXPECT_EQ(sample.error_body.value_or("-"), c.error_body);
    }
    EXPECT_EQ(f.x.end(), c.end);
  }
}

// After "[DONE]" the rest of the message is read outside the sample, within
// the grace; what a server does instead decides whether the connection stays.
TEST(Exchange, TheMessagesEndDecidesWhetherTheConnectionIsKept) {
  struct Case {
    const char* label;
    std::string head;
    std::string after;  // fed after "[DONE]" arrived; empty: the grace passes
    bool drain = true;
    End end;
  };
  const std::string close_head = "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"terminator apart", std::string(kHead), std::string(kEnd), true, End::keep},
      {"terminator never comes", std::string(kHead), "", true, End::unended},
      {"bytes beyond the message", std::string(kHead), std::string(kEnd) + "HTTP/1.1", true, End::close},
      {"a broken terminator", std::string(kHead), "0\r\n:\r\n", true, End::unended},
      {"more than the drain takes", std::string(kHead), chunk(std::string(40000, 'x')) + chunk(std::string(40000, 'x')),
       true, End::unended},
      {"the client stopped waiting", std::string(kHead), "-", false, End::close},
      {"the engine asks to close", close_head, "-", true, End::close_asked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Feeder f;
    f.begin({.max_tokens = 1, .limit = 10s, .drain = c.drain});
    ASSERT_EQ(f.feed(c.head + piece("a", "length") + std::string(kDone), 5), Step::sampled);
    EXPECT_TRUE(f.x.take_sample().ok);
    if (c.after == "-") {
      EXPECT_EQ(f.x.want(), Exchange::Want::none);
    } else if (c.after.empty()) {
      EXPECT_EQ(f.x.deadline(), f.at(5) + kMessageEndGrace);
      EXPECT_EQ(f.x.expired(f.x.deadline()), Step::over);
    } else {
      Step s = Step::more;
      for (size_t at = 0; at < c.after.size() && s == Step::more; at += 16384)
        s = f.feed(std::string_view(c.after).substr(at, 16384), 6);
      EXPECT_EQ(s, Step::over);
    }
    EXPECT_EQ(f.x.end(), c.end);
  }
}

// A pooled connection found dead before any answer is the engine having
// closed it while idle: the request goes once more, on a fresh connection,
// and only once; anything after the answer began is a failure.
TEST(Exchange, APooledConnectionDeadBeforeTheAnswerIsRetriedOnce) {
  struct Case {
    const char* label;
    bool reused;
    std::string before;  // read before the connection ended
    bool write_failed;
    Step step;
  };
  const Case cases[] = {
      {"closed while idle", true, "", false, Step::retry},
      {"the write failed", true, "", true, Step::retry},
      {"closed in the head", true, "HTTP/1.1 2", false, Step::sampled},
      {"a fresh connection closed", false, "", false, Step::sampled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Feeder f;
    f.x.begin({.max_tokens = 3, .limit = 10s}, f.t0);
    f.x.begin_attempt(c.reused);
    Step s;
    if (c.write_failed) {
      s = f.x.failed(std::nullopt, false);
    } else {
      f.x.written(f.t0);
      if (!c.before.empty()) f.feed(c.before, 1);
      s = f.x.closed(f.in, f.at(2));
    }
    EXPECT_EQ(s, c.step);
    if (s == Step::retry) {
      // The second attempt is on a fresh connection: its failure is final.
      f.x.begin_attempt(false);
      f.x.written(f.t0);
      s = f.x.closed(f.in, f.at(3));
      ASSERT_EQ(s, Step::sampled);
    }
    EXPECT_EQ(f.x.take_sample().failure_reason, RequestFailureReason::connection_failed);
    EXPECT_EQ(f.x.end(), End::close);
  }
  Feeder f;  // a connect that failed keeps the system's words
  f.x.begin({.max_tokens = 3, .limit = 10s}, f.t0);
  f.x.begin_attempt(false);
  EXPECT_EQ(f.x.failed("Too many open files", true), Step::sampled);
  const RequestSample s = f.x.take_sample();
  EXPECT_EQ(s.os_error, "Too many open files");
  EXPECT_TRUE(s.local_shortage);
  EXPECT_EQ(f.x.expired(f.at(1)), Step::more) << "over: a late deadline changes nothing";
}

// An error answer's body is kept up to its bound; a garbled head is a failed
// connection; a connect that outlives the first deadline a first-token timeout.
TEST(Exchange, ErrorBodiesGarbledHeadsAndSlowConnects) {
  {
    Feeder f;
    f.begin();
    const std::string body(5000, 'e');
    const std::string answer = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 5000\r\n\r\n" + body;
    EXPECT_EQ(f.feed(std::string_view(answer).substr(0, 3000), 1), Step::more);
    EXPECT_EQ(f.feed(std::string_view(answer).substr(3000), 2), Step::sampled);
    const RequestSample s = f.x.take_sample();
    EXPECT_EQ(s.failure_reason, RequestFailureReason::http_error);
    EXPECT_EQ(s.http_status, 503);
    EXPECT_EQ(s.error_body->size(), kErrorBodyLimit);
    EXPECT_EQ(f.x.end(), End::keep) << "the rest of the body was read with it";
  }
  {
    Feeder f;
    f.begin({.max_tokens = 3, .limit = 10s}, /*reused=*/true);
    EXPECT_EQ(f.feed("SMTP ready\r\n\r\n", 1), Step::sampled) << "garbage is no dead pooled connection";
    EXPECT_EQ(f.x.take_sample().failure_reason, RequestFailureReason::connection_failed);
  }
  {
    Feeder f;
    f.x.begin({.max_tokens = 3, .limit = 2s}, f.t0);
    f.x.begin_attempt(false);
    EXPECT_EQ(f.x.expired(f.at(2000)), Step::sampled);
    const RequestSample s = f.x.take_sample();
    EXPECT_EQ(s.failure_reason, RequestFailureReason::first_token_timeout);
    EXPECT_TRUE(s.no_first_token);
  }
}

}  // namespace
}  // namespace corvel::reactor
