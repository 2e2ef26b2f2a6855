/*
 * Assembles the simulator's output by plain string appends, so each function must open, separate
 * and close its own JSON. Model names and messages pass through an escaping helper, while fixed
 * fragments, numbers and the words of piece_text go in as they are. A streamed answer starts with
 * stream_head and continues with EventWriter's events, for which append_chunk_size gives the size
 * line; answers of known length start with response_head. piece_text depends on the request number
 * and index alone, so the streamed and the whole answer of one request carry the same words.
 */
#include "wire.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "request.h"
#include "tokens.h"

namespace corvel::sim {
namespace {

// Each word starts with a space, so pieces join into readable text with no separator. None holds a
// quote, backslash or control character, because append_piece and completion_json paste them into
// JSON unescaped.
constexpr std::string_view kWords[] = {
    " the", " engine", " streams", " a", " token", " at", " every", " step", " and",
    " batches", " many", " requests", " together", " so", " time", " flows",
};

void append_uint(std::string& out, uint64_t v) {
  // The largest uint64_t has 20 digits, so the conversion cannot run out of room and `ec` needs no
  // check.
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}

void append_int(std::string& out, int64_t v) {
  // The lowest int64_t takes 20 characters with its sign, so this buffer also always suffices.
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}

const char* reason_phrase(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // An unlisted code still needs some phrase to keep the status line well formed.
    default: return "Status";
  }
}

}  // namespace

std::string_view piece_text(uint64_t req, uint32_t index) {
  // Consecutive pieces walk the table and wrap at its 16 words; the request number shifts the
  // start. Request 3 starts at 21 % 16 = 5, " at", and its next piece is " every".
  return kWords[(req * 7 + index) % std::size(kWords)];
}

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the control test below.
    // The cast keeps UTF-8 text in the copy branch.
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  out += '"';
}

// Builds the constant start of each piece event once per stream. The prefixes stop inside an open
// JSON string, which append_piece fills and closes. Only the completions form carries the request
// number as an id.
EventWriter::EventWriter(bool chat, uint64_t req) : chat_(chat), req_(req) {
  if (chat) {
    prefix_ = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"";
    reasoning_prefix_ = "data: {\"choices\":[{\"index\":0,\"delta\":{\"reasoning_content\":\"";
  } else {
    prefix_ = "data: {\"id\":\"cmpl-";
    append_uint(prefix_, req);
    prefix_ += "\",\"object\":\"text_completion\",\"choices\":[{\"index\":0,\"text\":\"";
  }
}

void EventWriter::append_piece(std::string& out, uint32_t index, const char* finish_reason, bool reasoning) const {
  // Completions leave reasoning_prefix_ empty, so without the chat_ test a reasoning piece there
  // would lose the start of its event.
  out += reasoning && chat_ ? reasoning_prefix_ : prefix_;
  out += piece_text(req_, index);
  // The chat form has a delta object to close as well as the string; the completions form has only
  // the string.
  out += chat_ ? "\"},\"finish_reason\":" : "\",\"finish_reason\":";
  if (finish_reason) {
    out += '"';
    out += finish_reason;
    out += '"';
  } else {
    out += "null";
  }
  // The blank line is what ends a server-sent event; without it the client would join this event
  // to the next.
  out += "}]}\n\n";
}

void EventWriter::append_usage(std::string& out, uint32_t prompt_tokens, uint32_t completion_tokens, bool as_float,
                               std::optional<uint32_t> cached) const {
  out += "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":";
  append_uint(out, prompt_tokens);
  out += ",\"completion_tokens\":";
  append_uint(out, completion_tokens);
  // Only completion_tokens takes the float form: 12 becomes 12.0 while the other counts stay
  // integers.
  if (as_float) out += ".0";
  out += ",\"total_tokens\":";
  // Widened before adding, so two large 32-bit counts cannot wrap the total.
  append_uint(out, uint64_t{prompt_tokens} + completion_tokens);
  // A cached count of 0 is still written; only an absent one drops the member.
  if (cached) {
    out += ",\"prompt_tokens_details\":{\"cached_tokens\":";
    append_uint(out, *cached);
    out += '}';
  }
  out += "}}\n\n";
}

// The end marker is bare text, not JSON, so a client has to test for it before parsing.
void EventWriter::append_done(std::string& out) { out += "data: [DONE]\n\n"; }

void EventWriter::append_error(std::string& out, std::string_view message) {
  out += "data: {\"error\":{\"object\":\"error\",\"message\":";
  append_json_string(out, message);
  out += ",\"type\":\"InternalServerError\",\"param\":null,\"code\":500}}\n\n";
}

void append_chunk_size(std::string& out, size_t n) {
  char buf[24];
  // Chunk sizes are hexadecimal: 26 bytes give "1a". A size of 0 would announce the last chunk and
  // end the body early, hence the n > 0 rule. The line break that follows the chunk's data is not
  // written here.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, n, 16);
  out.append(buf, p);
  out += "\r\n";
}

std::string stream_head(bool keep_alive) {
  std::string h =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "Transfer-Encoding: chunked\r\n";
  // HTTP/1.1 connections persist by default, so only closing has to be announced.
  if (!keep_alive) h += "Connection: close\r\n";
  h += "\r\n";
  return h;
}

std::string response_head(unsigned status, std::string_view content_type, uint64_t length, bool keep_alive) {
  std::string r = "HTTP/1.1 ";
  append_uint(r, status);
  r += ' ';
  r += reason_phrase(status);
  r += "\r\nContent-Type: ";
  r += content_type;
  r += "\r\nContent-Length: ";
  append_uint(r, length);
  // Both forms end the Content-Length line and then add the empty line that closes the head, so
  // the body can follow directly.
  r += keep_alive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
  return r;
}

std::string full_response(unsigned status, std::string_view content_type, std::string_view body,
                          bool keep_alive) {
  // The length is taken from the body itself, so the header and the bytes sent agree.
  return response_head(status, content_type, body.size(), keep_alive).append(body);
}

std::string error_json(std::string_view message) {
  std::string s = "{\"error\":{\"message\":";
  append_json_string(s, message);
  s += "}}";
  return s;
}

// The whole document is 48 bytes and is cut before its last 3, so padding lands inside the message
// string. For 100 bytes the head is 45, the tail 3 and the padding 52. For 10 bytes the head is
// the first 10 and the tail is empty. Both views point into a static literal and stay valid after
// the return.
PaddedError padded_error(uint64_t bytes) {
  static constexpr std::string_view kWhole = "{\"error\":{\"message\":\"simulated engine failure\"}}";
  const size_t cut = kWhole.size() - 3;  // before the closing quote and braces
  if (bytes < kWhole.size()) return {kWhole.substr(0, bytes), {}};
  return {kWhole.substr(0, cut), kWhole.substr(cut)};
}

namespace {

// A sample value as Python's Prometheus client writes it: shortest round-trip
// digits, always with a decimal point or an exponent ("0.0", "0.25", "1e-05").
void append_sample(std::string& out, double v) {
  char buf[32];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view text(buf, p - buf);
  out += text;
  // The "n" catches "inf" and "nan", which must not gain a fraction. A value of 3 converts to "3"
  // and becomes "3.0".
  if (text.find_first_of(".en") == std::string_view::npos) out += ".0";
}

// A label value with the exposition format's three escapes.
void append_label_value(std::string& out, std::string_view v) {
  out += '"';
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    // A raw newline would end the sample line in the middle of the label, so it is replaced and
    // the copy below skipped.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  out += '"';
}

// Name, type and help go in unescaped, so they must not contain a line break.
void append_family_head(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help);
  out.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
}

}  // namespace

// Each statistic is loaded separately while the scheduler may be running, so the values on one
// page need not belong to the same instant.
std::string metrics_text(const Options& o, const Scheduler::Stats& st) {
  std::string t;
  auto metric = [&t](const char* name, const char* type, const char* help, uint64_t v) {
    append_family_head(t, name, type, help);
    t += name;
    t += ' ';
    append_uint(t, v);
    // The counts are integers, so a fixed ".0" gives the same float style as append_sample without
    // going through a double.
    t += ".0\n";
  };
  metric("sim:num_requests_running", "gauge", "Sequences stepped together.", st.running.load());
  metric("sim:num_requests_waiting", "gauge", "Sequences queued for a running slot.", st.waiting.load());
  metric("sim:kv_blocks_used", "gauge", "KV blocks reserved by running sequences.", st.used_blocks.load());
  metric("sim:prompt_tokens_total", "counter", "Prompt tokens prefilled.", st.prompt_tokens_total.load());
  metric("sim:generation_tokens_total", "counter", "Tokens generated.", st.generation_tokens_total.load());
  metric("sim:steps_total", "counter", "Scheduler steps.", st.steps_total.load());
  t += "# HELP vllm:cache_config_info Information of the KV cache configuration.\n";
  t += "# TYPE vllm:cache_config_info gauge\n";
  // An info metric: the configuration sits in the labels and the value is always 1.0.
  t += "vllm:cache_config_info{block_size=\"";
  append_uint(t, o.block_size);
  t += "\",cache_dtype=\"auto\",enable_prefix_caching=\"";
  t += o.prefix_cache ? "True" : "False";
  t += "\",gpu_memory_utilization=\"0.9\",num_cpu_blocks=\"0\",num_gpu_blocks=\"";
  append_uint(t, o.kv_blocks);
  t += "\",swap_space_bytes=\"0\"} 1.0\n";

  // The scheduler's state under the names a vLLM server exposes, labelled
  // with the model as it labels them.
  std::string labels = "{model_name=";
  append_label_value(labels, o.model);
  // The trailing space separates the labels from the value that `family` appends.
  labels += "} ";
  auto family = [&](std::string_view name, std::string_view type, std::string_view help, double v) {
    append_family_head(t, name, type, help);
    t.append(name).append(labels);
    append_sample(t, v);
    t += '\n';
  };
  // Held as a double so the usage below is a fraction: 50 of 200 blocks gives 0.25.
  const double used = static_cast<double>(st.used_blocks.load());
  family("vllm:num_requests_running", "gauge", "Number of requests in model execution batches.",
         static_cast<double>(st.running.load()));
  family("vllm:num_requests_waiting", "gauge", "Number of requests waiting to be processed.",
         static_cast<double>(st.waiting.load()));
  // A sequence larger than the whole cache may run alone past the budget.
  family("vllm:kv_cache_usage_perc", "gauge", "KV-cache usage. 1 means 100 percent usage.",
         std::min(1.0, used / static_cast<double>(o.kv_blocks)));
  family("vllm:num_preemptions_total", "counter", "Cumulative number of preemption from the engine.",
         static_cast<double>(st.preemptions_total.load()));
  // With the prefix cache off these two families are left out, not reported as zero.
  if (o.prefix_cache) {
    family("vllm:prefix_cache_queries_total", "counter",
           "Prefix cache queries, in terms of number of queried tokens.",
           static_cast<double>(st.prefix_queries_total.load()));
    family("vllm:prefix_cache_hits_total", "counter", "Prefix cache hits, in terms of number of cached tokens.",
           static_cast<double>(st.prefix_hits_total.load()));
  }
  return t;
}

std::string tokenize_json_count(uint64_t count, uint64_t max_model_len) {
  std::string s = "{\"count\":";
  append_uint(s, count);
  s += ",\"max_model_len\":";
  append_uint(s, max_model_len);
  s += ",\"tokens\":[";
  for (uint64_t i = 0; i < count; ++i) {
    if (i) s += ',';
    // Ids count up from 0 and start again after 31999, so long answers repeat them.
    append_uint(s, i % 32000);
  }
  s += "],\"token_strs\":null}";
  return s;
}

std::string tokenize_json(std::string_view text, uint32_t images, uint64_t max_model_len) {
  constexpr uint32_t kVocabulary = 32000;  // ids of text tokens; the image placeholder comes after
  // text_tokens rounds up, which matches the loop below: 5 bytes count as 2 tokens and the loop
  // runs at offsets 0 and 4. The two must change together or the count would disagree with the
  // list.
  const uint64_t count = text_tokens(text.size()) + uint64_t{images} * kImageTokens;
  std::string s = "{\"count\":";
  append_uint(s, count);
  s += ",\"max_model_len\":";
  append_uint(s, max_model_len);
  s += ",\"tokens\":[";
  for (size_t at = 0; at < text.size(); at += kBytesPerToken) {
    // Packs up to four bytes, lowest first; a short last group leaves the upper bytes zero.
    uint32_t w = 0;
    for (size_t i = 0; i < kBytesPerToken && at + i < text.size(); ++i)
      w |= uint32_t{static_cast<unsigned char>(text[at + i])} << (8 * i);
    if (at) s += ',';
    // The product is taken in 64 bits, shifted, then reduced to 0..31999, so no text id equals the
    // image placeholder. The single byte "a" (97) gives 24837.
    append_uint(s, (uint64_t{w} * 0x9e3779b1u >> 16) % kVocabulary);
  }
  for (uint64_t i = 0; i < uint64_t{images} * kImageTokens; ++i) {
    // The first placeholder needs a comma only when text ids were written before it.
    if (i || !text.empty()) s += ',';
    append_uint(s, kVocabulary);
  }
  s += "],\"token_strs\":null}";
  return s;
}

std::string models_json(const Options& o) {
  std::string s = "{\"object\":\"list\",\"data\":[{\"id\":";
  append_json_string(s, o.model);
  s += ",\"object\":\"model\",\"owned_by\":\"corvel-sim\",\"max_model_len\":";
  append_uint(s, o.max_model_len);
  s += "}]}";
  return s;
}

std::string completion_json(bool chat, uint64_t req, const std::string& model, uint32_t pieces,
                            const char* finish_reason, uint32_t prompt_tokens) {
  std::string text;
  // Uses the same words as the stream, so the text needs no escaping below.
  for (uint32_t i = 0; i < pieces; ++i) text += piece_text(req, i);
  std::string s = "{\"id\":\"cmpl-";
  append_uint(s, req);
  s += chat ? "\",\"object\":\"chat.completion\",\"model\":" : "\",\"object\":\"text_completion\",\"model\":";
  append_json_string(s, model);
  s += ",\"choices\":[{\"index\":0,";
  s += chat ? "\"message\":{\"role\":\"assistant\",\"content\":\"" : "\"text\":\"";
  s += text;
  s += chat ? "\"}," : "\",";
  s += "\"finish_reason\":\"";
  // Unlike in append_piece, finish_reason must not be null here.
  s += finish_reason;
  s += "\"}],\"usage\":{\"prompt_tokens\":";
  append_uint(s, prompt_tokens);
  s += ",\"completion_tokens\":";
  // Each piece counts as one completion token.
  append_uint(s, pieces);
  s += ",\"total_tokens\":";
  append_uint(s, uint64_t{prompt_tokens} + pieces);
  s += "}}";
  return s;
}

void append_ground_truth(std::string& out, uint64_t req, int64_t arrival_ns,
                         const std::vector<int64_t>& piece_ns) {
  out += "{\"req\":";
  append_uint(out, req);
  out += ",\"arrival_ns\":";
  append_int(out, arrival_ns);
  out += ",\"first_piece_ns\":";
  // A request that produced no piece gets null here and an empty piece_ns array.
  if (piece_ns.empty()) out += "null";
  else append_int(out, piece_ns.front());
  out += ",\"piece_ns\":[";
  for (size_t i = 0; i < piece_ns.size(); ++i) {
    if (i) out += ',';
    append_int(out, piece_ns[i]);
  }
  out += "]}\n";
}

void append_request_log(std::string& out, uint64_t req, bool chat, std::string_view prompt_json,
                        uint32_t prompt_tokens, std::optional<uint32_t> cached_tokens) {
  out += "{\"req\":";
  append_uint(out, req);
  out += chat ? ",\"endpoint\":\"/v1/chat/completions\",\"messages\":" : ",\"endpoint\":\"/v1/completions\",\"prompt\":";
  // Pasted as is, so it must already be valid JSON, and free of raw line breaks to keep one record
  // per line.
  out += prompt_json;
  out += ",\"prompt_tokens\":";
  append_uint(out, prompt_tokens);
  // Zero cached tokens are logged; an absent count omits the member.
  if (cached_tokens) {
    out += ",\"cached_tokens\":";
    append_uint(out, *cached_tokens);
  }
  out += "}\n";
}

}  // namespace corvel::sim
