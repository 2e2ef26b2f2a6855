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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/workload.h"

namespace corvel {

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
};

}  // namespace corvel
