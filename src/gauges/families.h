// The engines' gauges the harness recognises on a /metrics page, by their
// public names, and what each means whatever engine publishes it. One table:
// a new engine is a few rows.
//
// Constants and a pure lookup; safe from any thread.
#pragma once

#include <array>
#include <string_view>

namespace corvel::gauges {

// What a family measures, engine-neutral.
enum class Meaning : unsigned char {
  running,          // requests in the running batch
  waiting,          // requests queued for a batch slot
  kv_usage,         // share of the KV cache in use, 0..1
  prefix_queries,   // counter: prefix-cache lookups
  prefix_hits,      // counter: prefix-cache hits
  prefix_hit_rate,  // gauge: the engine's own hit rate, 0..1
  preemptions,      // counter: running requests evicted for want of KV space
};
inline constexpr int kMeanings = 7;

enum class Kind : unsigned char { gauge, counter };

struct Family {
  std::string_view name;  // the sample's name on the page
  Meaning meaning;
  Kind kind;
};

// Where two families of one engine mean the same (a name and its newer
// spelling, both published for a while), the first in this order is read.
inline constexpr std::array kFamilies{
    // vLLM
    Family{"vllm:num_requests_running", Meaning::running, Kind::gauge},
    Family{"vllm:num_requests_waiting", Meaning::waiting, Kind::gauge},
    Family{"vllm:kv_cache_usage_perc", Meaning::kv_usage, Kind::gauge},
    Family{"vllm:gpu_cache_usage_perc", Meaning::kv_usage, Kind::gauge},
    Family{"vllm:prefix_cache_queries_total", Meaning::prefix_queries, Kind::counter},
    Family{"vllm:prefix_cache_hits_total", Meaning::prefix_hits, Kind::counter},
    Family{"vllm:num_preemptions_total", Meaning::preemptions, Kind::counter},
    // SGLang
    Family{"sglang:num_running_reqs", Meaning::running, Kind::gauge},
    Family{"sglang:num_queue_reqs", Meaning::waiting, Kind::gauge},
    Family{"sglang:token_usage", Meaning::kv_usage, Kind::gauge},
    Family{"sglang:cache_hit_rate", Meaning::prefix_hit_rate, Kind::gauge},
    // Text Generation Inference
    Family{"tgi_batch_current_size", Meaning::running, Kind::gauge},
    Family{"tgi_queue_size", Meaning::waiting, Kind::gauge},
    // the llama.cpp server
    Family{"llamacpp:requests_processing", Meaning::running, Kind::gauge},
    Family{"llamacpp:requests_deferred", Meaning::waiting, Kind::gauge},
    Family{"llamacpp:kv_cache_usage_ratio", Meaning::kv_usage, Kind::gauge},
};

// Labels that tell apart engines behind one gateway: samples of a family that
// differ only in these are replicas of one figure, summed (shares averaged).
inline constexpr std::array<std::string_view, 5> kReplicaLabels{"engine", "replica", "instance", "pod", "dp_rank"};

// The recognised family named `name`, or null.
inline const Family* find_family(std::string_view name) {
  for (const Family& f : kFamilies)
    if (f.name == name) return &f;
  return nullptr;
}

// Returns true iff replicas' values of this meaning are averaged rather than
// summed (a share of each one's cache is not a share of their sum).
inline bool is_share(Meaning m) { return m == Meaning::kv_usage || m == Meaning::prefix_hit_rate; }

}  // namespace corvel::gauges
