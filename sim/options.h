// Command-line options of the simulated engine and the fault specifications
// they carry. Parsing is pure: it returns the options or a one-line message for
// the user, and never prints or exits. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvel::sim {

enum class FaultKind {
  kHttpError,    // status, bytes
  kStallHead,    // ms
  kStallAfter,   // pieces, ms
  kCutAfter,     // pieces
  kNoDone,
  kNoUsage,
  kUsageFloat,
  kEarlyStop,    // pieces
  kEmptyStream,
  kLongLine,     // bytes
  kNonUtf8,
  kBatchPieces,  // pieces per write
  kBadChunked,
  kEndlessLine,
  kResetHead,
  kErrorEvent,   // pieces
};
inline constexpr int kFaultKinds = 16;

// Which requests a fault applies to: every request, a seeded share of them,
// or listed request numbers (counted from 0 in arrival order).
struct FaultSelector {
  enum class Mode { kAll, kShare, kList } mode = Mode::kAll;
  double share = 1.0;
  std::vector<uint64_t> requests;  // sorted
};

struct FaultSpec {
  FaultKind kind{};
  uint64_t a = 0;  // first argument (status, ms, pieces or bytes)
  uint64_t b = 0;  // second argument (bytes or ms)
  FaultSelector selector;
};

enum class VisionMode { kAccept, kReject400, kReject404 };

// What the scheduler needs: the latency model, in model milliseconds (before
// the time scale), the KV cache, and the seed of every random choice.
struct ModelParams {
  uint32_t max_running = 64;
  double step_base_ms = 10;
  double step_per_seq_ms = 0.2;
  double prefill_ms_per_token = 0.02;
  double jitter = 0;
  uint64_t kv_blocks = 2048;
  uint32_t block_size = 16;
  uint64_t seed = 1;
  // Running sequences hold KV blocks for their context so far and grow one
  // token a step, with preemption on overflow; otherwise each reserves its
  // whole answer at admission.
  bool kv_growth = false;
  // Prompt blocks are kept by hash and shared; prefill skips the cached prefix.
  bool prefix_cache = false;
};

// The command line. The scheduler is handed its ModelParams part as it is.
struct Options : ModelParams {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string tls_cert, tls_key;  // both set or both empty
  double time_scale = 1.0;
  int threads = 1;
  bool exit_on_stdin_eof = false;
  uint64_t max_model_len = 4096;
  uint64_t idle_close_ms = 0;  // close a keep-alive connection idle this long; 0: never
  bool end_apart = false;      // write a stream's chunked terminator in a write of its own

  std::string model = "sim-model";
  VisionMode vision = VisionMode::kAccept;
  bool metrics = true;
  bool chat = true;          // false: /v1/chat/completions answers 404
  bool tokenize = true;      // false: /tokenize answers 404
  bool word_tokens = false;  // count words and punctuation instead of 4-byte tokens
  // A reasoning model: the first this many pieces of a streamed chat answer
  // are delta.reasoning_content, the rest content; all count against max_tokens.
  uint32_t reasoning_pieces = 0;
  std::string ground_truth;  // file path; empty: no log
  std::string request_log;   // file path; empty: no log
  std::vector<FaultSpec> faults;
};

struct HelpRequested {};

// Returns the options, HelpRequested for --help, or an error message.
std::variant<Options, HelpRequested, std::string> parse_options(
    const std::vector<std::string>& args);

// Parses one "KIND[=ARGS][@SELECTOR]" text. Returns an error message on failure.
std::variant<FaultSpec, std::string> parse_fault(const std::string& text);

// The usage text printed by --help.
const char* usage_text();

}  // namespace corvel::sim
