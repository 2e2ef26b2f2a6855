/*
 * Takes an engine over HTTP through warm-up, probe and measured points, sizing prompts in the
 * engine's own tokens where it can. State builds up in call order: warmup and probe collect prompt
 * sizes and token counts in known_, probe derives ratio_ and builds workload_, and the closed and
 * open-loop points then draw on workload_, or on the plain corpus when there is none. Exact cuts
 * come from repeated counts over /tokenize; without it the characters-per-token ratio decides.
 * Because corpus_.id is rewritten as the texts are settled, its final value is known only once a
 * point's requests are prepared.
 */
#include "phases/network_engine.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <type_traits>

#include "generator/conversation.h"
#include "generator/open_loop.h"
#include "generator/point.h"
#include "generator/probe.h"
#include "generator/request.h"
#include "generator/session_point.h"
#include "generator/stream.h"
#include "jsonval/jsonval.h"
#include "corpus/hash.h"
#include "jsonval/write.h"
#include "ladder/capacity.h"
#include "suite/v2.h"
#include "trace/prompts.h"
#include "util/work_pool.h"

namespace corvel {
namespace {

// The capacity reads have no limit of their own on an engine; a stalled one must
// not hang the run, so they get the request limit, and a body cap.
constexpr Clock::duration kCapacityLimit = kRequestLimit;
// 16 MiB, applied to each of the two reads separately.
constexpr size_t kCapacityMaxBody = 16u << 20;

}  // namespace

// Only session workloads are checked, and only when the engine states a model length. Otherwise
// this returns Ok with nothing recorded, and workload_conversations later sets no length limit.
boost::asio::awaitable<Result<void>> NetworkEngine::check_inputs() {
  if (!job_.workload || !job_.workload->sessions) co_return Ok{};
  const CapacityInputs capacity = co_await this->capacity();
  if (!capacity.max_model_len) co_return Ok{};
  // Every corpus text as the engine counts it; without /tokenize, at the
  // usual ratio (no usage has been seen yet).
  co_await find_tokenizer();
  std::vector<std::optional<uint64_t>> counts(corpus_.conversations.size());
  if (tokenizer_) counts = co_await count_tokens(client_, *tokenizer_, corpus_.conversations);
  std::vector<uint64_t> tokens(counts.size());
  // A text without a count gets an estimate: passing the inverse ratio makes bytes_for_tokens turn
  // bytes into tokens. At 4 characters per token, 400 bytes would give about 100 tokens.
  for (size_t i = 0; i < counts.size(); ++i)
    tokens[i] = counts[i].value_or(bytes_for_tokens(corpus_.conversations[i].size(), 1.0 / kFallbackCharsPerToken));
  Result<void> fits = check_sessions_fit(*job_.workload, corpus_, tokens, *capacity.max_model_len, overhead_);
  // Kept only when the sessions fit, for workload_conversations to reuse. The counts match
  // corpus_.conversations index for index.
  if (fits.ok()) {
    session_model_len_ = capacity.max_model_len;
    session_text_tokens_ = std::move(tokens);
  }
  co_return fits;
}

boost::asio::awaitable<std::vector<RequestRecord>> NetworkEngine::warmup() {
  std::vector<RequestRecord> sent = co_await corvel::warmup(client_, job_.base_url, job_.model, corpus_, api());
  // Each warm-up request adds a pair of prompt size and engine token count, from which probe()
  // learns the ratio. The prompt is rebuilt from the record's index to get its size.
  if (job_.workload || replays_trace()) {
    for (const RequestRecord& r : sent)
      known_.push_back({warmup_prompt(static_cast<int>(r.index)).size(), r.sample.prompt_tokens});
  }
  co_return sent;
}

// Sizing waits for the probe because the probe's own count joins known_. The steps then run in a
// fixed order, tokenizer, ratio, announcement, prefixes, workload, since the later ones read what
// the earlier ones set.
boost::asio::awaitable<ProbeRun> NetworkEngine::probe(double budget_ms, uint32_t max_tokens) {
  ProbeRun run = co_await run_probe_record(client_, job_.base_url, job_.model, corpus_, budget_ms, max_tokens,
                                           kRequestLimit, api());
  // A probe error ends the run before any point: nothing to build.
  if ((job_.workload || replays_trace()) && run.outcome.ok()) {
    if (run.request) known_.push_back({corpus_.probe_prompt.size(), run.request->sample.prompt_tokens});
    // A trace replay may come without a workload, so replays_trace() has to be tested first; the
    // other way round, an absent workload would be dereferenced.
    if (replays_trace() || Workload::needs_sizes(*job_.workload)) {
      co_await find_tokenizer();
      // With /tokenize the ratio only seeds the search, and is not announced.
      if (!tokenizer_) ratio_ = learn_chars_per_token(known_, std::cerr);
      else if (std::optional<double> r = chars_per_token(known_)) ratio_ = TokenRatio{*r, true};
      else ratio_ = TokenRatio{};
      co_await exact_sizing();
    }
  }
  if (job_.workload && run.outcome.ok()) {
    std::optional<std::vector<std::string>> prefixes;
    // Without a tokenizer exact_prefixes returns nullopt, and build is left with the ratio alone.
    if (job_.workload->shared_prefix) prefixes = co_await exact_prefixes();
    workload_ = Workload::build(corpus_, *job_.workload, ratio_, std::move(prefixes));
    corpus_.id = workload_->id;
  }
  co_return run;
}

// Asks the engine once in this object's life. The flag is set before the first await and not
// cleared here, so a failed probe is not repeated and a tokenizer dropped later is not looked for
// again.
boost::asio::awaitable<void> NetworkEngine::find_tokenizer() {
  if (tokenizer_probed_) co_return;
  tokenizer_probed_ = true;
  tokenizer_ = co_await probe_tokenizer(client_, job_.base_url, job_.model, api());
  if (!tokenizer_) co_return;
  // What the engine adds to every prompt (a start token, the chat template)
  // is counted once, so a part can be cut to its own tokens.
  const std::vector<std::string> empty(1);
  const std::vector<std::optional<uint64_t>> c = co_await count_tokens(client_, *tokenizer_, empty);
  // An engine that cannot count even this one text is treated as having no /tokenize, because
  // prefix cuts would otherwise lack the overhead they have to add.
  if (c[0]) overhead_ = *c[0];
  else tokenizer_.reset();
}

// Tells whether exact counts can be had at this moment, and on the first call prints how prompts
// are sized. The message reads ratio_, so probe sets that first. The answer can turn from true to
// false between calls, when run_cuts_on_engine drops the tokenizer, so callers ask again instead
// of remembering it. With neither a tokenizer nor a learned ratio nothing is printed.
boost::asio::awaitable<bool> NetworkEngine::exact_sizing() {
  co_await find_tokenizer();
  if (sizing_announced_) co_return tokenizer_.has_value();
  sizing_announced_ = true;
  if (tokenizer_) {
    std::cerr << "[bench] sizing prompts with the engine's POST /tokenize (its own tokenizer"
              << (api() == RequestApi::chat ? " and chat template" : "") << ")\n";
  } else if (ratio_ && ratio_->learned) {
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.2f", ratio_->chars_per_token);
    std::cerr << "[bench] the engine does not answer POST /tokenize; sizing prompts at " << ratio
              << " characters per token, learned from its usage counts\n";
  }
  std::cerr.flush();
  co_return tokenizer_.has_value();
}

// Refines the cuts in rounds: next_round proposes texts, the engine counts them, and take_round
// feeds the counts back until no cut in the window asks for another. Both arguments are used
// across suspensions, so the cuts and whatever `text` refers to must live until this task ends.
boost::asio::awaitable<void> NetworkEngine::run_cuts_on_engine(std::span<Cut> cuts, const CutText& text) {
  // A window bounds the texts held at once; the counts of one round go out
  // kTokenizeParallel at a time.
  constexpr size_t kWindow = 1024;
  if (!tokenizer_) co_return;
  CountFit fit;
  for (size_t from = 0; from < cuts.size();) {
    const size_t to = cut_window_end(from, cuts.size(), kWindow);
    for (;;) {
      CutRound round = next_round(cuts, text, from, to - from);
      if (round.cuts.empty()) break;
      const std::vector<std::optional<uint64_t>> counts = co_await count_tokens(client_, *tokenizer_, round.texts);
      take_round(cuts, round, counts);
      learn_round(fit, round, counts);
      // A round in which some texts went uncounted still goes on; only one without a single count
      // gives up on the tokenizer.
      if (std::none_of(counts.begin(), counts.end(), [](const auto& c) { return c.has_value(); })) {
        // The tokenizer went away: what is left stays at the ratio's cut.
        tokenizer_.reset();
        std::cerr << "[bench] the engine stopped answering POST /tokenize; the texts not yet sized keep the "
                     "characters-per-token cut\n";
        std::cerr.flush();
        co_return;
      }
    }
    // Done before `from` moves on, so that the next window's first guesses can draw on the fit
    // learned up to here.
    reseed_after(cuts, from, to, cut_window_end(to, cuts.size(), kWindow), text, fit);
    from = to;
  }
}

// Extends the sizes to `count` prompts and leaves the earlier ones as they are, so prompt i keeps
// its size in later, larger points. With 64 sized and a count of 100, `from` is 64, 36 cuts are
// made, and cut 0 stands for prompt 64.
boost::asio::awaitable<void> NetworkEngine::size_synthetic(uint32_t count) {
  Workload& w = *workload_;
  if (!w.spec.synthetic || w.synthetic_bytes.size() >= count) co_return;
  // Without exact counts synthetic_bytes is left as it was, which may be shorter than `count`.
  if (!co_await exact_sizing()) co_return;
  const double ratio = ratio_.value_or(TokenRatio{}).chars_per_token;
  const size_t from = w.synthetic_bytes.size();
  std::vector<Cut> cuts;
  cuts.reserve(count - from);
  for (size_t i = from; i < count; ++i) {
    // No overhead_ is added to this target, unlike in exact_prefixes: the engine's count of a
    // prompt already includes what it adds, and that whole count is what should equal `tokens`.
    const uint32_t tokens = w.input_tokens_at(i);
    cuts.emplace_back(tokens, w.synthetic_room(i), bytes_for_tokens(tokens, ratio), ratio);
  }
  co_await run_cuts_on_engine(cuts, [&](size_t k, size_t bytes) {
    return whole_chars(w.synthetic_source(corpus_, from + k, w.synthetic_room(from + k)), bytes);
  });
  // Appended in prompt order, since the position in the vector is the prompt's index. This also
  // runs when the tokenizer was lost midway; each cut then gives the size it had reached.
  for (const Cut& c : cuts) w.synthetic_bytes.push_back(static_cast<uint32_t>(c.bytes()));
  // New sizes mean new texts, so the workload is renamed and the corpus takes over the new id each
  // time the list grows.
  w.name_synthetic();
  corpus_.id = w.id;
  std::cerr << cut_error_line(cut_error(cuts), "synthetic prompts") << '\n';
  std::cerr.flush();
}

// Cuts one prefix for each group, all to the same token target. It returns nullopt when the engine
// cannot count, which callers must tell apart from a list of prefixes.
boost::asio::awaitable<std::optional<std::vector<std::string>>> NetworkEngine::exact_prefixes() {
  const SharedPrefixSpec& spec = *job_.workload->shared_prefix;
  if (!co_await exact_sizing()) co_return std::nullopt;
  const double ratio = ratio_.value_or(TokenRatio{}).chars_per_token;
  // Room for a tokenizer twice as thrifty as the learned ratio says.
  const size_t room = bytes_for_tokens(spec.tokens, std::max(2 * ratio, 8.0)) + 64;
  std::vector<std::string> sources;
  std::vector<Cut> cuts;
  for (uint32_t g = 0; g < spec.groups; ++g) {
    sources.push_back(prefix_source_of(corpus_, g, room));
    // A prefix is counted on its own, and that count includes overhead_. For 1000 wanted tokens
    // and an overhead of 5, the cut aims at a count of 1005.
    cuts.emplace_back(spec.tokens + overhead_, sources.back().size(), bytes_for_tokens(spec.tokens, ratio), ratio);
  }
  co_await run_cuts_on_engine(cuts, [&](size_t g, size_t bytes) { return whole_chars(sources[g], bytes); });
  std::cerr << cut_error_line(cut_error(cuts), "shared prefixes") << '\n';
  std::cerr.flush();
  std::vector<std::string> prefixes;
  // Uses the same source and the same whole_chars call as the counted texts, so a count taken at
  // this size holds for the prefix that is sent.
  for (uint32_t g = 0; g < spec.groups; ++g) prefixes.push_back(whole_chars(sources[g], cuts[g].bytes()));
  co_return prefixes;
}

// Requires workload_ to be built. For synthetic prompts the callers run size_synthetic first, so
// that the bodies are made after the sizes are settled. The budget goes into the body and is also
// kept beside it.
std::vector<PreparedRequest> NetworkEngine::workload_requests(uint32_t count) const {
  std::vector<PreparedRequest> prepared;
  prepared.reserve(count);
  const std::string url = request_url(job_.base_url, workload_->spec.api);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t budget = workload_->max_tokens_at(corpus_, i);
    prepared.push_back(PreparedRequest{
        url, text_request_body(job_.model, workload_->text_at(corpus_, i), budget, workload_->spec.api), budget});
  }
  return prepared;
}

// Conversation c takes the requests from c * turns up to c * turns + turns - 1: with 3 turns,
// conversation 2 holds requests 6, 7 and 8. The callers count planned turns and look up tags by
// this same numbering.
std::vector<Conversation> NetworkEngine::workload_conversations(uint32_t count) const {
  const uint32_t turns = workload_->turns();
  std::vector<Conversation> conversations;
  conversations.reserve(count);
  std::vector<std::string> texts(turns);
  std::vector<Conversation::Turn> plan(turns);
  // c is 64 bits wide so that c * turns does not wrap at 32 bits.
  for (uint64_t c = 0; c < count; ++c) {
    for (uint32_t k = 0; k < turns; ++k) {
      texts[k] = workload_->text_at(corpus_, c * turns + k);
      plan[k] = {texts[k], workload_->max_tokens_at(corpus_, c * turns + k)};
    }
    // texts and plan are overwritten for the next conversation, so the constructor must not keep
    // references into them.
    conversations.emplace_back(job_.model, workload_->spec.api, plan);
    // Both are set only by a check_inputs that accepted the sessions. The test for an empty list
    // also keeps the modulo below from dividing by zero.
    if (session_model_len_ && !session_text_tokens_.empty()) {
      // Counted as check_sessions_fit counts them.
      const size_t n = session_text_tokens_.size();
      const std::optional<SharedPrefixSpec>& prefix = workload_->spec.shared_prefix;
      std::vector<uint64_t> tokens(turns);
      for (uint32_t k = 0; k < turns; ++k)
        tokens[k] = session_text_tokens_[(c * turns + k) % n] + (k == 0 ? (prefix ? prefix->tokens : 0) : overhead_);
      conversations.back().limit_length(*session_model_len_, std::move(tokens));
    }
  }
  return conversations;
}

namespace {

// Fills the gaps in `records` so that each index below `planned` has a record. With 6 planned and
// records 0, 1 and 3, it adds 2, 4 and 5 marked not_sent; 2 takes the send time of 1, 4 that of 3,
// and 5 that of 4, which is again 3's.
template <typename Record>
void add_unsent(std::vector<Record>& records, uint64_t planned) {
  std::vector<bool> present(planned, false);
  for (const Record& r : records)
    if (r.index < planned) present[r.index] = true;
  const size_t sent = records.size();
  for (uint64_t i = 0; i < planned; ++i) {
    if (present[i]) continue;
    Record unsent{};
    unsent.index = static_cast<decltype(unsent.index)>(i);
    unsent.sample.not_sent = true;
    records.push_back(std::move(unsent));
  }
  // With no gap the records keep the order they came in; they are sorted only when something was
  // added.
  if (records.size() == sent) return;
  // The loop below reads each record's predecessor, so index order is needed first. Going upwards
  // also carries one send time through several unsent turns in a row.
  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.index < b.index; });
  // Not sent, so placed at the instant the turn before it was sent.
  for (size_t i = 1; i < records.size(); ++i) {
    // The loop begins at 1, so an unsent record 0 has no predecessor and keeps its default time.
    if (!records[i].sample.not_sent) continue;
    records[i].sent_s = records[i - 1].sent_s;
    // Open-loop records carry more instants. Setting all of them to the same value makes every
    // difference between them zero for a request that never went out.
    if constexpr (std::is_same_v<Record, OpenLoopRecord>) {
      records[i].intended_s = records[i].released_s = records[i].ended_s = records[i - 1].sent_s;
    }
  }
}

}  // namespace

void add_unsent_turns(std::vector<RequestRecord>& records, uint64_t planned) { add_unsent(records, planned); }
void add_unsent_turns(std::vector<OpenLoopRecord>& records, uint64_t planned) { add_unsent(records, planned); }

boost::asio::awaitable<PointRun> NetworkEngine::point(uint32_t concurrency, uint32_t num_prompts,
                                                      PointProgress* progress, const ClockStarted& clock_started) {
  // Named, not a temporary of the co_await: g++ 12 destroys such temporaries twice.
  const PointOptions options{.progress = progress, .clock_started = clock_started};
  if (!workload_) {
    co_return co_await run_point_records(client_, job_.base_url, job_.model, corpus_, concurrency, num_prompts,
                                         options);
  }
  PointRun run;
  if (const std::optional<SessionSpec>& sessions = workload_->spec.sessions) {
    // Only whole conversations are run: 10 prompts at 4 turns give 2 conversations and 8 planned
    // requests, and the remaining 2 are dropped.
    std::vector<Conversation> conversations = workload_conversations(num_prompts / sessions->turns);
    std::string url = request_url(job_.base_url, workload_->spec.api);
    const std::chrono::milliseconds think(sessions->think_ms);
    run = co_await run_session_point(client_, std::move(url), std::move(conversations), concurrency, think, options);
    add_unsent_turns(run.requests, num_prompts / sessions->turns * sessions->turns);
  } else {
    co_await size_synthetic(num_prompts);
    std::vector<PreparedRequest> prepared = workload_requests(num_prompts);
    run = co_await run_point_prepared(client_, std::move(prepared), concurrency, options);
  }
  // Comes after add_unsent_turns, so turns that were never sent carry their tag as well.
  for (RequestRecord& r : run.requests) r.workload = workload_->tag_at(r.index);
  co_return run;
}

// check_inputs calls this before the warm-up, so it can be the first to look for the tokenizer. If
// neither source states a length, max_model_len stays absent.
boost::asio::awaitable<CapacityInputs> NetworkEngine::capacity() {
  CapacityInputs inputs = co_await read_capacity_inputs(client_, job_.base_url);
  // Runs that size prompts ask /tokenize anyway; its answer may carry the
  // model length where /v1/models does not.
  if (!inputs.max_model_len && (replays_trace() || job_.workload)) {
    co_await find_tokenizer();
    if (tokenizer_) inputs.max_model_len = tokenizer_->max_model_len;
  }
  co_return inputs;
}

// What an offset starts depends on the workload: a whole conversation with sessions, a single
// request otherwise. So 50 offsets at 4 turns plan 200 records, but 50 without sessions.
boost::asio::awaitable<OpenLoopRun> NetworkEngine::open_loop_point(std::vector<double> offsets_s,
                                                                   std::optional<uint32_t> max_concurrency,
                                                                   PointProgress* progress,
                                                                   const ClockStarted& clock_started) {
  if (!workload_) {
    co_return co_await run_open_loop(client_, job_.base_url, job_.model, corpus_, offsets_s, max_concurrency,
                                     kRequestLimit, progress, clock_started);
  }
  if (const std::optional<SessionSpec>& sessions = workload_->spec.sessions) {
    // One conversation per instant of the schedule.
    const uint32_t conversation_count = static_cast<uint32_t>(offsets_s.size());
    std::vector<Conversation> conversations = workload_conversations(conversation_count);
    std::string url = request_url(job_.base_url, workload_->spec.api);
    const std::chrono::milliseconds think(sessions->think_ms);
    std::function<void()> started = clock_started;
    OpenLoopRun run = co_await run_session_open_loop(client_, std::move(url), std::move(conversations),
                                                     std::move(offsets_s), max_concurrency, think, kRequestLimit,
                                                     progress, std::move(started));
    // Uses the count taken earlier, because offsets_s has been moved into the run by now. The
    // product is formed in 64 bits.
    add_unsent_turns(run.records, uint64_t{conversation_count} * sessions->turns);
    for (OpenLoopRecord& r : run.records) r.workload = workload_->tag_at(r.index);
    co_return run;
  }
  co_await size_synthetic(static_cast<uint32_t>(offsets_s.size()));
  std::vector<PreparedRequest> prepared = workload_requests(static_cast<uint32_t>(offsets_s.size()));
  std::vector<ScheduledRequest> scheduled;
  scheduled.reserve(prepared.size());
  // The number i ties each request to its offset, and tag_at later finds the workload entry from
  // the record's index.
  for (uint32_t i = 0; i < prepared.size(); ++i) scheduled.push_back({std::move(prepared[i]), i, offsets_s[i]});
  OpenLoopRun run = co_await run_open_loop_prepared(client_, std::move(scheduled), max_concurrency, kRequestLimit,
                                                    progress, clock_started);
  for (OpenLoopRecord& r : run.records) r.workload = workload_->tag_at(r.index);
  co_return run;
}

// Prompts start from the ratio's sizes. With a tokenizer they are refined before any request is
// built; without one they are sent at the ratio's cut.
boost::asio::awaitable<OpenLoopRun> NetworkEngine::trace_point(const TraceReplay& replay,
                                                               std::optional<uint32_t> max_concurrency,
                                                               PointProgress* progress,
                                                               const ClockStarted& clock_started) {
  const double ratio = ratio_.value_or(TokenRatio{}).chars_per_token;
  TracePrompts prompts(replay.trace, corpus_.conversations, suite::v2::kSuiteSeed, replay.block_tokens, ratio);
  if (co_await exact_sizing()) {
    // Each block that sits whole in some line is cut once, by id; then each
    // line's tail, so that the whole prompt counts its input_length.
    PromptSizing sizing(prompts, overhead_);
    // take() must store one pass's cuts before next() sets up the following pass. If the tokenizer
    // is lost midway, run_cuts_on_engine returns at once for the remaining passes, so the loop
    // goes on without further counts.
    while (sizing.next()) {
      co_await run_cuts_on_engine(sizing.cuts(), [&](size_t k, size_t bytes) { return sizing.text(k, bytes); });
      sizing.take();
    }
    std::cerr << cut_error_line(sizing.error(), "trace prompts") << '\n';
    std::cerr.flush();
  }
  std::vector<std::string> hashes;
  // Also fills `hashes`, one for each trace line, which the id below is made from; the id can
  // therefore only be set after this call.
  std::vector<ScheduledRequest> requests =
      prepare_trace_requests(replay, prompts, corpus_, job_.base_url, job_.model, api(), &hashes);
  // The replay names exactly what it sends: equal ids, equal requests.
  corpus_.id = trace_replay_id(corpus_.id, replay, hashes);
  co_return co_await run_open_loop_prepared(client_, std::move(requests), max_concurrency, kRequestLimit, progress,
                                            clock_started);
}

// Builds the requests in trace order, one by one with images and in parallel for text. When
// prompt_hashes is given it is resized to the number of lines and entry i gets the hash of line
// i's prompt; null skips the hashing.
std::vector<ScheduledRequest> prepare_trace_requests(const TraceReplay& replay, const TracePrompts& prompts,
                                                     const Corpus& corpus, std::string_view base_url,
                                                     std::string_view model, RequestApi api,
                                                     std::vector<std::string>* prompt_hashes) {
  const size_t n = replay.trace.lines.size();
  std::vector<ScheduledRequest> requests;
  requests.reserve(n);
  if (prompt_hashes) prompt_hashes->assign(n, std::string());
  const auto hash_of = [&](size_t i, const std::string& prompt) {
    if (!prompt_hashes) return;
    const std::string_view texts[] = {prompt};
    (*prompt_hashes)[i] = hash16_of_texts(texts);
  };
  if (corpus.image) {
    // One by one: each takes the next image number, in the trace's order.
    for (uint32_t i = 0; i < n; ++i) {
      const std::string prompt = prompts.prompt(i);
      hash_of(i, prompt);
      Result<PreparedRequest> r =
          prepare_request(corpus, base_url, model, prompt, replay.trace.lines[i].output_length, api);
      // A line whose request cannot be prepared is left out, so the list can be shorter than the
      // trace. The stored i still names the right line and offset, and the line's hash is already
      // recorded.
      if (r.ok()) requests.push_back({std::move(r).value(), i, replay.offsets_s[i]});
    }
    return requests;
  }
  // Text requests cannot fail: built on every core, each prompt dropped once
  // its body holds it, so the replay keeps one copy of its text.
  requests.resize(n);
  const std::string url = request_url(base_url, api);
  // Each call writes only slot i of requests and of the hashes, both sized beforehand, so no lock
  // is needed and the order does not depend on which thread finishes first. The lambda captures
  // locals by reference, so run must not return until all calls are done.
  util::WorkPool::shared().run(n, [&](size_t i) {
    const uint32_t budget = replay.trace.lines[i].output_length;
    const std::string prompt = prompts.prompt(i);
    hash_of(i, prompt);
    requests[i] = {PreparedRequest{url, text_request_body(model, prompt, budget, api), budget},
                   static_cast<uint32_t>(i), replay.offsets_s[i]};
  });
  return requests;
}

std::optional<double> parse_models_answer(std::string_view body) {
  // Checked on the raw text, so an answer nested deeper than 64 levels is refused before a tree is
  // built from it.
  if (!nesting_within(body, 64)) return std::nullopt;
  Json answer = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!answer.is_object()) return std::nullopt;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_array() || data->empty()) return std::nullopt;
  // Only the first entry of `data` is read. An answer of {"data":[{"max_model_len":8192}]} gives
  // 8192; a missing, zero or negative length gives nothing.
  std::optional<double> len = num((*data)[0], "max_model_len");
  if (!len || *len <= 0) return std::nullopt;
  return len;
}

// The two reads are independent: if /metrics fails, the block figures stay absent and /v1/models
// is still asked. Neither failure is reported to the caller as an error.
boost::asio::awaitable<CapacityInputs> read_capacity_inputs(HttpClient& client, std::string_view base_url) {
  CapacityInputs inputs;
  std::string base(base_url);
  if (std::optional<HttpBody> metrics = co_await client.get(base + "/metrics", kCapacityLimit, kCapacityMaxBody)) {
    CacheConfigInfo info = parse_cache_config_info(utf8_lossy(metrics->body));
    inputs.num_gpu_blocks = info.num_gpu_blocks;
    inputs.block_size = info.block_size;
  }
  if (std::optional<HttpBody> models = co_await client.get(base + "/v1/models", kCapacityLimit, kCapacityMaxBody))
    inputs.max_model_len = parse_models_answer(models->body);
  co_return inputs;
}

}  // namespace corvel
