#include "generator/event.h"

#include <algorithm>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>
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

// The last members named `keys[i]`, all found in one walk over the object: an
// event is read once per piece, and a walk per key cost a tenth of the read.
template <size_t N>
void members(dom::object object, const std::string_view (&keys)[N], std::optional<dom::element> (&out)[N]) {
  for (dom::key_value_pair field : object) {
    for (size_t i = 0; i < N; ++i) {
      if (field.key == keys[i]) {
        out[i] = field.value;
        break;
      }
    }
  }
}

// A non-negative integer, capped at 2^32-1; nothing for any other value.
std::optional<uint32_t> token_count(const std::optional<dom::element>& e) {
  if (!e) return std::nullopt;
  if (e->type() == dom::element_type::INT64) {
    int64_t v = e->get_int64().value_unsafe();
    if (v >= 0) return static_cast<uint32_t>(std::min(static_cast<uint64_t>(v), kTokenCap));
  } else if (e->type() == dom::element_type::UINT64) {
    return static_cast<uint32_t>(std::min(e->get_uint64().value_unsafe(), kTokenCap));
  }
  return std::nullopt;
}

bool nonempty_string(dom::element e, std::string_view& out) {
  return e.type() == dom::element_type::STRING && !e.get_string().get(out) && !out.empty();
}

// The same facts read with the general JSON library, for the rare payload the
// fast parser refuses although it is JSON: it rejects integers beyond 64 bits,
// which the general one reads as floats (so they never count as token counts).
std::optional<EventFacts> read_event_slowly(std::string_view payload) {
  using nlohmann::json;
  json root = json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return std::nullopt;  // also a parse failure (discarded)

  EventFacts facts;
  // Repeated keys: the parser keeps the last, as the fast path does.
  if (auto usage = root.find("usage"); usage != root.end() && usage->is_object()) {
    auto count = [&usage](const char* key, std::optional<uint32_t>& out) {
      auto tokens = usage->find(key);
      if (tokens == usage->end()) return;
      if (tokens->is_number_unsigned()) {
        out = static_cast<uint32_t>(std::min(tokens->get<uint64_t>(), kTokenCap));
      } else if (tokens->is_number_integer() && tokens->get<int64_t>() >= 0) {
        out = static_cast<uint32_t>(std::min(static_cast<uint64_t>(tokens->get<int64_t>()), kTokenCap));
      }
    };
    count("completion_tokens", facts.usage_tokens);
    count("prompt_tokens", facts.prompt_tokens);
  }
  auto choices = root.find("choices");
  if (choices == root.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) return facts;
  const json& c = (*choices)[0];
  const json* piece = nullptr;
  if (auto text = c.find("text"); text != c.end()) {
    piece = &*text;
  } else if (auto delta = c.find("delta"); delta != c.end() && delta->is_object()) {
    if (auto content = delta->find("content"); content != delta->end()) piece = &*content;
  }
  facts.piece = piece != nullptr && piece->is_string() && !piece->get_ref<const std::string&>().empty();
  if (facts.piece) {
    thread_local std::string text;
    text = piece->get_ref<const std::string&>();
    facts.piece_text = text;
  }
  if (auto finish = c.find("finish_reason"); finish != c.end() && finish->is_string()) {
    // The facts view memory that must outlive this call: until the next read
    // on this thread, as on the fast path.
    thread_local std::string reason;
    reason = finish->get<std::string>();
    if (!reason.empty()) facts.finish_reason = reason;
  }
  return facts;
}

}  // namespace

std::optional<EventFacts> read_event(std::string_view payload, size_t capacity) {
  thread_local dom::parser parser;
  dom::element root;
  if (auto error = parser.parse(simdjson::padded_string_view(payload.data(), payload.size(), capacity)).get(root)) {
    if (error == simdjson::NUMBER_ERROR || error == simdjson::NUMBER_OUT_OF_RANGE) return read_event_slowly(payload);
    return std::nullopt;
  }
  dom::object object;
  if (root.get_object().get(object)) return std::nullopt;

  EventFacts facts;
  static constexpr std::string_view kRootKeys[] = {"usage", "choices"};
  std::optional<dom::element> root_members[2];
  members(object, kRootKeys, root_members);
  // Usage usually comes once, near the end of the stream: both counts are read
  // in one walk over it, and events without it pay nothing.
  dom::object usage_object;
  if (root_members[0] && !root_members[0]->get_object().get(usage_object)) {
    static constexpr std::string_view kUsageKeys[] = {"completion_tokens", "prompt_tokens"};
    std::optional<dom::element> usage_members[2];
    members(usage_object, kUsageKeys, usage_members);
    facts.usage_tokens = token_count(usage_members[0]);
    facts.prompt_tokens = token_count(usage_members[1]);
  }

  dom::array array;
  if (!root_members[1] || root_members[1]->get_array().get(array) || array.size() == 0) return facts;
  dom::object c;
  if (array.at(0).get_object().get(c)) return facts;

  static constexpr std::string_view kChoiceKeys[] = {"text", "delta", "finish_reason"};
  std::optional<dom::element> choice_members[3];
  members(c, kChoiceKeys, choice_members);
  dom::element piece;
  bool has_piece = choice_members[0].has_value();
  if (has_piece) {
    piece = *choice_members[0];
  } else {
    dom::object delta_object;
    has_piece = choice_members[1] && !choice_members[1]->get_object().get(delta_object) &&
                member(delta_object, "content", piece);
  }
  std::string_view text;
  facts.piece = has_piece && nonempty_string(piece, text);
  if (facts.piece) facts.piece_text = text;
  std::string_view reason;
  if (choice_members[2] && nonempty_string(*choice_members[2], reason)) facts.finish_reason = reason;
  return facts;
}


}  // namespace corvel
