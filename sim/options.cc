/*
 * Turns the argument list into an Options value by looking each flag up in kFlags, whose rows pair
 * a name with an action that says which field to write and which values to accept. parse_options
 * walks the arguments, sets switches itself and hands other flags with their value to apply, which
 * picks its code by the action's type. The --fault row goes on to parse_fault, which works from a
 * table of its own, kKinds, and its result is appended to Options::faults. A failure travels back
 * as a message in the return value, and the first one ends the parse.
 */
#include "options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

namespace corvel::sim {
namespace {

// Accepts plain decimal digits and nothing else: from_chars takes no sign or leading space for an
// unsigned type and reports overflow, and the end check refuses leftovers such as the x in "12x".
// `out` may already be written when that last check fails, so callers must look at the result
// first.
bool parse_u64(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// from_chars also reads "inf" and "nan", so isfinite has to refuse them. A NaN would otherwise
// pass the callers' range checks, because both d < lo and d > hi are false for it.
bool parse_double(std::string_view s, double& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && std::isfinite(out);
}

// Returns one part more than there are separators, so empty parts are kept: "1,,2" gives "1", ""
// and "2", and an empty text gives one empty part. The parts are views into `s` and must not
// outlive its characters.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    // On the last part pos is npos, and pos - start is then a huge count that substr cuts down to
    // the end of the text.
    parts.push_back(s.substr(start, pos - start));
    if (pos == std::string_view::npos) return parts;
    start = pos + 1;
  }
}

// One row of the fault grammar: the name as typed, the kind it maps to and how many arguments
// parse_fault must demand.
struct KindInfo {
  const char* name;
  FaultKind kind;
  int args;  // number of unsigned arguments after "="
};

// A new FaultKind needs a row here to be reachable from the command line. Names must stay
// distinct, since the lookup in parse_fault keeps the last match.
constexpr KindInfo kKinds[] = {
    {"http_error", FaultKind::kHttpError, 2},  {"stall_head", FaultKind::kStallHead, 1},
    {"stall_after", FaultKind::kStallAfter, 2}, {"cut_after", FaultKind::kCutAfter, 1},
    {"no_done", FaultKind::kNoDone, 0},         {"no_usage", FaultKind::kNoUsage, 0},
    {"usage_float", FaultKind::kUsageFloat, 0}, {"early_stop", FaultKind::kEarlyStop, 1},
    {"empty_stream", FaultKind::kEmptyStream, 0}, {"long_line", FaultKind::kLongLine, 1},
    {"non_utf8", FaultKind::kNonUtf8, 0},       {"batch_pieces", FaultKind::kBatchPieces, 1},
    {"bad_chunked", FaultKind::kBadChunked, 0}, {"endless_line", FaultKind::kEndlessLine, 0},
    {"reset_head", FaultKind::kResetHead, 0},   {"error_event", FaultKind::kErrorEvent, 1},
};

// Reads the text after '@'. "share:0.25" gives mode kShare with share 0.25, and "req:7,2" gives
// mode kList with requests 2 and 7.
std::variant<FaultSelector, std::string> parse_selector(std::string_view text) {
  FaultSelector sel;
  if (text.starts_with("share:")) {
    sel.mode = FaultSelector::Mode::kShare;
    if (!parse_double(text.substr(6), sel.share) || sel.share < 0 || sel.share > 1)
      return "fault share must be a number from 0 to 1: " + std::string(text);
    return sel;
  }
  if (text.starts_with("req:")) {
    sel.mode = FaultSelector::Mode::kList;
    // A bare "req:" is refused too: split returns one empty part and parse_u64 rejects it, so a
    // kList selector holds at least one number.
    for (std::string_view n : split(text.substr(4), ',')) {
      uint64_t v;
      if (!parse_u64(n, v)) return "bad request number in fault selector: " + std::string(text);
      sel.requests.push_back(v);
    }
    // FaultSelector promises a sorted list, whatever order the user typed. Duplicates stay in it.
    std::sort(sel.requests.begin(), sel.requests.end());
    return sel;
  }
  return "fault selector must be share:F or req:a,b,c: " + std::string(text);
}

}  // namespace

// Peels the text from the right: selector, then arguments, then name. "stall_after=5,200@req:3,1"
// gives kind kStallAfter with a = 5, b = 200 and requests 1 and 3.
std::variant<FaultSpec, std::string> parse_fault(const std::string& text) {
  std::string_view rest = text;
  FaultSpec spec;
  // The selector must come off first, because its request list uses the same comma as the
  // arguments. Without an '@' the spec keeps the default selector, which is mode kAll.
  if (size_t at = rest.find('@'); at != std::string_view::npos) {
    auto sel = parse_selector(rest.substr(at + 1));
    if (auto* err = std::get_if<std::string>(&sel)) return *err;
    spec.selector = std::get<FaultSelector>(sel);
    rest = rest.substr(0, at);
  }
  std::string_view name = rest, args;
  // Tells "no_done" from "no_done=": `args` is empty in both, yet the second is refused because
  // the kind takes no arguments.
  bool has_args = false;
  if (size_t eq = rest.find('='); eq != std::string_view::npos) {
    name = rest.substr(0, eq);
    args = rest.substr(eq + 1);
    has_args = true;
  }
  const KindInfo* info = nullptr;
  for (const KindInfo& k : kKinds)
    if (name == k.name) info = &k;
  if (!info) return "unknown fault kind: " + std::string(name);
  spec.kind = info->kind;
  if (info->args == 0) {
    if (has_args) return "fault " + std::string(name) + " takes no arguments";
    return spec;
  }
  std::vector<std::string_view> parts = split(args, ',');
  // The has_args test matters for one-argument kinds. For a bare "cut_after", split still returns
  // one empty part, which would satisfy the count; "cut_after=" does pass here and is refused by
  // parse_u64 below.
  if (!has_args || static_cast<int>(parts.size()) != info->args)
    return "fault " + std::string(name) + " needs " + std::to_string(info->args) +
           " unsigned argument(s)";
  // parts[1] exists only for two-argument kinds, so the args == 2 test has to come before it is
  // read.
  if (!parse_u64(parts[0], spec.a) || (info->args == 2 && !parse_u64(parts[1], spec.b)))
    return "fault " + std::string(name) + " needs unsigned integer arguments";
  if (spec.kind == FaultKind::kHttpError && (spec.a < 100 || spec.a > 999))
    return "http_error status must be from 100 to 999";
  if (spec.kind == FaultKind::kBatchPieces && spec.a == 0) return "batch_pieces needs K >= 1";
  return spec;
}

namespace {

// What a flag does with its value; the bounds are inclusive.
template <typename T>
struct UnsignedValue {
  // T is the field's own type, so a row whose type doesn't match its field fails to compile. Both
  // bounds must fit in T, because apply narrows the value after checking it against them.
  T Options::*member;
  uint64_t lo, hi;
};
struct RealValue {
  double Options::*member;
  double lo, hi;
  const char* range_note;  // appended to the message of a bad value
};
struct TextValue {
  std::string Options::*member;
};
// Carries the value to store, so that a negative flag such as --no-metrics can set its field to
// false.
struct Switch {  // takes no value
  bool Options::*member;
  bool value;
};
// A value with its own reading; returns an error message or nothing.
struct CustomValue {
  // A plain function pointer, so the lambdas in kFlags can't capture anything. `bad` is the
  // finished "bad value for ..." message, which the function may extend, return or ignore.
  std::optional<std::string> (*apply)(Options& o, const std::string& value, const std::string& bad);
};
using FlagAction = std::variant<UnsignedValue<uint16_t>, UnsignedValue<int>, UnsignedValue<uint32_t>,
                                UnsignedValue<uint64_t>, RealValue, TextValue, Switch, CustomValue>;

struct Flag {
  std::string_view name;
  FlagAction action;
};

// As an upper bound this accepts every value that parse_double lets through, since no finite
// number is greater than infinity.
constexpr double kNoLimit = std::numeric_limits<double>::infinity();

// Adding an option takes a field in Options or ModelParams, a row here and a line in usage_text.
// Row order has no effect as long as names are distinct. Pointers to ModelParams fields convert to
// Options pointers because Options derives from it.
const Flag kFlags[] = {
    {"--host", TextValue{&Options::host}},
    {"--port", UnsignedValue<uint16_t>{&Options::port, 0, 65535}},
    {"--tls-cert", TextValue{&Options::tls_cert}},
    {"--tls-key", TextValue{&Options::tls_key}},
    {"--seed", UnsignedValue<uint64_t>{&Options::seed, 0, std::numeric_limits<uint64_t>::max()}},
    {"--time-scale", RealValue{&Options::time_scale, 0, kNoLimit, ""}},
    {"--threads", UnsignedValue<int>{&Options::threads, 1, 256}},
    {"--exit-on-stdin-eof", Switch{&Options::exit_on_stdin_eof, true}},
    {"--max-running", UnsignedValue<uint32_t>{&Options::max_running, 1, 1u << 20}},
    {"--step-base-ms", RealValue{&Options::step_base_ms, 0, kNoLimit, ""}},
    {"--step-per-seq-ms", RealValue{&Options::step_per_seq_ms, 0, kNoLimit, ""}},
    {"--prefill-ms-per-token", RealValue{&Options::prefill_ms_per_token, 0, kNoLimit, ""}},
    {"--jitter", RealValue{&Options::jitter, 0, 1, " (0 to 1)"}},
    {"--kv-blocks", UnsignedValue<uint64_t>{&Options::kv_blocks, 1, 1ull << 40}},
    {"--block-size", UnsignedValue<uint32_t>{&Options::block_size, 1, 1u << 20}},
    {"--kv-growth", Switch{&Options::kv_growth, true}},
    {"--prefix-cache", Switch{&Options::prefix_cache, true}},
    {"--max-model-len", UnsignedValue<uint64_t>{&Options::max_model_len, 1, 1ull << 40}},
    {"--model", TextValue{&Options::model}},
    {"--vision", CustomValue{[](Options& o, const std::string& v,
                                const std::string& bad) -> std::optional<std::string> {
       if (v == "accept") o.vision = VisionMode::kAccept;
       else if (v == "reject-400") o.vision = VisionMode::kReject400;
       else if (v == "reject-404") o.vision = VisionMode::kReject404;
       else return bad + " (accept, reject-400 or reject-404)";
       return std::nullopt;
     }}},
    {"--no-metrics", Switch{&Options::metrics, false}},
    {"--no-chat", Switch{&Options::chat, false}},
    {"--no-tokenize", Switch{&Options::tokenize, false}},
    {"--word-tokens", Switch{&Options::word_tokens, true}},
    {"--reasoning-pieces", UnsignedValue<uint32_t>{&Options::reasoning_pieces, 0, std::numeric_limits<uint32_t>::max()}},
    {"--ground-truth", TextValue{&Options::ground_truth}},
    {"--request-log", TextValue{&Options::request_log}},
    {"--idle-close-ms", UnsignedValue<uint64_t>{&Options::idle_close_ms, 1, 1ull << 40}},
    {"--end-apart", Switch{&Options::end_apart, true}},
    {"--fault", CustomValue{[](Options& o, const std::string& v, const std::string&) -> std::optional<std::string> {
       // parse_fault words its own errors, so the general message goes unused. Appending keeps
       // command-line order, which matters because the first of several matching specifications of
       // one kind wins.
       auto f = parse_fault(v);
       if (auto* err = std::get_if<std::string>(&f)) return *err;
       o.faults.push_back(std::get<FaultSpec>(f));
       return std::nullopt;
     }}},
};

// Stores `v` as the flag says; returns the message for a bad value.
std::optional<std::string> apply(const FlagAction& action, Options& o, const std::string& v, const std::string& bad) {
  // The lambda is compiled once per action type. The branches must be `if constexpr`, since a type
  // such as TextValue has no lo or hi and the numeric code would not compile for it. A Switch
  // matches no branch and stores nothing here, as parse_options has already dealt with it.
  return std::visit(
      [&](const auto& a) -> std::optional<std::string> {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, RealValue>) {
          double d = 0;
          if (!parse_double(v, d) || d < a.lo || d > a.hi) return bad + a.range_note;
          o.*a.member = d;
        } else if constexpr (std::is_same_v<A, TextValue>) {
          o.*a.member = v;
        } else if constexpr (std::is_same_v<A, CustomValue>) {
          return a.apply(o, v, bad);
        } else if constexpr (!std::is_same_v<A, Switch>) {
          uint64_t u = 0;
          // The range is checked on the full 64-bit value, before the narrowing below. So --port
          // 65536 is refused rather than wrapping to 0.
          if (!parse_u64(v, u) || u < a.lo || u > a.hi) return bad;
          // decltype of a member-pointer access is a reference type, which must be stripped to get
          // the field's type for the cast.
          o.*a.member = static_cast<std::remove_reference_t<decltype(o.*a.member)>>(u);
        }
        return std::nullopt;
      },
      action);
}

}  // namespace

// Starts from the defaults in options.h and applies flags from left to right, so a repeated flag
// overwrites its earlier value, except --fault, which accumulates.
std::variant<Options, HelpRequested, std::string> parse_options(
    const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Help wins over whatever follows it, but an error in an earlier argument is returned first.
    if (flag == "--help" || flag == "-h") return HelpRequested{};
    const Flag* known = nullptr;
    for (const Flag& f : kFlags)
      if (f.name == flag) known = &f;
    if (!known) return "unknown option: " + flag;
    // Switches are handled before the next argument is looked at, so they consume no value and may
    // come last.
    if (const auto* sw = std::get_if<Switch>(&known->action)) {
      o.*sw->member = sw->value;
      continue;
    }
    if (i + 1 >= args.size()) return "missing value after " + flag;
    // The next argument is taken as the value whatever it looks like: after --host, even "--help"
    // is read as the host name.
    const std::string& v = args[++i];
    if (auto err = apply(known->action, o, v, "bad value for " + flag + ": " + v)) return *err;
  }
  // Checked after the loop because the two flags may come in either order.
  if (o.tls_cert.empty() != o.tls_key.empty())
    return "--tls-cert and --tls-key must be given together";
  return o;
}

// The defaults in parentheses are typed by hand and must be kept in step with options.h. The
// literal has static storage, so callers may keep the pointer.
const char* usage_text() {
  return R"(usage: gpu-corvel-sim [options]
Simulated streaming completion engine for tests and benchmarks.
  --host H                  listen address (127.0.0.1)
  --port P                  listen port, 0 picks a free one (0)
  --tls-cert FILE --tls-key FILE   serve HTTPS
  --seed N                  seed of every random choice (1)
  --time-scale F            multiply every modelled duration by F (1.0)
  --threads N               I/O threads (1)
  --exit-on-stdin-eof       exit when standard input reaches end of file
  --max-running N           sequences stepped together; more queue (64)
  --step-base-ms F          fixed cost of one step (10)
  --step-per-seq-ms F       step cost per running sequence (0.2)
  --prefill-ms-per-token F  step cost per prompt token prefilled (0.02)
  --jitter F                relative jitter of the step time, 0..1 (0)
  --kv-blocks N             KV cache blocks (2048)
  --block-size N            tokens per KV block (16)
  --kv-growth               sequences take KV blocks as they grow; overflow preempts
                            the latest admitted (default: whole answer reserved up front)
  --prefix-cache            cache prompt blocks by hash; prefill skips the cached prefix;
                            usage reports prompt_tokens_details.cached_tokens
  --max-model-len N         reported maximum sequence length (4096)
  --model NAME              model id (sim-model)
  --vision accept|reject-400|reject-404   image input handling (accept)
  --no-metrics              GET /metrics answers 404
  --no-chat                 POST /v1/chat/completions answers 404
  --no-tokenize             POST /tokenize answers 404
  --word-tokens             count prompt tokens as words and punctuation, plus a start token (and 3 per chat message)
  --reasoning-pieces N      a streamed chat answer opens with N reasoning_content pieces (0)
  --ground-truth FILE       one JSON line per completion request
  --request-log FILE        one JSON line per completion request: its prompt or messages
  --idle-close-ms N         close a keep-alive connection idle for N ms (never)
  --end-apart               write a stream's chunked terminator in a write of its own,
                            after its last event (as uvicorn does)
  --fault KIND[=ARGS][@share:F|@req:a,b,c]   inject a fault (repeatable)
    http_error=STATUS,BYTES stall_head=MS stall_after=N,MS cut_after=N
    no_done no_usage usage_float early_stop=N empty_stream long_line=BYTES
    non_utf8 batch_pieces=K bad_chunked endless_line reset_head error_event=N
)";
}

}  // namespace corvel::sim
