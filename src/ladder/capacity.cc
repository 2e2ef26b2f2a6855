/*
 * Turns a metrics page and a probe result into two early judgments on an engine.
 * parse_cache_config_info yields the block labels, and compute_kv_capacity turns such figures into
 * tokens and whole seats; check_disqualification stands apart and compares the probe with the
 * profile's caps. Inputs that are missing or unusable leave empty optionals rather than zeros, so
 * an unknown capacity stays distinct from a capacity of none.
 */
#include "ladder/capacity.h"

#include <charconv>
#include <cmath>

#include "jsonval/jsonval.h"
#include "suite/v2.h"

namespace corvel {

namespace v2 = suite::v2;

namespace {

// A whole value that counts as a label value: a finite decimal number > 0 and
// nothing else (no surrounding blanks, no trailing text).
std::optional<double> positive_decimal(std::string_view s) {
  // from_chars takes no leading plus sign, which a decimal number may carry.
  if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // from_chars also accepts inf and nan, which the finiteness test turns away.
  if (!std::isfinite(v) || !(v > 0)) return std::nullopt;
  return v;
}

// The value after `opener` + name + '="' up to the next quote, when it counts.
std::optional<double> label_after(std::string_view line, char opener, std::string_view name) {
  // The opener keeps the name from matching the tail of a longer label: a search for block_size
  // does not stop at cpu_block_size.
  std::string pattern;
  pattern += opener;
  pattern += name;
  pattern += "=\"";
  auto at = line.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  auto start = at + pattern.size();
  auto close = line.find('"', start);
  if (close == std::string_view::npos) return std::nullopt;
  return positive_decimal(line.substr(start, close - start));
}

std::optional<double> label_value(std::string_view line, std::string_view name) {
  // A first label follows the brace and a later one a comma, so both are tried; the comma form is
  // also tried when the brace form's value does not count.
  if (auto v = label_after(line, '{', name)) return v;
  return label_after(line, ',', name);
}

// Shortest decimal form without an exponent: 10000.0 -> "10000", 1.5 -> "1.5".
std::string shortest(double v) {
  // Fixed notation of a double can need about 330 characters at the extremes of its range, which
  // 400 covers.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(v);
  return std::string(buf, end);
}

std::string one_decimal(double v) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  if (ec != std::errc()) return std::to_string(v);
  return std::string(buf, end);
}

std::string ttft_reason(std::string_view ttft, double cap, LoadProfile profile) {
  return "TTFT " + std::string(ttft) + " ms exceeds the " + shortest(cap) + " ms cap for profile " +
         std::string(profile_name(profile));
}

}  // namespace

CacheConfigInfo parse_cache_config_info(std::string_view text) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a newline the line above took the whole rest, so text is emptied here to end the
    // loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(v2::kCapacityMetricCacheInfo)) continue;
    return {label_value(line, "num_gpu_blocks"), label_value(line, "block_size")};
  }
  return {};
}

KvCapacity compute_kv_capacity(const CapacityInputs& inputs, std::optional<double> tokens_per_request) {
  KvCapacity kv;
  kv.inputs = inputs;
  if (!inputs.num_gpu_blocks || !(*inputs.num_gpu_blocks > 0)) return kv;
  if (!inputs.block_size || !(*inputs.block_size > 0)) return kv;
  // With 10000 blocks of 16 tokens this is 160000: a max_model_len of 32768 gives floor(4.88) = 4
  // and 1500 tokens per request give 106. Either divisor may be missing without affecting the
  // other figure.
  double tokens = *inputs.num_gpu_blocks * *inputs.block_size;
  kv.kv_tokens = tokens;
  if (inputs.max_model_len && *inputs.max_model_len > 0) kv.kv_capacity = std::floor(tokens / *inputs.max_model_len);
  if (tokens_per_request && *tokens_per_request > 0) kv.seats_at_profile = std::floor(tokens / *tokens_per_request);
  kv.basis = "kv_blocks";
  return kv;
}

std::optional<std::string> check_disqualification(LoadProfile profile, const ProbeResult* probe) {
  if (probe == nullptr) return std::nullopt;
  const auto& caps = v2::caps(profile);
  // Tested first because a timed-out probe's reason is built from the cap itself, whatever ttft_ms
  // holds.
  if (probe->timed_out) return ttft_reason("> " + shortest(caps.ttft_ms), caps.ttft_ms, profile);
  if (probe->ttft_ms) {
    if (*probe->ttft_ms > caps.ttft_ms)
      return ttft_reason(shortest(round_half_away(*probe->ttft_ms)), caps.ttft_ms, profile);
  } else if (probe->output_tokens == 0 && !probe->profile_unavailable) {
    return "probe stream ended without producing a first token";
  }
  // Reached only when the TTFT tests gave no reason, so TTFT is the one reported when both caps
  // are exceeded. In the text, an ITL of 125 ms would read as 8.0 tok/s.
  if (probe->itl_ms && *probe->itl_ms > caps.itl_ms) {
    double itl = *probe->itl_ms;
    return "mean ITL " + shortest(round_half_away(itl)) + " ms exceeds the " + shortest(caps.itl_ms) +
           " ms cap (\u2248 " + one_decimal(1000.0 / itl) + " tok/s)";
  }
  return std::nullopt;
}

}  // namespace corvel
