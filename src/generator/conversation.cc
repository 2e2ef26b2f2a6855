#include "generator/conversation.h"

#include <algorithm>

#include "generator/request.h"
#include "jsonval/write.h"

namespace corvel {
namespace {

// Where the history goes in a body serialised with an empty one: inside the
// messages array, or inside the prompt string. The first match is the member:
// keys come in byte order, and a string value can hold no unescaped quote.
size_t history_at(const std::string& body, RequestApi api) {
  const std::string_view marker = api == RequestApi::chat ? R"("messages":[)" : R"("prompt":")";
  return body.find(marker) + marker.size();
}

}  // namespace

Conversation::Conversation(std::string_view model, RequestApi api, std::span<const Turn> turns) : api_(api) {
  turns_.reserve(turns.size());
  for (size_t k = 0; k < turns.size(); ++k) {
    Pieces p;
    p.max_tokens = turns[k].max_tokens;
    std::string empty = text_request_body(model, "", p.max_tokens, api);
    if (api == RequestApi::chat) {
      // Serialised with one empty user message: its braces are cut out.
      const std::string_view message = R"({"content":"","role":"user"})";
      const size_t at = history_at(empty, api);
      p.head = empty.substr(0, at);
      p.tail = empty.substr(at + message.size());
      if (k > 0) p.user = ",";
      p.user += R"({"content":")";
      append_string_contents(p.user, turns[k].text);
      p.user += R"(","role":"user"})";
    } else {
      const size_t at = history_at(empty, api);
      p.head = empty.substr(0, at);
      p.tail = empty.substr(at);
      if (k > 0) p.user = "\\n\\n";
      append_string_contents(p.user, turns[k].text);
    }
    turns_.push_back(std::move(p));
  }
  history_ = turns_.front().user;
}

std::string Conversation::body_of(const Pieces& turn) const {
  std::string body;
  body.reserve(turn.head.size() + history_.size() + turn.tail.size());
  body += turn.head;
  body += history_;
  body += turn.tail;
  return body;
}

std::string Conversation::first_body() const {
  const Pieces& turn = turns_.front();
  return turn.head + turn.user + turn.tail;
}

std::string Conversation::next_body(std::string_view answer) {
  const Pieces& turn = turns_[next_++];
  if (api_ == RequestApi::chat) {
    history_ += R"(,{"content":")";
    append_string_contents(history_, answer);
    history_ += R"(","role":"assistant"})";
  } else {
    append_string_contents(history_, answer);
  }
  history_ += turn.user;
  return body_of(turn);
}

bool TurnLengths::next_fits(size_t turn, std::optional<uint32_t> prompt_tokens, uint32_t output_tokens,
                            uint32_t next_max_tokens) {
  if (turn == 0) estimate_ = text_tokens_[0];
  uint64_t prompt = estimate_ + excess_;
  if (prompt_tokens) {
    if (*prompt_tokens > estimate_) excess_ = std::max<uint64_t>(excess_, *prompt_tokens - estimate_);
    prompt = *prompt_tokens;
  }
  // The next estimate starts from the engine's own count where it gave one.
  estimate_ = prompt + output_tokens + text_tokens_[turn + 1];
  return static_cast<double>(estimate_ + excess_ + next_max_tokens) <= max_model_len_;
}

void Conversation::limit_length(double max_model_len, std::vector<uint64_t> text_tokens) {
  lengths_.emplace(max_model_len, std::move(text_tokens));
}

bool Conversation::next_fits(size_t turn, const RequestSample& last) {
  if (!lengths_ || turn + 1 >= turns_.size()) return true;
  return lengths_->next_fits(turn, last.prompt_tokens, last.output_tokens, turns_[turn + 1].max_tokens);
}

}  // namespace corvel
