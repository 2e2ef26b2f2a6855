// Where one request sits in a workload (its conversation, turn and
// shared-prefix group), and which endpoint shape it is sent in. A leaf: the
// workload reader, the load generator, the driver, the analysis (through each
// request's sample) and the request log all use them.
//
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvel {

// Which endpoint text requests go to: `/v1/completions` with a "prompt", or
// `/v1/chat/completions` with "messages" whose content is a plain string.
enum class RequestApi : uint8_t { completions = 0, chat = 1 };

inline std::string_view api_name(RequestApi api) { return api == RequestApi::chat ? "chat" : "completions"; }

// Where a request sits in its workload; every member is absent in a suite run.
struct WorkloadTag {
  std::optional<uint32_t> session;       // the conversation's ordinal within its point
  std::optional<uint32_t> turn;          // 1-based turn within the conversation
  std::optional<uint32_t> prefix_group;  // the shared prefix it starts with
  bool operator==(const WorkloadTag&) const = default;
};

}  // namespace corvel
