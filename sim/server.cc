#include "server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "faults.h"
#include "request.h"
#include "scheduler.h"
#include "wire.h"

namespace corvel::sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr size_t kHeaderLimit = 64 * 1024;
constexpr uint64_t kBodyLimit = 64ull << 20;
constexpr size_t kFillChunk = 64 * 1024;
constexpr std::string_view kImageRefused = "Image input is not supported by this model";
constexpr std::string_view kNoMetricsBody = "<html><body><h1>404 Not Found</h1></body></html>";

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string_view fill_bytes(size_t n) {
  static const std::string fill(kFillChunk, 'x');
  return std::string_view(fill).substr(0, std::min(n, kFillChunk));
}

// A sequence streamed by one connection. notify() runs on the scheduler's
// strand and wakes the connection on its own strand; `pending` keeps it to
// one wake-up in flight however many steps pass before the connection runs.
class StreamSeq : public Sequence, public std::enable_shared_from_this<StreamSeq> {
 public:
  StreamSeq(const asio::any_io_executor& ex, const CompletionRequest& cr, uint64_t req, uint32_t target)
      : Sequence(cr.prompt_tokens, target), signal(ex, Clock::time_point::max()), tail_(cr.tail), chat_(cr.chat),
        req_(req) {
    prompt_blocks = cr.prompt_blocks;
  }

  // The answer continues the prompt's chain: as a chat's next turn carries it,
  // an assistant message whose content is every piece in order.
  std::vector<uint64_t> answer_blocks() const override {
    if (!tail_) return {};
    BlockHasher h = *tail_;
    if (chat_) h.mark("assistant");
    for (uint32_t i = 0; i < target(); ++i) h.feed(piece_text(req_, i));
    return h.take_blocks();
  }

  void notify() override {
    if (pending_.exchange(true, std::memory_order_acq_rel)) return;
    asio::post(signal.get_executor(), [self = shared_from_this()] {
      self->pending_.store(false, std::memory_order_release);
      self->signal.cancel();
    });
  }

  asio::steady_timer signal;  // waited on by the connection, cancelled to wake it

 private:
  std::atomic<bool> pending_{false};
  std::optional<BlockHasher> tail_;
  bool chat_;
  uint64_t req_;
};

}  // namespace

struct Server::Impl {
  explicit Impl(Options o)
      : opt(std::move(o)),
        gt(nullptr, &std::fclose),
        rl(nullptr, &std::fclose),
        ioc(opt.threads),
        acceptor(ioc),
        engine(asio::make_strand(ioc)),
        step_timer(engine),
        sched(static_cast<const ModelParams&>(opt)) {}

  // ---- scheduler, on the engine strand ----

  void submit(std::shared_ptr<Sequence> seq) {
    asio::post(engine, [this, seq = std::move(seq)]() mutable {
      sched.submit(std::move(seq));
      if (!stepping) start_step();
    });
  }

  // Starts stepping after an idle spell.
  void start_step() {
    std::optional<double> ms = sched.begin_step();
    stepping = ms.has_value();
    if (!stepping) return;
    step_end = Clock::now() + scaled(*ms);
    arm_step_timer();
  }

  // Ends every step whose end is due, then arms the timer for the next one.
  // Steps follow each other back to back in model time: when the timer fires
  // late (a loaded host, or steps shorter than a pass over the connections)
  // the overdue steps run together, and their pieces reach each connection
  // in one write. Beyond kMaxCatchUp steps the lost time is given up.
  void on_step_timer() {
    const Clock::time_point now = Clock::now();
    for (int n = 0;; ++n) {
      sched.end_step();
      std::optional<double> ms = sched.begin_step();
      if (!ms) {
        stepping = false;
        return;
      }
      step_end += scaled(*ms);
      if (step_end > now) break;
      if (n + 1 == kMaxCatchUp) {
        step_end = now;
        break;
      }
    }
    arm_step_timer();
  }

  void arm_step_timer() {
    step_timer.expires_at(step_end);
    step_timer.async_wait(asio::bind_executor(engine, [this](boost::system::error_code ec) {
      if (!ec) on_step_timer();
    }));
  }

  Clock::duration scaled(double model_ms) const {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(model_ms * opt.time_scale));
  }

  static constexpr int kMaxCatchUp = 64;

  // ---- ground truth and the request log ----

  void log_truth(uint64_t req, int64_t arrival, const std::vector<int64_t>& pieces) {
    if (!gt) return;
    std::string line;
    append_ground_truth(line, req, arrival, pieces);
    std::lock_guard lock(gt_mu);
    std::fwrite(line.data(), 1, line.size(), gt.get());
    std::fflush(gt.get());
  }

  // The log is a test aid that copies every prompt: past kRequestLogLimit
  // bytes it ends with one line saying so rather than fill the disk.
  void log_request(const std::string& line) {
    if (!rl) return;
    std::lock_guard lock(gt_mu);
    if (rl_bytes >= kRequestLogLimit) return;
    rl_bytes += line.size();
    if (rl_bytes > kRequestLogLimit) {
      std::string note = "{\"truncated\":true,\"limit_bytes\":" + std::to_string(kRequestLogLimit) + "}\n";
      std::fwrite(note.data(), 1, note.size(), rl.get());
    } else {
      std::fwrite(line.data(), 1, line.size(), rl.get());
    }
    std::fflush(rl.get());
  }

  static constexpr uint64_t kRequestLogLimit = 1ull << 30;

  Options opt;
  // Declared before the io_context: coroutine frames destroyed with it still
  // write their ground-truth and request-log lines.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> gt;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> rl;
  uint64_t rl_bytes = 0;
  std::mutex gt_mu;
  asio::io_context ioc;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor;
  Strand engine;
  asio::steady_timer step_timer;
  Scheduler sched;
  bool stepping = false;
  Clock::time_point step_end;
  std::atomic<uint64_t> next_req{0};
  uint16_t bound_port = 0;
};

namespace {

// What the request log says of a request that parsed.
struct SeenRequest {
  bool chat = false;
  std::string prompt_json;
  uint32_t prompt_tokens = 0;
  std::shared_ptr<const Sequence> seq;  // once submitted: its cached tokens
};

// Writes one ground-truth line per completion request (and the request-log
// line of one that parsed): at the latest when the request ends, however it
// ends, and before the last write when it ends normally, so a client that has
// read the whole answer finds its lines.
struct TruthRecord {
  Server::Impl& s;
  uint64_t req;
  int64_t arrival;
  std::vector<int64_t> pieces;
  std::optional<SeenRequest> seen;
  bool logged = false;
  void log() {
    if (logged) return;
    logged = true;
    s.log_truth(req, arrival, pieces);
    if (!seen) return;
    std::optional<uint32_t> cached;
    if (s.opt.prefix_cache) cached = seen->seq ? seen->seq->cached_tokens() : 0;
    std::string line;
    append_request_log(line, req, seen->chat, seen->prompt_json, seen->prompt_tokens, cached);
    s.log_request(line);
  }
  ~TruthRecord() { log(); }
};

template <class Stream>
void hard_close(Stream& stream, bool reset) {
  auto& sock = beast::get_lowest_layer(stream);
  boost::system::error_code ec;
  // A zero linger turns the close into a reset, as a crashed peer would.
  if (reset) sock.set_option(asio::socket_base::linger(true, 0), ec);
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

template <class Stream, class Buffers>
awaitable<bool> send_buffers(Stream& stream, const Buffers& buffers) {
  auto [ec, n] = co_await asio::async_write(stream, buffers, kAwait);
  co_return !ec;
}

template <class Stream>
awaitable<bool> send(Stream& stream, std::string_view bytes) {
  co_return co_await send_buffers(stream, asio::buffer(bytes.data(), bytes.size()));
}

awaitable<void> sleep_ms(uint64_t ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(kAwait);
}

// Sends `ev` as one chunk (nothing when empty), then the last chunk if asked:
// in the same write, or in a write of its own when `last_apart` (as servers
// that end a streamed response on its own do).
template <class Stream>
awaitable<bool> send_chunk(Stream& stream, std::string& size_line, std::string_view ev, bool last,
                           bool last_apart = false) {
  size_line.clear();
  std::array<asio::const_buffer, 4> bufs;
  size_t n = 0;
  if (!ev.empty()) {
    append_chunk_size(size_line, ev.size());
    bufs[n++] = asio::buffer(size_line);
    bufs[n++] = asio::buffer(ev.data(), ev.size());
    bufs[n++] = asio::buffer("\r\n", 2);
  }
  if (last && last_apart && n > 0) {
    if (!co_await send_buffers(stream, std::span<const asio::const_buffer>(bufs.data(), n))) co_return false;
    n = 0;
  }
  if (last) bufs[n++] = asio::buffer(kLastChunk.data(), kLastChunk.size());
  co_return co_await send_buffers(stream, std::span<const asio::const_buffer>(bufs.data(), n));
}

// Sends a data line of `bytes` bytes in chunks no larger than kFillChunk.
template <class Stream>
awaitable<bool> send_long_line(Stream& stream, std::string& size_line, uint64_t bytes) {
  std::string_view prefix = "data: ";
  if (bytes >= prefix.size()) {
    if (!co_await send_chunk(stream, size_line, prefix, false)) co_return false;
    bytes -= prefix.size();
  }
  while (bytes > 0) {
    std::string_view part = fill_bytes(bytes);
    if (!co_await send_chunk(stream, size_line, part, false)) co_return false;
    bytes -= part.size();
  }
  co_return co_await send_chunk(stream, size_line, "\n\n", false);
}

// An error answer of exactly `bytes` bytes, padded a piece at a time so that a
// huge one costs no memory.
template <class Stream>
awaitable<bool> send_padded_error(Stream& stream, unsigned status, uint64_t bytes, bool keep) {
  const PaddedError e = padded_error(bytes);
  std::string head = response_head(status, "application/json", bytes, keep).append(e.head);
  if (!co_await send(stream, head)) co_return false;
  for (uint64_t left = bytes - e.head.size() - e.tail.size(); left > 0;) {
    std::string_view part = fill_bytes(left);
    if (!co_await send(stream, part)) co_return false;
    left -= part.size();
  }
  if (e.tail.empty()) co_return true;
  co_return co_await send(stream, e.tail);
}

template <class Stream>
awaitable<bool> send_json(Stream& stream, unsigned status, std::string_view body, bool keep) {
  co_return co_await send(stream, full_response(status, "application/json", body, keep));
}

// Waits until the sequence has produced more than `seen` pieces (or all).
awaitable<void> wait_pieces(StreamSeq& seq, uint32_t seen) {
  if (seq.produced() > seen || seq.produced() >= seq.target()) co_return;
  seq.signal.expires_at(Clock::time_point::max());
  co_await seq.signal.async_wait(kAwait);
}

struct Plan {
  uint32_t target;
  const char* finish;
};

Plan plan_length(const Options& o, const CompletionRequest& cr, const RequestFaults& f, uint64_t req) {
  Plan p{cr.max_tokens, "length"};
  if (!cr.ignore_eos && cr.max_tokens > 0) {
    // Without ignore_eos the model "meets its end of sequence" at a seeded
    // length between max(min_tokens, 1) and max_tokens.
    uint32_t lo = std::max<uint32_t>(cr.min_tokens, 1);
    uint64_t span = uint64_t{cr.max_tokens} - lo + 1;
    uint32_t natural = lo + static_cast<uint32_t>(seeded_uniform(o.seed, kStreamLength, req) * span);
    if (natural < cr.max_tokens) p = {natural, "stop"};
  }
  if (f.early_stop && *f.early_stop < p.target) p = {static_cast<uint32_t>(*f.early_stop), "stop"};
  return p;
}

// Whatever ends a request early, the scheduler stops stepping its sequence.
struct CancelOnExit {
  StreamSeq& seq;
  ~CancelOnExit() { seq.cancel(); }
};

// The faults that replace or precede the piece events. Returns the request's
// result when a fault ended the stream; nothing when the pieces follow.
template <class Stream>
awaitable<std::optional<bool>> send_leading_faults(Stream& stream, std::string& size_line, const RequestFaults& f,
                                                   TruthRecord& truth, bool keep) {
  if (f.empty_stream) {
    truth.log();
    std::string ev;
    EventWriter::append_done(ev);
    co_return co_await send_chunk(stream, size_line, ev, true) && keep;
  }
  if (f.endless_line) {
    if (!co_await send_chunk(stream, size_line, "data: ", false)) co_return false;
    // Paced, so a client that reads as fast as it can does not spin a core.
    for (;;) {
      if (!co_await send_chunk(stream, size_line, fill_bytes(kFillChunk), false)) co_return false;
      co_await sleep_ms(10);
    }
  }
  if (f.long_line_bytes && !co_await send_long_line(stream, size_line, *f.long_line_bytes)) co_return false;
  if (f.non_utf8 && !co_await send_chunk(stream, size_line, "data: {\"text\":\"\xff\xfe\xc3\x28\x80\"}\n\n", false))
    co_return false;
  co_return std::nullopt;
}

// The faults that act when `written` pieces have gone out: cut_after closes the
// connection (returns false), stall_after pauses once.
template <class Stream>
awaitable<bool> apply_piece_faults(Stream& stream, const RequestFaults& f, uint32_t written, bool& stalled) {
  if (f.cut_after && written == *f.cut_after) {
    hard_close(stream, false);
    co_return false;
  }
  if (f.stall_after_pieces && !stalled && written == *f.stall_after_pieces) {
    co_await sleep_ms(f.stall_after_ms);
    stalled = true;
  }
  co_return true;
}

// How many pieces may have gone out before the next fault has to act.
uint32_t piece_limit(const Plan& plan, const RequestFaults& f, bool stalled) {
  uint32_t limit = plan.target;
  if (f.cut_after) limit = static_cast<uint32_t>(std::min<uint64_t>(limit, *f.cut_after));
  if (f.stall_after_pieces && !stalled) limit = static_cast<uint32_t>(std::min<uint64_t>(limit, *f.stall_after_pieces));
  if (f.error_event) limit = static_cast<uint32_t>(std::min<uint64_t>(limit, *f.error_event));
  return limit;
}

// The end of a request that dies mid-generation, as vLLM and SGLang end it:
// an error event, then "[DONE]", on a 200 stream whose message ends cleanly.
template <class Stream>
awaitable<bool> send_error_event(Stream& stream, std::string& size_line, TruthRecord& truth, bool keep,
                                 bool end_apart) {
  truth.log();
  std::string ev;
  EventWriter::append_error(ev, "CUDA out of memory. Tried to allocate 2.00 GiB");
  EventWriter::append_done(ev);
  co_return co_await send_chunk(stream, size_line, ev, true, end_apart) && keep;
}

template <class Stream>
awaitable<bool> stream_completion(Server::Impl& s, Stream& stream, const CompletionRequest& cr,
                                  const RequestFaults& f, TruthRecord& truth, bool keep) {
  const Plan plan = plan_length(s.opt, cr, f, truth.req);
  std::string size_line, ev;
  if (!co_await send(stream, stream_head(keep))) co_return false;
  if (auto ended = co_await send_leading_faults(stream, size_line, f, truth, keep)) co_return *ended;

  auto seq = std::make_shared<StreamSeq>(co_await asio::this_coro::executor, cr, truth.req, plan.target);
  CancelOnExit cancel_on_exit{*seq};
  if (truth.seen) truth.seen->seq = seq;
  if (plan.target > 0) s.submit(seq);

  const EventWriter writer(cr.chat, truth.req);
  truth.pieces.reserve(plan.target);
  const uint64_t batch = f.batch_pieces;
  bool stalled = false;
  uint32_t written = 0;
  for (;;) {
    if (f.error_event && written == *f.error_event && written < plan.target)
      co_return co_await send_error_event(stream, size_line, truth, keep, s.opt.end_apart);
    if (!co_await apply_piece_faults(stream, f, written, stalled)) co_return false;
    const uint32_t limit = piece_limit(plan, f, stalled);
    uint32_t upto = std::min(seq->produced(), limit);
    const bool finished = upto == plan.target;
    if (!finished && (upto == written || (upto - written < batch && upto < limit))) {
      co_await wait_pieces(*seq, upto);
      continue;
    }
    // Whole groups only (a late scheduler may find more than one group ready),
    // so that a batching engine's writes always split the stream at multiples
    // of the group size.
    if (batch > 1 && upto < limit) upto = written + (upto - written) / batch * batch;
    ev.clear();
    for (uint32_t i = written; i < upto; ++i)
      writer.append_piece(ev, i, i + 1 == plan.target ? plan.finish : nullptr, i < s.opt.reasoning_pieces);
    const bool trailer = finished && !f.bad_chunked;
    if (trailer) {
      if (cr.include_usage && !f.no_usage)
        writer.append_usage(ev, cr.prompt_tokens, upto, f.usage_float,
                            s.opt.prefix_cache ? std::optional(seq->cached_tokens()) : std::nullopt);
      if (!f.no_done) EventWriter::append_done(ev);
    }
    const int64_t t = now_ns();
    truth.pieces.insert(truth.pieces.end(), upto - written, t);
    if (finished) truth.log();
    if (!co_await send_chunk(stream, size_line, ev, trailer, s.opt.end_apart)) co_return false;
    written = upto;
    if (f.bad_chunked) {
      // A chunk-size line that is not hexadecimal, then the connection ends.
      co_await send(stream, std::string_view("zz\r\nnot a chunk\r\n"));
      hard_close(stream, false);
      co_return false;
    }
    if (finished) co_return keep;
  }
}

template <class Stream>
awaitable<bool> whole_completion(Server::Impl& s, Stream& stream, const CompletionRequest& cr,
                                 const RequestFaults& f, TruthRecord& truth, bool keep) {
  const Plan plan = plan_length(s.opt, cr, f, truth.req);
  auto seq = std::make_shared<StreamSeq>(co_await asio::this_coro::executor, cr, truth.req, plan.target);
  CancelOnExit cancel_on_exit{*seq};
  if (truth.seen) truth.seen->seq = seq;
  if (plan.target > 0) s.submit(seq);
  while (seq->produced() < plan.target) co_await wait_pieces(*seq, seq->produced());
  truth.pieces.assign(plan.target, now_ns());
  truth.log();
  co_return co_await send_json(
      stream, 200, completion_json(cr.chat, truth.req, s.opt.model, plan.target, plan.finish, cr.prompt_tokens),
      keep);
}

template <class Stream>
awaitable<bool> completion(Server::Impl& s, Stream& stream, const http::request<http::string_body>& req,
                           bool chat, bool keep) {
  TruthRecord truth{s, s.next_req.fetch_add(1), now_ns(), {}};
  const ReadOptions read{s.opt.prefix_cache ? s.opt.block_size : 0, s.rl != nullptr, s.opt.word_tokens};
  auto parsed = parse_completion_request(req.body(), chat, s.opt.max_model_len, read);
  if (auto* err = std::get_if<std::string>(&parsed)) {
    truth.log();
    co_return co_await send_json(stream, 400, error_json(*err), keep);
  }
  CompletionRequest& cr = std::get<CompletionRequest>(parsed);
  if (read.keep_prompt) truth.seen = SeenRequest{chat, std::move(cr.prompt_json), cr.prompt_tokens, nullptr};
  if (cr.images > 0 && s.opt.vision != VisionMode::kAccept) {
    truth.log();
    unsigned status = s.opt.vision == VisionMode::kReject400 ? 400 : 404;
    co_return co_await send_json(stream, status, error_json(kImageRefused), keep);
  }

  const RequestFaults f = resolve_faults(s.opt.faults, s.opt.seed, truth.req);
  if (f.reset_head) {
    hard_close(stream, true);
    co_return false;
  }
  if (f.stall_head_ms) co_await sleep_ms(*f.stall_head_ms);
  if (f.http_status) {
    truth.log();
    co_return co_await send_padded_error(stream, *f.http_status, f.http_body_bytes, keep);
  }
  if (!cr.stream) co_return co_await whole_completion(s, stream, cr, f, truth, keep);
  co_return co_await stream_completion(s, stream, cr, f, truth, keep);
}

// Answers one request; false when the connection must not be reused.
template <class Stream>
awaitable<bool> route(Server::Impl& s, Stream& stream, const http::request<http::string_body>& req, bool keep) {
  std::string_view target = req.target();
  target = target.substr(0, target.find('?'));
  const bool post = req.method() == http::verb::post;
  const bool get = req.method() == http::verb::get;
  if (post && target == "/v1/completions") co_return co_await completion(s, stream, req, false, keep);
  if (post && target == "/v1/chat/completions" && s.opt.chat)
    co_return co_await completion(s, stream, req, true, keep);
  if (get && target == "/v1/models") co_return co_await send_json(stream, 200, models_json(s.opt), keep);
  if (post && target == "/tokenize" && s.opt.tokenize) {
    auto parsed = parse_tokenize_request(req.body(), s.opt.word_tokens);
    const bool ok = std::holds_alternative<TokenizeRequest>(parsed);
    std::string answer;
    if (!ok) answer = error_json(std::get<std::string>(parsed));
    else if (s.opt.word_tokens) answer = tokenize_json_count(std::get<TokenizeRequest>(parsed).tokens, s.opt.max_model_len);
    else answer = tokenize_json(std::get<TokenizeRequest>(parsed).text, std::get<TokenizeRequest>(parsed).images,
                                s.opt.max_model_len);
    co_return co_await send_json(stream, ok ? 200 : 400, answer, keep);
  }
  if (get && target == "/metrics") {
    if (!s.opt.metrics) co_return co_await send(stream, full_response(404, "text/html", kNoMetricsBody, keep));
    co_return co_await send(
        stream, full_response(200, "text/plain; version=0.0.4; charset=utf-8", metrics_text(s.opt, s.sched.stats()), keep));
  }
  co_return co_await send_json(stream, 404, error_json("Not Found"), keep);
}

bool is_protocol_error(const boost::system::error_code& ec) {
  return ec.category() == beast::http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

template <class Stream>
awaitable<void> session(Server::Impl& s, Stream stream) {
  if constexpr (!std::is_same_v<Stream, tcp::socket>) {
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kAwait);
    if (ec) co_return;
  }
  beast::flat_buffer buf;
  // With --idle-close-ms, a connection that waits that long for its next
  // request is closed, as servers that drop idle keep-alive connections do.
  // The timer runs on this session's strand. `wait` numbers the idle waits and
  // is 0 once the session has left the stream: an expiry already queued when a
  // request arrived (a cancel cannot reach it) must not close a connection
  // that is busy answering, nor touch a stream that is gone.
  asio::steady_timer idle(co_await asio::this_coro::executor);
  auto wait = std::make_shared<uint64_t>(1);
  struct Leave {
    std::shared_ptr<uint64_t> wait;
    ~Leave() { *wait = 0; }
  } leave{wait};
  for (bool first = true;; first = false) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    if (s.opt.idle_close_ms > 0 && !first && buf.size() == 0) {
      idle.expires_after(std::chrono::milliseconds(s.opt.idle_close_ms));
      idle.async_wait([wait, mine = *wait, &stream](boost::system::error_code e) {
        if (!e && *wait == mine) hard_close(stream, false);
      });
    }
    auto [ec, n] = co_await http::async_read_header(stream, buf, parser, kAwait);
    ++*wait;
    idle.cancel();
    if (!ec && !parser.is_done()) {
      auto expect = parser.get()[http::field::expect];
      if (beast::iequals(expect, "100-continue") &&
          !co_await send(stream, std::string_view("HTTP/1.1 100 Continue\r\n\r\n")))
        break;
      std::tie(ec, n) = co_await http::async_read(stream, buf, parser, kAwait);
    }
    if (ec) {
      if (is_protocol_error(ec)) {
        unsigned status = ec == http::error::body_limit ? 413 : ec == http::error::header_limit ? 431 : 400;
        co_await send_json(stream, status, error_json("malformed request: " + ec.message()), false);
      }
      break;
    }
    http::request<http::string_body> req = parser.release();
    const bool keep = req.keep_alive();
    if (!co_await route(s, stream, req, keep) || !keep) break;
  }
  hard_close(stream, false);
}

awaitable<void> accept_loop(Server::Impl& s) {
  for (;;) {
    auto [ec, sock] = co_await s.acceptor.async_accept(asio::make_strand(s.ioc), kAwait);
    if (ec) {
      if (!s.acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      co_await sleep_ms(10);  // out of descriptors: let connections drain
      continue;
    }
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto ex = sock.get_executor();
    if (s.tls)
      asio::co_spawn(ex, session(s, ssl::stream<tcp::socket>(std::move(sock), *s.tls)), asio::detached);
    else
      asio::co_spawn(ex, session(s, tcp::socket(std::move(sock))), asio::detached);
  }
}

}  // namespace

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Server::~Server() = default;

std::optional<std::string> Server::start() {
  Impl& s = *impl_;
  boost::system::error_code ec;
  if (!s.opt.tls_cert.empty()) {
    s.tls.emplace(ssl::context::tls_server);
    s.tls->use_certificate_chain_file(s.opt.tls_cert, ec);
    if (ec) return "cannot load TLS certificate " + s.opt.tls_cert + ": " + ec.message();
    s.tls->use_private_key_file(s.opt.tls_key, ssl::context::pem, ec);
    if (ec) return "cannot load TLS key " + s.opt.tls_key + ": " + ec.message();
  }
  if (!s.opt.ground_truth.empty()) {
    s.gt.reset(std::fopen(s.opt.ground_truth.c_str(), "w"));
    if (!s.gt) return "cannot open ground-truth file " + s.opt.ground_truth;
  }
  if (!s.opt.request_log.empty()) {
    s.rl.reset(std::fopen(s.opt.request_log.c_str(), "w"));
    if (!s.rl) return "cannot open request log " + s.opt.request_log;
  }
  auto addr = asio::ip::make_address(s.opt.host, ec);
  if (ec) return "bad host address " + s.opt.host + ": " + ec.message();
  tcp::endpoint ep(addr, s.opt.port);
  s.acceptor.open(ep.protocol(), ec);
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(ep, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "cannot listen on " + s.opt.host + ":" + std::to_string(s.opt.port) + ": " + ec.message();
  s.bound_port = s.acceptor.local_endpoint().port();
  asio::co_spawn(s.ioc, accept_loop(s), asio::detached);
  return std::nullopt;
}

uint16_t Server::port() const { return impl_->bound_port; }

std::string Server::url() const {
  const std::string& h = impl_->opt.host;
  std::string host = h.find(':') != std::string::npos ? "[" + h + "]" : h;
  return (impl_->tls ? "https://" : "http://") + host + ":" + std::to_string(port());
}

void Server::run() {
  auto guard = asio::make_work_guard(impl_->ioc);
  std::vector<std::thread> extra;
  for (int i = 1; i < impl_->opt.threads; ++i) extra.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
  for (auto& t : extra) t.join();
}

void Server::stop() { impl_->ioc.stop(); }

}  // namespace corvel::sim
