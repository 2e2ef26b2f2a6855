// The simulated engine over real loopback sockets: every endpoint, every
// fault, the ground-truth log and malformed input. The server runs in-process
// with a small time scale; a raw socket client sees the exact bytes sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server.h"
#include "tokens.h"

namespace corvel::sim {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// One HTTP response as read_reply() saw it. The fields keep their defaults for whatever did not
// arrive, so a test can tell a cut or reset answer from a whole one: complete and closed are set
// on separate paths, and body keeps the text decoded before a cut.
struct Reply {
  // Stays 0 when the connection ends before a full head; the reset_head case checks for that.
  int status = 0;
  std::string head;
  std::string raw_body;  // as sent, chunk framing included
  std::string body;      // de-chunked
  bool complete = false;       // the message ended as HTTP says
  bool bad_framing = false;    // chunk framing that does not parse
  bool closed = false;         // the server closed the connection
  double head_ms = 0;          // from sending to the end of the head
  // Collects the lines of body that start with "data:", without their newline. A last line that
  // has no newline is left out, so "data: a\n\ndata: b" yields just "data: a".
  std::vector<std::string> data_lines() const {
    std::vector<std::string> out;
    size_t start = 0;
    // The loop condition finds the next newline and the step moves past it, so text after the last
    // newline is never looked at.
    for (size_t nl; (nl = body.find('\n', start)) != std::string::npos; start = nl + 1)
      if (body.compare(start, 5, "data:") == 0) out.push_back(body.substr(start, nl - start));
    return out;
  }
};

// Decodes chunked framing; false while incomplete. Sets bad on a framing error.
bool dechunk(const std::string& raw, std::string& out, bool& bad) {
  // read_reply() calls this again with the whole buffer after each read, so decoding restarts from
  // the first byte and out must not keep the text of the call before.
  out.clear();
  size_t pos = 0;
  for (;;) {
    size_t eol = raw.find("\r\n", pos);
    // The size line itself has not fully arrived; the caller reads more and tries again.
    if (eol == std::string::npos) return false;
    size_t size = 0;
    std::string line = raw.substr(pos, eol - pos);
    // Checked before std::stoul, which throws on text without digits and would otherwise take a
    // sign or stop quietly at trailing characters. A size line with anything but hex digits, a
    // chunk extension included, counts as bad framing.
    if (line.empty() || line.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      bad = true;
      return false;
    }
    size = std::stoul(line, nullptr, 16);
    // Waits for the whole chunk and the CRLF behind it. For "5\r\nhello\r\n", eol is 1 and size 5,
    // so 10 bytes are needed and pos moves to 10. Chunks before this one stay in out, which is how
    // a cut stream still shows the pieces that came through.
    if (raw.size() < eol + 2 + size + 2) return false;
    // The last chunk is "0\r\n\r\n". This test comes after the length check, so the message counts
    // as ended once its final CRLF is there too.
    if (size == 0) return true;
    out.append(raw, eol + 2, size);
    pos = eol + 2 + size + 2;
  }
}

// A blocking client on one connection; requests may be sent one after another.
class Client {
 public:
  // Connects to the loopback address. A failed connect is recorded with EXPECT, because an ASSERT
  // macro returns a value-less result and cannot be used in a constructor.
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};  // bounds every read, so a broken server fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~Client() { ::close(fd_); }

  // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
  // that would kill the test process. The ASSERT leaves this method alone; the calling test goes
  // on.
  void send_raw(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }

  // Reads one response; stops after `limit` body bytes.
  Reply read_reply(size_t limit = 1 << 20) {
    // Each round of the loop first tries to parse what pending_ already holds and reads from the
    // socket when that is not enough. The message ends by its final chunk, by its Content-Length,
    // by a framing error, by the limit, or by the end of the connection.
    Reply r;
    // request() has already sent everything when it calls this, so head_ms leaves out the time
    // spent writing the request.
    auto start = Clock::now();
    char buf[65536];
    // npos means that the head gave no length; the body then runs until the connection ends or the
    // limit is reached.
    size_t content_length = std::string::npos;
    bool chunked = false;
    for (;;) {
      if (r.head.empty()) {
        size_t end = pending_.find("\r\n\r\n");
        // An interim "100 Continue" has a head of its own and no body. It is dropped, and the
        // search for the real head starts over on the bytes behind it.
        if (end != std::string::npos && pending_.compare(0, 12, "HTTP/1.1 100") == 0) {
          pending_.erase(0, end + 4);
          continue;
        }
        if (end != std::string::npos) {
          r.head_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
          r.head = pending_.substr(0, end + 4);
          pending_.erase(0, end + 4);
          // The status code is the three characters after "HTTP/1.1 ", which is nine characters
          // long.
          r.status = std::stoi(r.head.substr(9, 3));
          // Both header searches match exact spelling and case, so the server has to write these
          // names in just this form.
          chunked = r.head.find("Transfer-Encoding: chunked") != std::string::npos;
          if (size_t cl = r.head.find("Content-Length: "); cl != std::string::npos)
            content_length = std::stoul(r.head.substr(cl + 16));
        }
      }
      if (!r.head.empty()) {
        if (chunked) {
          // Copied before decoding, so raw_body holds all bytes received so far even when the
          // framing turns out to be broken or the stream is cut.
          r.raw_body = pending_;
          if (dechunk(pending_, r.body, r.bad_framing)) {
            r.complete = true;
            break;
          }
          if (r.bad_framing) break;
        } else if (content_length != std::string::npos && pending_.size() >= content_length) {
          r.body = r.raw_body = pending_.substr(0, content_length);
          // Takes just this body out of the buffer and returns at once, past the clear() below, so
          // bytes of a following response stay in pending_ for the next call.
          pending_.erase(0, content_length);
          r.complete = true;
          return r;
        }
        // The limit is compared with the buffered bytes, chunk framing included, and is checked
        // once per read, so the result may run over it by up to one buffer. This is what ends an
        // endless stream.
        if (pending_.size() >= limit) break;
      }
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // An orderly close gives 0; a reset and the five-second receive timeout give -1. All of them
      // end the reply here with closed set and complete still false.
      if (n <= 0) {
        r.closed = true;
        break;
      }
      pending_.append(buf, n);
    }
    // Reached without chunking when the connection ended or the limit was hit: the body is
    // whatever came in. If no head was completed, these are the bytes of the partial head.
    if (!chunked) r.body = r.raw_body = pending_;
    // Leftovers are dropped, so the next reply on this connection starts from an empty buffer.
    // That works because a test sends its next request after it has read the previous answer.
    pending_.clear();
    return r;
  }

  // Sends one complete request and reads its answer. Content-Length is sent for GET as well, as 0,
  // and it always matches the body given, so a truncated JSON text still arrives as a well-formed
  // HTTP message.
  Reply request(const std::string& method, const std::string& path, const std::string& body = "") {
    send_raw(method + " " + path + " HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body);
    return read_reply();
  }

 private:
  int fd_ = -1;
  // Bytes received but not yet handed out; it outlives a single read_reply() call because a read
  // can go past the end of a response.
  std::string pending_;
};

// A streaming request of exactly max_tokens pieces: min_tokens and ignore_eos rule out a natural
// stop. The prompt is 17 bytes, which makes 5 tokens at four bytes each, rounded up; the KV usage
// tests count on that number.
std::string completion_body(int max_tokens, bool usage = true) {
  return json{{"model", "sim-model"}, {"prompt", "Warmup request 0."}, {"max_tokens", max_tokens},
              {"min_tokens", max_tokens}, {"ignore_eos", true}, {"temperature", 0}, {"stream", true},
              {"stream_options", {{"include_usage", usage}}}}
      .dump();
}

// The chat counterpart of completion_body(), with the length fixed in the same way. json::array is
// spelled out because nlohmann::json would turn a brace list of string-keyed pairs into an object.
std::string chat_body(int max_tokens, bool image) {
  json content = json::array({{{"type", "text"}, {"text", "describe"}}});
  if (image) content.push_back({{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AAAA"}}}});
  return json{{"messages", json::array({{{"role", "user"}, {"content", content}}})}, {"max_tokens", max_tokens},
              {"min_tokens", max_tokens}, {"ignore_eos", true}, {"stream", true},
              {"stream_options", {{"include_usage", true}}}}
      .dump();
}

// What a streaming client takes from the body: pieces, finish reason, usage, [DONE].
struct Tally {
  // One entry per event that carries a choice, so its size is the number of generated pieces.
  std::vector<std::string> pieces;
  std::string finish;
  // Stays null if no event had a usage member, which is what the tests for missing usage look for.
  json usage;
  bool done = false;
};

// Folds the events of a stream into a Tally. Events that are not valid JSON or have no choices add
// no piece, so the fault cases can run through it as well.
Tally tally(const Reply& r) {
  Tally t;
  for (const std::string& line : r.data_lines()) {
    // Drops the six characters of "data: ".
    std::string payload = line.substr(6);
    if (payload == "[DONE]") {
      t.done = true;
      continue;
    }
    // With exceptions turned off, a payload that does not parse comes back as a discarded value.
    // The non_utf8 fault needs this: its broken line is skipped and the pieces after it are still
    // counted.
    json j = json::parse(payload, nullptr, false);
    if (j.is_discarded()) continue;
    if (j.contains("usage")) t.usage = j["usage"];
    // On a mutable object, operator[] adds a missing key as null, and null counts as empty. Error
    // events without choices and usage events with an empty list are therefore both passed over.
    if (!j["choices"].empty()) {
      const json& c = j["choices"][0];
      // A completions choice has its piece in text, a chat choice in delta.content. The lookups go
      // through a const reference, which inserts nothing and needs the key to exist, so text is
      // tested first.
      t.pieces.push_back(c.contains("text") ? c["text"] : c["delta"]["content"]);
      // The reason is null until the answer ends, so finish stays empty for a stream that broke
      // off.
      if (c["finish_reason"].is_string()) t.finish = c["finish_reason"];
    }
  }
  return t;
}

// Runs a Server on its own thread for the lifetime of the object. Leaving the scope shuts it down
// and waits for it, which is why tests that read a log file put the server in an inner block.
class SimServer {
 public:
  explicit SimServer(Options o) : server_(std::move(o)) {
    // start() has to come before the thread: clients ask for port() as soon as the constructor
    // returns. The message is evaluated on failure alone, so *err is not touched when there is no
    // error.
    auto err = server_.start();
    EXPECT_FALSE(err) << *err;
    thread_ = std::thread([this] { server_.run(); });
  }
  ~SimServer() {
    // stop() comes first because join() waits for run() to return.
    server_.stop();
    thread_.join();
  }
  uint16_t port() const { return server_.port(); }
  std::string url() const { return server_.url(); }

 private:
  Server server_;
  std::thread thread_;
};

Options fast_options() {
  Options o;
  o.time_scale = 0.01;  // a 10 ms step takes 0.1 ms
  return o;
}

// std::get throws if the text did not parse as a fault, so a misspelt spec fails the test instead
// of running without a fault.
Options with_fault(const std::string& fault) {
  Options o = fast_options();
  o.faults.push_back(std::get<FaultSpec>(parse_fault(fault)));
  return o;
}

// Reads a log of one JSON document per line. A file that cannot be opened gives an empty list, so
// callers check the size before they index; a malformed line throws.
std::vector<json> read_truth(const std::string& path) {
  std::vector<json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

// The process id keeps test programs running side by side apart. Within one process the names must
// differ, and each test removes its own file.
std::string temp_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))).string();
}

TEST(SimServer, StreamsCompletionsWithUsageAndDoneOverOneKeptAliveConnection) {
  SimServer sim(fast_options());
  Client c(sim.port());
  // The second round on the same client passes only if the server kept the connection open and
  // ended the first message exactly where its framing said.
  for (int round = 0; round < 2; ++round) {
    Reply r = c.request("POST", "/v1/completions", completion_body(12));
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.head.find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_TRUE(r.complete);
    Tally t = tally(r);
    EXPECT_EQ(t.pieces.size(), 12u);
    EXPECT_EQ(t.finish, "length");
    EXPECT_EQ(t.usage["completion_tokens"], 12);
    // Needed beside the comparison above, since nlohmann::json holds 12 and 12.0 to be equal.
    EXPECT_TRUE(t.usage["completion_tokens"].is_number_integer());
    EXPECT_TRUE(t.done);
    EXPECT_EQ(r.data_lines().front().rfind(R"(data: {"id":"cmpl-)", 0), 0u);
    // The last 14 bytes: "data: [DONE]" is 12 long and the blank line adds two newlines.
    EXPECT_EQ(r.body.substr(r.body.size() - 14), "data: [DONE]\n\n");
  }
}

TEST(SimServer, StreamsChatDeltasAndHonoursUsageAndZeroTokens) {
  SimServer sim(fast_options());
  Client c(sim.port());
  Tally t = tally(c.request("POST", "/v1/chat/completions", chat_body(5, true)));
  EXPECT_EQ(t.pieces.size(), 5u);
  EXPECT_EQ(t.finish, "length");
  EXPECT_TRUE(t.done);

  Tally zero = tally(c.request("POST", "/v1/completions", completion_body(0)));
  EXPECT_TRUE(zero.pieces.empty());
  EXPECT_EQ(zero.usage["completion_tokens"], 0);
  EXPECT_TRUE(zero.done);

  Tally no_usage = tally(c.request("POST", "/v1/completions", completion_body(3, false)));
  EXPECT_EQ(no_usage.pieces.size(), 3u);
  EXPECT_TRUE(no_usage.usage.is_null());
  EXPECT_FALSE(t.usage.contains("prompt_tokens_details"));  // without a prefix cache, nothing cached to tell
}

// A reasoning model: its first pieces are reasoning_content, within the output
// budget; the completions endpoint has no such member and streams text.
TEST(SimServer, ReasoningPiecesOpenAChatAnswer) {
  Options o = fast_options();
  o.reasoning_pieces = 3;
  SimServer sim(o);
  Client c(sim.port());
  Reply r = c.request("POST", "/v1/chat/completions", chat_body(5, false));
  std::vector<std::string> kinds;
  for (const std::string& line : r.data_lines()) {
    json j = json::parse(line.substr(6), nullptr, false);
    if (j.is_discarded() || j["choices"].empty()) continue;
    // Gathers the member names of each delta, not just those expected, so an extra member in any
    // of them would break the exact comparison below. tally() is not used because it wants content
    // in every chat delta.
    for (const auto& [key, value] : j["choices"][0]["delta"].items()) kinds.push_back(key);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"reasoning_content", "reasoning_content", "reasoning_content",
                                             "content", "content"}));
  EXPECT_EQ(tally(c.request("POST", "/v1/completions", completion_body(5))).pieces.size(), 5u);
}

TEST(SimServer, NaturalStopsWithoutIgnoreEosAreSeeded) {
  // Returns the piece counts of eight requests sent one after another to a fresh server, so the
  // seed is the one thing that differs between calls.
  auto lengths = [](uint64_t seed) {
    Options o = fast_options();
    o.seed = seed;
    SimServer sim(o);
    Client c(sim.port());
    std::vector<size_t> out;
    for (int i = 0; i < 8; ++i) {
      // Without ignore_eos and min_tokens the engine may stop early. An answer below 40 pieces
      // must say "stop", one that fills the budget "length".
      Tally t = tally(c.request("POST", "/v1/completions", R"({"prompt":"x","max_tokens":40,"stream":true})"));
      EXPECT_EQ(t.finish, t.pieces.size() < 40 ? "stop" : "length");
      out.push_back(t.pieces.size());
    }
    return out;
  };
  std::vector<size_t> a = lengths(3);
  EXPECT_EQ(a, lengths(3));
  EXPECT_NE(a, lengths(4));
}

TEST(SimServer, AnswersModelsMetricsAndNotFound) {
  Options o = fast_options();
  o.kv_blocks = 1234;
  o.block_size = 32;
  o.max_model_len = 8192;
  o.model = "m1";
  SimServer sim(o);
  Client c(sim.port());
  Reply models = c.request("GET", "/v1/models");
  ASSERT_EQ(models.status, 200);
  json m = json::parse(models.body);
  EXPECT_EQ(m["data"][0]["id"], "m1");
  EXPECT_EQ(m["data"][0]["max_model_len"], 8192);

  Reply metrics = c.request("GET", "/metrics");
  ASSERT_EQ(metrics.status, 200);
  // The leading newline anchors the match at the start of a line. It can be relied on because the
  // page opens with a "# " comment, which is checked below.
  size_t line = metrics.body.find("\nvllm:cache_config_info{");
  ASSERT_NE(line, std::string::npos);
  // Cuts out that one line, without the newlines on either side.
  std::string info = metrics.body.substr(line + 1, metrics.body.find('\n', line + 1) - line - 1);
  EXPECT_EQ(info.rfind(R"(vllm:cache_config_info{block_size="32",cache_dtype="auto",)", 0), 0u) << info;
  EXPECT_NE(info.find(R"(,num_gpu_blocks="1234",)"), std::string::npos) << info;
  EXPECT_EQ(info.substr(info.size() - 4), " 1.0");
  EXPECT_EQ(metrics.body.rfind("# ", 0), 0u);

  // Besides an unknown path, this covers known paths asked with the wrong method, which also get
  // 404.
  for (auto [method, path] : {std::pair{"GET", "/nope"}, {"GET", "/v1/completions"}, {"POST", "/metrics"}}) {
    Reply r = c.request(method, path);
    EXPECT_EQ(r.status, 404) << method << " " << path;
    EXPECT_TRUE(json::parse(r.body).contains("error"));
  }
}

TEST(SimServer, NoMetricsAnswers404WithHtml) {
  Options o = fast_options();
  o.metrics = false;
  SimServer sim(o);
  // The temporary client lives until the end of this statement, and the Reply holds its own copies
  // of the text, so it can be used afterwards.
  Reply r = Client(sim.port()).request("GET", "/metrics");
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.head.find("text/html"), std::string::npos);
  EXPECT_EQ(r.body.find("cache_config_info"), std::string::npos);
}

TEST(SimServer, VisionModesAcceptOrRefuseImages) {
  struct Case {
    VisionMode mode;
    int status;
  };
  for (Case c : {Case{VisionMode::kAccept, 200}, {VisionMode::kReject400, 400}, {VisionMode::kReject404, 404}}) {
    Options o = fast_options();
    o.vision = c.mode;
    SimServer sim(o);
    Client client(sim.port());
    Reply r = client.request("POST", "/v1/chat/completions", chat_body(3, true));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 400) {
      EXPECT_NE(r.body.find("Image input is not supported"), std::string::npos) << r.body;
    }
    // Text-only chat is never refused.
    EXPECT_EQ(client.request("POST", "/v1/chat/completions", chat_body(3, false)).status, 200);
  }
}

TEST(SimServer, MalformedRequestsGet400AndTheServerLivesOn) {
  SimServer sim(fast_options());
  const std::string body = completion_body(4);
  // Cuts the JSON at 0, 7, 14 and so on, always short of its closing brace. Content-Length is set
  // to the cut length, so it is the JSON that is wrong, not the HTTP message.
  for (size_t n = 0; n < body.size(); n += 7) {
    Reply r = Client(sim.port()).request("POST", "/v1/completions", body.substr(0, n));
    EXPECT_EQ(r.status, 400) << n;
    EXPECT_TRUE(json::parse(r.body)["error"]["message"].is_string());
  }
  {
    Client c(sim.port());
    c.send_raw("NOT HTTP AT ALL\r\n\r\n");
    EXPECT_EQ(c.read_reply().status, 400);
  }
  {
    Client c(sim.port());  // a declared body over the limit is refused before it is read
    // Sends the head and no body at all: the 413 must come from the declared length alone, or the
    // read would run into its timeout.
    c.send_raw("POST /v1/completions HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\n");
    EXPECT_EQ(c.read_reply().status, 413);
  }
  {
    Client c(sim.port());
    c.send_raw("GET /v1/models HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n");
    EXPECT_EQ(c.read_reply().status, 431);
  }
  {
    Client c(sim.port());  // the client goes away mid-stream
    // Promises 500 bytes, sends 10 and closes the connection at the end of the block. The request
    // after it shows that the server still answers others.
    c.send_raw("POST /v1/completions HTTP/1.1\r\nHost: t\r\nContent-Length: 500\r\n\r\n{\"prompt\":");
  }
  EXPECT_EQ(Client(sim.port()).request("GET", "/v1/models").status, 200);
}

TEST(SimServer, GroundTruthRecordsEveryCompletionRequest) {
  Options o = fast_options();
  o.ground_truth = temp_path("sim-truth");
  {
    SimServer sim(o);
    Client c(sim.port());
    c.request("POST", "/v1/completions", completion_body(6));
    c.request("GET", "/v1/models");  // not a completion: not logged, not numbered
    // A body that does not parse still counts as a completion request: it gets number 1 and a
    // record whose first_piece_ns is null.
    c.request("POST", "/v1/chat/completions", "{");
  }
  // Read after the block above has closed, when the server is stopped and its thread joined.
  std::vector<json> truth = read_truth(o.ground_truth);
  std::filesystem::remove(o.ground_truth);
  ASSERT_EQ(truth.size(), 2u);
  EXPECT_EQ(truth[0]["req"], 0);
  ASSERT_EQ(truth[0]["piece_ns"].size(), 6u);
  EXPECT_EQ(truth[0]["first_piece_ns"], truth[0]["piece_ns"][0]);
  EXPECT_GT(truth[0]["first_piece_ns"].get<int64_t>(), truth[0]["arrival_ns"].get<int64_t>());
  for (size_t i = 1; i < 6; ++i) EXPECT_GE(truth[0]["piece_ns"][i], truth[0]["piece_ns"][i - 1]);
  EXPECT_EQ(truth[1]["req"], 1);
  EXPECT_TRUE(truth[1]["first_piece_ns"].is_null());
  // Same clock as steady_clock in this process.
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  // The arrival must lie within the last 60 seconds of this clock. A log written from another
  // clock, such as wall time since 1970, would fall outside that window.
  EXPECT_LT(truth[0]["arrival_ns"].get<int64_t>(), now);
  EXPECT_GT(truth[0]["arrival_ns"].get<int64_t>(), now - int64_t{60'000'000'000});
}

// ---- faults ----

struct FaultCase {
  const char* fault;
  std::function<void(const Reply&)> check;
};

TEST(SimFaults, EachFaultShapesTheAnswer) {
  const FaultCase cases[] = {
      {"http_error=503,100",
       [](const Reply& r) {
         EXPECT_EQ(r.status, 503);
         EXPECT_EQ(r.body.size(), 100u);
       }},
      {"http_error=500,5", [](const Reply& r) { EXPECT_EQ(r.body.size(), 5u); }},
      {"http_error=500,48", [](const Reply& r) { EXPECT_EQ(r.body, R"({"error":{"message":"simulated engine failure"}})"); }},
      // Padded over several writes, still one document of exactly that size.
      {"http_error=500,200000",
       [](const Reply& r) {
         // The plain error document is 48 bytes long, the size used in the case above. Larger
         // sizes lengthen the message text, so the start is compared without its closing quote and
         // the end separately.
         EXPECT_EQ(r.body.size(), 200000u);
         EXPECT_TRUE(r.body.starts_with(R"({"error":{"message":"simulated engine failure)"));
         EXPECT_TRUE(r.body.ends_with(R"("}})"));
       }},
      {"cut_after=3",
       [](const Reply& r) {
         EXPECT_EQ(tally(r).pieces.size(), 3u);
         // The connection ends before the final chunk, so the three pieces arrive but the message
         // never counts as ended.
         EXPECT_FALSE(r.complete);
         EXPECT_TRUE(r.closed);
       }},
      {"cut_after=0",
       [](const Reply& r) {
         EXPECT_EQ(r.status, 200);
         EXPECT_TRUE(r.body.empty());
         EXPECT_TRUE(r.closed);
       }},
      {"no_done",
       [](const Reply& r) {
         Tally t = tally(r);
         // The fault is in the event stream alone: the HTTP message still ends properly, so a
         // client has to notice the missing [DONE] by itself.
         EXPECT_TRUE(r.complete);
         EXPECT_FALSE(t.done);
         EXPECT_EQ(t.finish, "length");
       }},
      {"no_usage", [](const Reply& r) { EXPECT_TRUE(tally(r).usage.is_null()); }},
      {"usage_float",
       [](const Reply& r) {
         // Checks the raw text as well as the parsed type, since the point is how the number is
         // written on the wire.
         EXPECT_NE(r.body.find(R"("completion_tokens":8.0,)"), std::string::npos);
         EXPECT_TRUE(tally(r).usage["completion_tokens"].is_number_float());
       }},
      {"early_stop=2",
       [](const Reply& r) {
         Tally t = tally(r);
         EXPECT_EQ(t.pieces.size(), 2u);
         EXPECT_EQ(t.finish, "stop");
         EXPECT_EQ(t.usage["completion_tokens"], 2);
       }},
      {"empty_stream",
       [](const Reply& r) {
         EXPECT_EQ(r.status, 200);
         EXPECT_EQ(r.body, "data: [DONE]\n\n");
       }},
      {"long_line=100000",
       [](const Reply& r) {
         size_t nl = r.body.find('\n');
         // The index of the first newline equals the length of the first line, its "data: " prefix
         // included.
         EXPECT_EQ(nl, 100000u);
         EXPECT_EQ(r.body.rfind("data: ", 0), 0u);
         EXPECT_EQ(tally(r).pieces.size(), 8u);
       }},
      {"non_utf8",
       [](const Reply& r) {
         std::string first = r.data_lines().front();
         EXPECT_NE(first.find('\xff'), std::string::npos);
         EXPECT_EQ(tally(r).pieces.size(), 8u);  // the pieces still follow
       }},
      {"bad_chunked",
       [](const Reply& r) {
         EXPECT_TRUE(r.bad_framing);
         EXPECT_FALSE(r.complete);
       }},
      {"endless_line",
       [](const Reply& r) {
         EXPECT_FALSE(r.complete);
         // Reading was stopped by the default limit of read_reply(), 1 << 20 bytes, not by the
         // server.
         EXPECT_GE(r.raw_body.size(), size_t{1} << 20);
         std::string body;
         bool bad = false;
         // The result is ignored: it is false because the final chunk never comes, but body then
         // holds all the chunks that arrived whole.
         dechunk(r.raw_body, body, bad);
         EXPECT_EQ(body.rfind("data: xxxx", 0), 0u);
         EXPECT_EQ(body.find('\n'), std::string::npos);
       }},
      {"reset_head",
       [](const Reply& r) {
         EXPECT_EQ(r.status, 0);
         EXPECT_TRUE(r.closed);
       }},
      // A request that dies mid-generation: an error event and [DONE] end a
      // message that is whole, on a connection the engine keeps.
      {"error_event=3",
       [](const Reply& r) {
         EXPECT_EQ(r.status, 200);
         EXPECT_TRUE(r.complete);
         EXPECT_FALSE(r.closed);
         std::vector<std::string> lines = r.data_lines();
         // Three pieces, the error event and [DONE] make five lines, so the error is at index 3.
         // The ASSERT guards the indexing that follows.
         ASSERT_EQ(lines.size(), 5u);
         EXPECT_EQ(json::parse(lines[3].substr(6))["error"]["message"],
                   "CUDA out of memory. Tried to allocate 2.00 GiB");
         EXPECT_EQ(lines[4], "data: [DONE]");
         // The error event has no choices, so tally() finds no finish reason.
         EXPECT_EQ(tally(r).finish, "");
       }},
      {"error_event=0", [](const Reply& r) { EXPECT_EQ(r.data_lines().front().rfind(R"(data: {"error":)", 0), 0u); }},
      {"error_event=8", [](const Reply& r) { EXPECT_EQ(tally(r).finish, "length"); }},  // the answer ended first
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.fault);
    // A fresh server for each case, so request numbers start over and no fault leaks into the next
    // one.
    SimServer sim(with_fault(c.fault));
    Client client(sim.port());
    c.check(client.request("POST", "/v1/completions", completion_body(8)));
  }
}

TEST(SimFaults, StallsDelayTheHeadOrThePiecesWithoutTimeScale) {
  {
    SimServer sim(with_fault("stall_head=200"));
    Reply r = Client(sim.port()).request("POST", "/v1/completions", completion_body(2));
    // The server runs at a time scale of 0.01, so a scaled stall would last about 2 ms; 200 ms
    // shows that stalls are real time.
    EXPECT_GE(r.head_ms, 200);
    EXPECT_EQ(tally(r).pieces.size(), 2u);
  }
  Options o = with_fault("stall_after=2,200");
  o.ground_truth = temp_path("sim-stall");
  {
    SimServer sim(o);
    Reply r = Client(sim.port()).request("POST", "/v1/completions", completion_body(4));
    EXPECT_EQ(tally(r).pieces.size(), 4u);
  }
  std::vector<json> truth = read_truth(o.ground_truth);
  std::filesystem::remove(o.ground_truth);
  ASSERT_EQ(truth.size(), 1u);
  const json& p = truth[0]["piece_ns"];
  ASSERT_EQ(p.size(), 4u);
  // The stall falls after two pieces, so the gap lies between index 1 and index 2, in nanoseconds.
  EXPECT_GE(p[2].get<int64_t>() - p[1].get<int64_t>(), 200'000'000);
}

TEST(SimFaults, BatchPiecesGroupsPiecesIntoWrites) {
  Options o = with_fault("batch_pieces=4");
  o.time_scale = 1;  // 10 ms steps, so the groups are not merged by a late scheduler
  o.ground_truth = temp_path("sim-batch");
  {
    SimServer sim(o);
    EXPECT_EQ(tally(Client(sim.port()).request("POST", "/v1/completions", completion_body(10))).pieces.size(), 10u);
  }
  std::vector<json> truth = read_truth(o.ground_truth);
  std::filesystem::remove(o.ground_truth);
  const json& p = truth.at(0)["piece_ns"];
  ASSERT_EQ(p.size(), 10u);
  // Writes split the stream only at multiples of 4 (a late scheduler may merge
  // whole groups, never split one), and there is more than one write.
  for (size_t i = 1; i < p.size(); ++i) {
    // Pieces sent in one write share a timestamp, so a change marks where a write ended. With ten
    // pieces in groups of four, that can be at index 4 or 8.
    if (p[i] != p[i - 1]) {
      EXPECT_EQ(i % 4, 0u) << "a write ended after piece " << i;
    }
  }
  // The last two pieces form a short group and still go out together.
  EXPECT_EQ(p[8], p[9]);
  EXPECT_LT(p[0], p[9]);
}

TEST(SimFaults, SelectorsPickRequestsByNumberOrSeededShare) {
  {
    // Requests are numbered from 0, so 1 and 3 are the second and the fourth.
    SimServer sim(with_fault("http_error=429,10@req:1,3"));
    Client c(sim.port());
    std::vector<int> statuses;
    for (int i = 0; i < 5; ++i) statuses.push_back(c.request("POST", "/v1/completions", completion_body(1)).status);
    EXPECT_EQ(statuses, (std::vector<int>{200, 429, 200, 429, 200}));
  }
  // Records which of 24 requests fail at a share of one half. They go out one by one on one
  // connection, so their numbers, and with them the picks, repeat for the same seed.
  auto hit = [](uint64_t seed) {
    Options o = with_fault("http_error=500,10@share:0.5");
    o.seed = seed;
    SimServer sim(o);
    Client c(sim.port());
    std::vector<bool> out;
    for (int i = 0; i < 24; ++i) out.push_back(c.request("POST", "/v1/completions", completion_body(1)).status == 500);
    return out;
  };
  std::vector<bool> a = hit(5);
  EXPECT_EQ(a, hit(5));
  EXPECT_NE(a, hit(6));
  // Together with the next check this rules out a share that picks nothing or everything, which
  // the comparison of equal seeds would not notice.
  EXPECT_GT(std::count(a.begin(), a.end(), true), 0);
  EXPECT_LT(std::count(a.begin(), a.end(), true), 24);
}

TEST(SimServer, QueuedRequestsWaitForARunningSeat) {
  Options o;
  o.max_running = 1;
  o.time_scale = 0.1;  // 1 ms steps
  o.ground_truth = temp_path("sim-queue");
  {
    SimServer sim(o);
    std::vector<std::thread> clients;
    // Both clients start at about the same time and either may be served first, so the records are
    // ordered by their last piece below.
    for (int i = 0; i < 2; ++i)
      clients.emplace_back([&] { Client(sim.port()).request("POST", "/v1/completions", completion_body(50)); });
    for (auto& t : clients) t.join();
  }
  std::vector<json> truth = read_truth(o.ground_truth);
  std::filesystem::remove(o.ground_truth);
  ASSERT_EQ(truth.size(), 2u);
  // With one seat, the second sequence starts only after the first has produced all its pieces.
  const json& first = truth[0]["piece_ns"].back() < truth[1]["piece_ns"].back() ? truth[0] : truth[1];
  // first refers to one of the two elements, so comparing addresses tells which one is left.
  const json& second = &first == &truth[0] ? truth[1] : truth[0];
  EXPECT_GE(second["first_piece_ns"].get<int64_t>(), first["piece_ns"].back().get<int64_t>());
}

// ---- what the engine exposes of its scheduler, and what it saw ----

// The value of `name`'s one sample labelled with the model, or nullopt.
std::optional<double> sample(const std::string& page, const std::string& name, const std::string& model = "sim-model") {
  // The newline in front keeps the name from matching inside a longer one or in a HELP or TYPE
  // line.
  const std::string head = "\n" + name + "{model_name=\"" + model + "\"} ";
  // at is the position of that newline itself, so the search for the end of the line has to start
  // at at + 1.
  size_t at = page.find(head);
  if (at == std::string::npos) return std::nullopt;
  return std::stod(page.substr(at + head.size(), page.find('\n', at + 1) - at - head.size()));
}

std::string scrape(uint16_t port) { return Client(port).request("GET", "/metrics").body; }

// Waits up to two seconds for `pred` on a scrape; returns the last page.
std::string scrape_until(uint16_t port, const std::function<bool(const std::string&)>& pred) {
  std::string page;
  // If the condition never holds, the last page is returned all the same; callers must check the
  // values again, and can print the page when they are wrong.
  for (auto end = Clock::now() + std::chrono::seconds(2); Clock::now() < end;) {
    page = scrape(port);
    if (pred(page)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return page;
}

TEST(SimMetrics, SchedulerGaugesCarryVllmNamesHelpTypeAndTheModelLabel) {
  Options o;
  o.model = "org/m\"1";
  o.max_running = 1;
  o.step_base_ms = 10;
  o.step_per_seq_ms = 0;
  o.kv_blocks = 100;
  SimServer sim(o);
  std::vector<std::thread> clients;
  // With one seat, the first request runs and the second has to wait, which is the state the
  // scrape looks for.
  for (int i = 0; i < 2; ++i)
    clients.emplace_back([&] { Client(sim.port()).request("POST", "/v1/completions", completion_body(40)); });
  const std::string model = "org/m\\\"1";  // the label value escapes the quote
  std::string page = scrape_until(sim.port(), [&](const std::string& p) {
    // A sample that is missing from the page is nullopt, which is not equal to 1.0, so the loop
    // goes on.
    return sample(p, "vllm:num_requests_running", model) == 1.0 && sample(p, "vllm:num_requests_waiting", model) == 1.0;
  });
  // page is a copy taken while both requests were open, so waiting for them here does not change
  // what is checked next.
  for (auto& t : clients) t.join();
  EXPECT_EQ(sample(page, "vllm:num_requests_running", model), 1.0) << page;
  EXPECT_EQ(sample(page, "vllm:num_requests_waiting", model), 1.0);
  // 5 prompt tokens + 40 pieces reserved: 3 blocks of 16 out of 100.
  EXPECT_EQ(sample(page, "vllm:kv_cache_usage_perc", model), 0.03);
  EXPECT_NE(page.find("\nvllm:kv_cache_usage_perc{model_name=\"org/m\\\"1\"} 0.03\n"), std::string::npos);
  EXPECT_EQ(sample(page, "vllm:num_preemptions_total", model), 0.0);
  for (const char* family : {"vllm:num_requests_running gauge", "vllm:num_requests_waiting gauge",
                             "vllm:kv_cache_usage_perc gauge", "vllm:num_preemptions_total counter"}) {
    EXPECT_NE(page.find(std::string("\n# TYPE ") + family + "\n"), std::string::npos) << family;
    // Keeps the part before the space, the name without its type.
    std::string name(family, std::string_view(family).find(' '));
    EXPECT_NE(page.find("\n# HELP " + name + " "), std::string::npos) << name;
  }
  EXPECT_NE(page.find("enable_prefix_caching=\"False\""), std::string::npos);
  // The text enable_prefix_caching in the info line does not contain "prefix_cache", so it does
  // not disturb this check.
  EXPECT_EQ(page.find("prefix_cache"), std::string::npos);  // no cache, no cache counters

  page = scrape(sim.port());
  EXPECT_EQ(sample(page, "vllm:num_requests_running", model), 0.0);
  EXPECT_EQ(sample(page, "vllm:kv_cache_usage_perc", model), 0.0);
  EXPECT_NE(page.find("\nvllm:num_requests_waiting{model_name=\"org/m\\\"1\"} 0.0\n"), std::string::npos);
}

TEST(SimMetrics, KvPressurePreemptsGrowingSequencesWhichStillFinish) {
  // 12 blocks of 4 tokens; a stream of 5 prompt tokens and 40 pieces ends up
  // holding all of them, so any two that overlap overflow.
  auto run = [](bool growth) {
    // Each stream ends at 5 + 40 = 45 tokens, which fill 12 blocks of 4 after rounding up. The
    // same load runs with growing sequences and with whole answers reserved.
    Options o;
    o.time_scale = 0.2;  // 2 ms steps
    o.kv_growth = growth;
    o.kv_blocks = 12;
    o.block_size = 4;
    SimServer sim(o);
    std::vector<std::thread> clients;
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock.
    std::vector<Tally> tallies(4);
    for (int i = 0; i < 4; ++i)
      clients.emplace_back(
          [&, i] { tallies[i] = tally(Client(sim.port()).request("POST", "/v1/completions", completion_body(40))); });
    for (auto& t : clients) t.join();
    for (const Tally& t : tallies) {
      EXPECT_EQ(t.pieces.size(), 40u);
      EXPECT_TRUE(t.done);
    }
    std::string page = scrape(sim.port());
    EXPECT_EQ(sample(page, "vllm:kv_cache_usage_perc"), 0.0);
    // A missing sample becomes -1, which fails both expectations below.
    return sample(page, "vllm:num_preemptions_total").value_or(-1);
  };
  EXPECT_GE(run(true), 1.0);
  EXPECT_EQ(run(false), 0.0);  // reserving whole answers queues instead
}

// Returns the document, not its text, so a test can compare its messages with those in the request
// log. ignore_eos makes the answer run to max_tokens.
json chat_turns(const std::vector<std::pair<std::string, std::string>>& messages, int max_tokens) {
  json m = json::array();
  for (const auto& [role, content] : messages) m.push_back({{"role", role}, {"content", content}});
  return json{{"model", "sim-model"}, {"messages", m}, {"max_tokens", max_tokens}, {"ignore_eos", true},
              {"stream", true}, {"stream_options", {{"include_usage", true}}}};
}

std::string joined(const Tally& t) {
  std::string s;
  for (const std::string& p : t.pieces) s += p;
  return s;
}

TEST(SimPrefixCache, ARepeatedLongPrefixCutsTheFirstPieceDelay) {
  Options o;
  o.prefix_cache = true;
  o.step_base_ms = 1;
  o.step_per_seq_ms = 0;
  o.prefill_ms_per_token = 0.1;  // 2,000 uncached prompt tokens: 200 ms
  o.ground_truth = temp_path("sim-prefix-truth");
  const std::string prefix(8000, 'p');
  {
    SimServer sim(o);
    Client c(sim.port());
    // The questions are 14 and 16 bytes long, so the prompts have 8014 and 8016 bytes, and both
    // round up to 2004 tokens. The prefix fills exactly 125 blocks of 64 bytes, so they part at a
    // block boundary.
    for (const char* question : {"first question", "another question"}) {
      json body = {{"prompt", prefix + question}, {"max_tokens", 2}, {"ignore_eos", true}, {"stream", true}};
      EXPECT_EQ(tally(c.request("POST", "/v1/completions", body.dump())).pieces.size(), 2u);
    }
    std::string page = scrape(sim.port());
    EXPECT_NE(page.find("enable_prefix_caching=\"True\""), std::string::npos);
    // Queried: both prompts (2004 tokens each); hit: the prefix's 125 blocks of 16.
    EXPECT_EQ(sample(page, "vllm:prefix_cache_queries_total"), 4008.0);
    EXPECT_EQ(sample(page, "vllm:prefix_cache_hits_total"), 2000.0);
    EXPECT_NE(page.find("\n# TYPE vllm:prefix_cache_hits_total counter\n"), std::string::npos);
  }
  std::vector<json> truth = read_truth(o.ground_truth);
  std::filesystem::remove(o.ground_truth);
  ASSERT_EQ(truth.size(), 2u);
  auto ttft_ms = [](const json& t) {
    return (t["first_piece_ns"].get<int64_t>() - t["arrival_ns"].get<int64_t>()) / 1e6;
  };
  // The first prompt has nothing cached: 2004 tokens at 0.1 ms are 200.4 ms. The second computes
  // the 4 tokens behind the prefix, which leaves wide room below 100 ms.
  EXPECT_GE(ttft_ms(truth[0]), 200);
  EXPECT_LT(ttft_ms(truth[1]), 100);
}

TEST(SimPrefixCache, AConversationsNextTurnFindsThePreviousTurnAndAnswerCached) {
  Options o = fast_options();
  o.prefix_cache = true;
  o.request_log = temp_path("sim-request-log");
  const std::string u1(400, 'a'), u2 = "and then?";
  std::string answer;
  json turn1 = chat_turns({{"system", "be brief"}, {"user", u1}}, 20), turn2, cached_in_stream;
  {
    SimServer sim(o);
    Client c(sim.port());
    Tally t1 = tally(c.request("POST", "/v1/chat/completions", turn1.dump()));
    answer = joined(t1);
    ASSERT_EQ(t1.pieces.size(), 20u);
    // Sends the whole conversation again with the real answer in it; the cached blocks match
    // because the text up to there is the same byte for byte.
    turn2 = chat_turns({{"system", "be brief"}, {"user", u1}, {"assistant", answer}, {"user", u2}}, 20);
    Tally t2 = tally(c.request("POST", "/v1/chat/completions", turn2.dump()));
    // The stream tells what the engine's own log records.
    EXPECT_EQ(t1.usage["prompt_tokens_details"]["cached_tokens"], 0);
    // Kept outside the block so that it can be compared with the log, which is read after the
    // server has stopped.
    cached_in_stream = t2.usage["prompt_tokens_details"]["cached_tokens"];
    // Every message's text counts, by the one rule.
    EXPECT_EQ(t2.usage["prompt_tokens"], text_tokens(8 + u1.size() + answer.size() + u2.size()));
    c.request("POST", "/v1/completions", R"({"prompt":["a","b"],"max_tokens":1})");
    c.request("POST", "/v1/completions", "not json");  // unread: not logged
  }
  std::vector<json> log = read_truth(o.request_log);
  std::filesystem::remove(o.request_log);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["req"], 0);
  EXPECT_EQ(log[0]["endpoint"], "/v1/chat/completions");
  EXPECT_EQ(log[0]["messages"], turn1["messages"]);
  EXPECT_EQ(log[0]["cached_tokens"], 0);
  EXPECT_EQ(log[1]["messages"], turn2["messages"]);
  EXPECT_EQ(log[1]["prompt_tokens"], text_tokens(8 + u1.size() + answer.size() + u2.size()));
  // Turn 1's prompt and answer are cached, to their last full block of 16 tokens.
  EXPECT_EQ(log[1]["cached_tokens"], (8 + u1.size() + answer.size()) / 64 * 16);
  EXPECT_EQ(cached_in_stream, log[1]["cached_tokens"]);
  EXPECT_EQ(log[2]["endpoint"], "/v1/completions");
  EXPECT_EQ(log[2]["prompt"], json::array({"a", "b"}));
  EXPECT_FALSE(log[2].contains("messages"));
}

TEST(SimServer, NoChatAnswersChatWith404) {
  Options o = fast_options();
  o.chat = false;
  SimServer sim(o);
  Client c(sim.port());
  Reply chat = c.request("POST", "/v1/chat/completions", chat_turns({{"user", "hi"}}, 2).dump());
  EXPECT_EQ(chat.status, 404);
  EXPECT_TRUE(json::parse(chat.body).contains("error"));
  EXPECT_EQ(tally(c.request("POST", "/v1/completions", completion_body(2))).pieces.size(), 2u);
}

TEST(SimServer, TokenizeCountsAsUsageDoesAndCanBeTurnedOff) {
  Options o = fast_options();
  o.max_model_len = 8192;
  SimServer sim(o);
  Client c(sim.port());
  Reply r = c.request("POST", "/tokenize", R"({"model":"sim-model","prompt":"abcdabcdx"})");
  ASSERT_EQ(r.status, 200);
  json t = json::parse(r.body);
  // Nine bytes are cut into "abcd", "abcd" and "x", hence three tokens, of which the first two are
  // equal.
  EXPECT_EQ(t["count"], 3);
  EXPECT_EQ(t["max_model_len"], 8192);
  ASSERT_EQ(t["tokens"].size(), 3u);
  EXPECT_EQ(t["tokens"][0], t["tokens"][1]);  // equal bytes, equal token
  EXPECT_NE(t["tokens"][0], t["tokens"][2]);
  json usage = tally(c.request("POST", "/v1/completions",
                               R"({"prompt":"abcdabcdx","max_tokens":1,"stream":true,"stream_options":{"include_usage":true}})"))
                   .usage;
  EXPECT_EQ(usage["prompt_tokens"], t["count"]);

  json chat = json::parse(c.request("POST", "/tokenize", chat_turns({{"user", "abcde"}, {"assistant", "fgh"}}, 1).dump()).body);
  // The texts are counted together: 5 + 3 bytes are 2 tokens. Rounding up each message by itself
  // would give 3.
  EXPECT_EQ(chat["count"], 2);
  EXPECT_EQ(c.request("POST", "/tokenize", R"({"prompt":7})").status, 400);

  Options off = fast_options();
  off.tokenize = false;
  SimServer none(off);
  EXPECT_EQ(Client(none.port()).request("POST", "/tokenize", R"({"prompt":"x"})").status, 404);
}

// The other token rule: words and punctuation, a start token, 3 per chat
// message; /tokenize and usage agree on both endpoints.
TEST(SimServer, WordTokensCountWordsAndPunctuationAlike) {
  Options o = fast_options();
  o.word_tokens = true;
  SimServer sim(o);
  Client c(sim.port());
  struct Case {
    std::string prompt;
    // Each count includes the start token, so the empty prompt has 1. "one, two." adds two words
    // and two marks for 5; runs of white space add nothing; an accented letter or a digit stays
    // inside its word.
    uint64_t tokens;
  } cases[] = {{"", 1}, {"one", 2}, {"one, two.", 5}, {"  spaced\n\tout  ", 3}, {"caf\u00e9 x9y", 3}};
  for (const Case& k : cases) {
    const json body = {{"prompt", k.prompt}};
    EXPECT_EQ(json::parse(c.request("POST", "/tokenize", body.dump()).body)["count"], k.tokens) << k.prompt;
    json req = {{"prompt", k.prompt}, {"max_tokens", 1}, {"stream", true}, {"stream_options", {{"include_usage", true}}}};
    EXPECT_EQ(tally(c.request("POST", "/v1/completions", req.dump())).usage["prompt_tokens"], k.tokens) << k.prompt;
  }
  // Two messages: 1 + 3 × 2 + their words.
  const json chat = chat_turns({{"user", "hello there"}, {"assistant", "hi!"}}, 1);
  // The start token, 3 for each of the two messages, two words from the first and a word and a
  // mark from the second: 11.
  EXPECT_EQ(json::parse(c.request("POST", "/tokenize", chat.dump()).body)["count"], 1 + 6 + 2 + 2);
  EXPECT_EQ(tally(c.request("POST", "/v1/chat/completions", chat.dump())).usage["prompt_tokens"], 1 + 6 + 2 + 2);
}

TEST(SimMetrics, AStalledFirstPieceLeavesTheQueueAndTheCacheIdle) {
  // A slow first piece the scheduler does not explain: the head goes out, the
  // pieces are generated at once, and the first one is held back.
  Options o = with_fault("stall_after=0,300");
  o.ground_truth = temp_path("sim-first-stall");
  {
    SimServer sim(o);
    std::thread client([&] { Client(sim.port()).request("POST", "/v1/completions", completion_body(4)); });
    // Lands in the middle of the 300 ms hold. The four pieces take well under a millisecond at
    // this time scale, so the scheduler is idle again while the client is still waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::string page = scrape(sim.port());
    client.join();
    EXPECT_EQ(sample(page, "vllm:num_requests_waiting"), 0.0) << page;
    EXPECT_EQ(sample(page, "vllm:num_requests_running"), 0.0);
    EXPECT_EQ(sample(page, "vllm:kv_cache_usage_perc"), 0.0);
  }
  std::vector<json> truth = read_truth(o.ground_truth);
  std::filesystem::remove(o.ground_truth);
  ASSERT_EQ(truth.size(), 1u);
  // The delay missing from the gauges does show in the ground truth, which records when the piece
  // was sent.
  EXPECT_GE(truth[0]["first_piece_ns"].get<int64_t>() - truth[0]["arrival_ns"].get<int64_t>(), 300'000'000);
}

}  // namespace
}  // namespace corvel::sim
