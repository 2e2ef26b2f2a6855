#include "generator/event.h"

#include <algorithm>
#include <limits>

#include <simdjson.h>

namespace corvel {

namespace {

constexpr uint64_t kTokenCap = std::numeric_limits<uint32_t>::max();

namespace dom = simdjson::dom;

// The last member named `key` (a repeated key: the later one wins).
bool member(dom::object object, std::string_view key, dom::element& out) {
  bool found = false;
  for (dom::key_value_pair field : object) {
    if (field.key == key) {
      out = field.value;
      found = true;
    }
  }
  return found;
}

bool nonempty_string(dom::element e, std::string_view& out) {
  return e.type() == dom::element_type::STRING && !e.get_string().get(out) && !out.empty();
}

}  // namespace

std::optional<EventFacts> read_event(std::string_view payload, size_t capacity) {
  thread_local dom::parser parser;
  dom::element root;
  if (parser.parse(simdjson::padded_string_view(payload.data(), payload.size(), capacity)).get(root)) {
    return std::nullopt;
  }
  dom::object object;
  if (root.get_object().get(object)) return std::nullopt;

  EventFacts facts;
  dom::element usage, tokens;
  dom::object usage_object;
  if (member(object, "usage", usage) && !usage.get_object().get(usage_object) &&
      member(usage_object, "completion_tokens", tokens)) {
    if (tokens.type() == dom::element_type::INT64) {
      int64_t v = tokens.get_int64().value_unsafe();
      if (v >= 0) facts.usage_tokens = static_cast<uint32_t>(std::min(static_cast<uint64_t>(v), kTokenCap));
    } else if (tokens.type() == dom::element_type::UINT64) {
      facts.usage_tokens = static_cast<uint32_t>(std::min(tokens.get_uint64().value_unsafe(), kTokenCap));
    }
  }

  dom::element choices;
  dom::array array;
  if (!member(object, "choices", choices) || choices.get_array().get(array) || array.size() == 0) return facts;
  dom::object c;
  if (array.at(0).get_object().get(c)) return facts;

  dom::element piece;
  bool has_piece = member(c, "text", piece);
  if (!has_piece) {
    dom::element delta;
    dom::object delta_object;
    has_piece = member(c, "delta", delta) && !delta.get_object().get(delta_object) &&
                member(delta_object, "content", piece);
  }
  std::string_view text;
  facts.piece = has_piece && nonempty_string(piece, text);
  dom::element finish;
  std::string_view reason;
  if (member(c, "finish_reason", finish) && nonempty_string(finish, reason)) facts.finish_reason = reason;
  return facts;
}


}  // namespace corvel
