// One multi-turn conversation's request bodies, built turn by turn. Every user
// text, output budget and the serialised JSON around the history is prepared
// up front; a later turn appends the engine's answer and the next user text to
// the history already written and copies it between its turn's head and tail,
// so the cost of a turn is a copy of the conversation so far, never a
// re-serialisation of it.
//
// Chat: turn k sends the messages so far — user texts and the engine's answers
// as assistant messages, content plain strings. Completions: turn k's prompt
// is the transcript so far, each answer continuing its prompt and each next
// user text after a blank line.
//
// Thread-safety: one conversation is driven by one task at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/sample.h"
#include "records/workload_tag.h"

namespace corvel {

// The running count of one conversation's prompt, for ending it before a
// turn that would pass the model length (a turn the engine would refuse with a
// 400, or cut short). Once a turn has ended, its prompt is what the engine
// counted (usage), else what was estimated; the next prompt holds that, the
// answer and the next text. Where the engine counted more than was estimated
// (template marks around each message, an answer that re-tokenises longer),
// the largest such excess is added to every later estimate.
class TurnLengths {
 public:
  TurnLengths(double max_model_len, std::vector<uint64_t> text_tokens)
      : max_model_len_(max_model_len), text_tokens_(std::move(text_tokens)) {}

  // Turn `turn` ended: the engine's count of its prompt when it said, and the
  // answer's tokens. Returns whether turn + 1 with `next_max_tokens` fits.
  // REQUIRES: called for turns 0, 1, ... in order, turn + 1 < the counts given.
  bool next_fits(size_t turn, std::optional<uint32_t> prompt_tokens, uint32_t output_tokens,
                 uint32_t next_max_tokens);

 private:
  double max_model_len_;
  std::vector<uint64_t> text_tokens_;
  uint64_t estimate_ = 0;  // turn's prompt as estimated, excess not included
  uint64_t excess_ = 0;
};

class Conversation {
 public:
  struct Turn {
    std::string_view text;  // the user's text of this turn
    uint32_t max_tokens = 0;
  };

  // Prepares every turn's pieces. REQUIRES: at least one turn.
  Conversation(std::string_view model, RequestApi api, std::span<const Turn> turns);

  size_t turns() const { return turns_.size(); }
  uint32_t max_tokens(size_t turn) const { return turns_[turn].max_tokens; }
  // The body of turn 0: exactly text_request_body of its text.
  std::string first_body() const;
  // Appends `answer` (the engine's answer to the previous turn, exactly as it
  // streamed) and the next user text to the history, and returns the body of
  // that next turn. REQUIRES: called at most turns() - 1 times.
  std::string next_body(std::string_view answer);

  // Checks every later turn against the engine's model length before it is
  // sent. `text_tokens[k]`: turn k's own text as the engine counts it (an
  // estimate where it cannot say), with whatever precedes it in that turn.
  // REQUIRES: one count per turn.
  void limit_length(double max_model_len, std::vector<uint64_t> text_tokens);
  // After turn `turn` ended with `last`: whether the next turn, its prompt
  // grown by this answer and the next text, still leaves room for its
  // max_tokens. Always true without a limit.
  bool next_fits(size_t turn, const RequestSample& last);

 private:
  struct Pieces {
    std::string head;  // the body up to the history
    std::string tail;  // the body after it
    std::string user;  // the user text as it joins the history (escaped, with its separator)
    uint32_t max_tokens = 0;
  };
  std::string body_of(const Pieces& turn) const;

  RequestApi api_;
  std::vector<Pieces> turns_;
  std::string history_;  // the messages (chat) or the transcript (completions) so far, serialised
  size_t next_ = 1;
  std::optional<TurnLengths> lengths_;
};

}  // namespace corvel
