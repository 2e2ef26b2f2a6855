// The job's optional `workload` member: which API text requests go to, whether
// they come in multi-turn conversations, and whether prompts share a few long
// fixed prefixes. Absent (or null) means the suite's own traffic, unchanged.
//
// Read in the job's two stages, like `arrival`: read_raw_workload takes the
// member literally (JSON types; an unknown key is an error here, since a typo
// would silently change what is measured), validate_workload checks the values
// against the profile and applies the defaults (errors are JobInvalid).
//
// Pure; a WorkloadSpec is a read-only part of the Job.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error/error.h"
#include "records/profile.h"
#include "records/workload_tag.h"

namespace corvel {

class JsonReader;

// Bounds of the members. A conversation of more than 32 turns is a context
// test, not a chat; 1024 prefixes already defeat any cache sized for sharing;
// 131072 tokens is the longest context served today.
inline constexpr uint32_t kMinSessionTurns = 2;
inline constexpr uint32_t kMaxSessionTurns = 32;
inline constexpr uint32_t kMaxPrefixGroups = 1024;
inline constexpr uint32_t kMaxPrefixTokens = 131072;

struct RawSessions {
  std::optional<uint32_t> turns;
  std::optional<uint32_t> think_ms;
};
struct RawSharedPrefix {
  std::optional<uint32_t> groups;
  std::optional<uint32_t> tokens;
};
struct RawSynthetic {
  std::optional<uint32_t> input_tokens;
  std::optional<uint32_t> output_tokens;
  std::optional<double> spread;
};
// The member read literally; null members count as absent.
struct RawWorkload {
  std::optional<std::string> api;
  std::optional<RawSessions> sessions;
  std::optional<RawSharedPrefix> shared_prefix;
  std::optional<RawSynthetic> synthetic;
};

struct SessionSpec {
  uint32_t turns = kMinSessionTurns;  // kMinSessionTurns to kMaxSessionTurns
  uint32_t think_ms = 0;              // wait after each answer before the next turn
  bool operator==(const SessionSpec&) const = default;
};
struct SharedPrefixSpec {
  uint32_t groups = 1;  // 1 to kMaxPrefixGroups
  uint32_t tokens = 1;  // engine tokens, 1 to kMaxPrefixTokens
  bool operator==(const SharedPrefixSpec&) const = default;
};

// Prompts of exactly `input_tokens` engine tokens, each answered with
// exactly `output_tokens` (min_tokens and ignore_eos): the fixed
// input/output lengths engines are compared at. With a spread s above 0 each
// request draws both lengths, seeded, uniformly within ±s of them.
struct SyntheticSpec {
  uint32_t input_tokens = 1;   // 1 to kMaxPrefixTokens
  uint32_t output_tokens = 1;  // 1 to kMaxPrefixTokens
  double spread = 0;           // 0 to kMaxSyntheticSpread
  bool operator==(const SyntheticSpec&) const = default;
};
inline constexpr double kMaxSyntheticSpread = 0.9;

struct WorkloadSpec {
  RequestApi api = RequestApi::completions;
  std::optional<SessionSpec> sessions;
  std::optional<SharedPrefixSpec> shared_prefix;
  std::optional<SyntheticSpec> synthetic;

  // True when the requests differ from the suite's for `profile`: anything but
  // the profile's own API with neither sessions, shared prefixes nor
  // synthetic prompts.
  bool changes_traffic(LoadProfile profile) const;
  bool operator==(const WorkloadSpec&) const = default;
};

// Reads the `workload` object at the reader's cursor. An unknown key, a listed
// key given twice or a missing `turns`/`groups`/`tokens` is an error.
bool read_raw_workload(JsonReader& r, RawWorkload& out);

// Checks the values in the order of the members' table and applies defaults;
// `profile` decides the default API (the vision profile is always chat).
Result<WorkloadSpec> validate_workload(RawWorkload raw, LoadProfile profile);

}  // namespace corvel
