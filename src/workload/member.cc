/*
 * Turns the job's `workload` JSON into a checked WorkloadSpec in two steps that share only the Raw
 * structs. read_raw_workload walks the object and hands each nested member to its own reader,
 * which stores values in optionals and reports missing required keys. validate_workload then tests
 * those values against bounds and the load profile and fills in defaults. Both steps stop at the
 * first error, so the order of checks decides which message a job with several mistakes gets.
 */
#include "workload/member.h"

#include <span>
#include <string_view>

#include "jsonval/reader.h"

namespace corvel {
namespace {

// The callback tests for one key and takes whatever else arrives as the other, relying on
// read_closed_object to pass on listed keys. A name added to kKeys needs its own branch here, or
// its value lands in think_ms.
bool read_sessions(JsonReader& r, RawSessions& out) {
  static constexpr std::string_view kKeys[] = {"turns", "thinkMs"};
  if (!read_closed_object(r, "struct RawSessions", kKeys, UnlistedKey::at_key, [&](const std::string& key) {
        // `turns` is emplaced and read as a plain number, so a null reaches read_u32, while
        // `thinkMs` goes through read_nullable and may be null.
        return key == "turns" ? r.read_u32(out.turns.emplace()) : read_nullable(r, out.think_ms, [&](uint32_t& v) { return r.read_u32(v); });
      }))
    return false;
  // Tested after the whole object is read, so the order of the keys does not matter.
  if (!out.turns) return r.fail("missing field `turns`");
  return true;
}

bool read_shared_prefix(JsonReader& r, RawSharedPrefix& out) {
  static constexpr std::string_view kKeys[] = {"groups", "tokens"};
  if (!read_closed_object(r, "struct RawSharedPrefix", kKeys, UnlistedKey::at_key, [&](const std::string& key) {
        // Both counts are required, so neither is read as nullable; the key only picks which
        // optional is filled.
        return r.read_u32(key == "groups" ? out.groups.emplace() : out.tokens.emplace());
      }))
    return false;
  if (!out.groups) return r.fail("missing field `groups`");
  if (!out.tokens) return r.fail("missing field `tokens`");
  return true;
}

bool read_synthetic(JsonReader& r, RawSynthetic& out) {
  static constexpr std::string_view kKeys[] = {"inputTokens", "outputTokens", "spread"};
  if (!read_closed_object(r, "struct RawSynthetic", kKeys, UnlistedKey::at_key, [&](const std::string& key) {
        // `spread` is the one optional key of the three and has to be handled before the line
        // below, which takes any key but inputTokens for outputTokens.
        if (key == "spread") return read_nullable(r, out.spread, [&](double& v) { return r.read_f64(v); });
        return r.read_u32(key == "inputTokens" ? out.input_tokens.emplace() : out.output_tokens.emplace());
      }))
    return false;
  if (!out.input_tokens) return r.fail("missing field `inputTokens`");
  if (!out.output_tokens) return r.fail("missing field `outputTokens`");
  return true;
}

std::string range_text(uint32_t low, uint32_t high) {
  return "from " + std::to_string(low) + " to " + std::to_string(high);
}

}  // namespace

// An explicit api equal to the profile's own does not count as a change: chat on vision gives
// false, chat on a text profile gives true.
bool WorkloadSpec::changes_traffic(LoadProfile profile) const {
  const RequestApi own = profile == LoadProfile::vision ? RequestApi::chat : RequestApi::completions;
  return api != own || sessions || shared_prefix || synthetic;
}

bool read_raw_workload(JsonReader& r, RawWorkload& out) {
  static constexpr std::string_view kKeys[] = {"api", "sessions", "sharedPrefix", "synthetic"};
  return read_closed_object(r, "struct RawWorkload", kKeys, UnlistedKey::at_key, [&](const std::string& key) {
    if (key == "api") return read_nullable(r, out.api, [&](std::string& v) { return r.read_string(v); });
    if (key == "sessions") return read_nullable(r, out.sessions, [&](RawSessions& s) { return read_sessions(r, s); });
    if (key == "synthetic")
      return read_nullable(r, out.synthetic, [&](RawSynthetic& s) { return read_synthetic(r, s); });
    // What is left after the three tests above is `sharedPrefix`.
    return read_nullable(r, out.shared_prefix, [&](RawSharedPrefix& p) { return read_shared_prefix(r, p); });
  });
}

// Goes through api, sessions, sharedPrefix and synthetic in that order. The synthetic block looks
// at what the earlier blocks stored in `spec`, so it has to stay after them.
Result<WorkloadSpec> validate_workload(RawWorkload raw, LoadProfile profile) {
  WorkloadSpec spec;
  const bool vision = profile == LoadProfile::vision;
  spec.api = vision ? RequestApi::chat : RequestApi::completions;
  if (raw.api) {
    // The match is exact, so "Chat" is refused as unknown.
    if (*raw.api == "chat") spec.api = RequestApi::chat;
    else if (*raw.api == "completions") spec.api = RequestApi::completions;
    else return BenchError::job_invalid("unknown workload api '" + *raw.api + "' (completions or chat)");
    // Image parts only exist in chat messages.
    if (vision && spec.api != RequestApi::chat)
      return BenchError::job_invalid("workload.api must be chat for the vision profile: its requests carry images");
  }
  if (raw.sessions) {
    // An absent count becomes 0, which is below the minimum, so the range check refuses it without
    // a separate test. The groups, tokens and synthetic lengths below work the same way.
    const uint32_t turns = raw.sessions->turns.value_or(0);
    if (turns < kMinSessionTurns || turns > kMaxSessionTurns) {
      return BenchError::job_invalid("workload.sessions.turns must be " + range_text(kMinSessionTurns, kMaxSessionTurns) +
                                     ", not " + std::to_string(turns));
    }
    // Comes after the range check: a vision job with 1 turn hears about the range first.
    if (vision) return BenchError::job_invalid("workload.sessions is for text profiles, not vision");
    spec.sessions = SessionSpec{.turns = turns, .think_ms = raw.sessions->think_ms.value_or(0)};
  }
  if (raw.shared_prefix) {
    const uint32_t groups = raw.shared_prefix->groups.value_or(0);
    const uint32_t tokens = raw.shared_prefix->tokens.value_or(0);
    if (groups < 1 || groups > kMaxPrefixGroups) {
      return BenchError::job_invalid("workload.sharedPrefix.groups must be " + range_text(1, kMaxPrefixGroups) +
                                     ", not " + std::to_string(groups));
    }
    if (tokens < 1 || tokens > kMaxPrefixTokens) {
      return BenchError::job_invalid("workload.sharedPrefix.tokens must be " + range_text(1, kMaxPrefixTokens) +
                                     ", not " + std::to_string(tokens));
    }
    if (vision) return BenchError::job_invalid("workload.sharedPrefix is for text profiles, not vision");
    spec.shared_prefix = SharedPrefixSpec{.groups = groups, .tokens = tokens};
  }
  if (raw.synthetic) {
    const uint32_t input = raw.synthetic->input_tokens.value_or(0);
    const uint32_t output = raw.synthetic->output_tokens.value_or(0);
    const double spread = raw.synthetic->spread.value_or(0);
    if (input < 1 || input > kMaxPrefixTokens) {
      return BenchError::job_invalid("workload.synthetic.inputTokens must be " + range_text(1, kMaxPrefixTokens) +
                                     ", not " + std::to_string(input));
    }
    if (output < 1 || output > kMaxPrefixTokens) {
      return BenchError::job_invalid("workload.synthetic.outputTokens must be " + range_text(1, kMaxPrefixTokens) +
                                     ", not " + std::to_string(output));
    }
    // Written as a negated range so that NaN is refused too: each comparison with NaN is false, so
    // `spread < 0 || spread > max` would let it pass.
    if (!(spread >= 0 && spread <= kMaxSyntheticSpread))
      return BenchError::job_invalid("workload.synthetic.spread must be from 0 to 0.9");
    // Its prompts are its own: nothing of the corpus's conversations or a
    // shared prefix would keep their exact length.
    if (spec.sessions || spec.shared_prefix)
      return BenchError::job_invalid("workload.synthetic cannot be combined with sessions or sharedPrefix");
    if (vision) return BenchError::job_invalid("workload.synthetic is for text profiles, not vision");
    spec.synthetic = SyntheticSpec{.input_tokens = input, .output_tokens = output, .spread = spread};
  }
  return spec;
}

}  // namespace corvel
