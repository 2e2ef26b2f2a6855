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

bool nonempty_string(const std::optional<dom::element>& e, std::string_view& out) {
  return e && nonempty_string(*e, out);
}

// A tool-call delta that carries generated text: some call's function name or
// arguments is a non-empty string. Deltas that only open a call (its id and
// type) or repeat an empty list carry no token.
bool tool_call_output(dom::element calls) {
  dom::array array;
  if (calls.get_array().get(array)) return false;
  for (dom::element call : array) {
    dom::object call_object, function;
    dom::element f;
    if (call.get_object().get(call_object) || !member(call_object, "function", f) || f.get_object().get(function))
      continue;
    static constexpr std::string_view kFunctionKeys[] = {"name", "arguments"};
    std::optional<dom::element> parts[2];
    members(function, kFunctionKeys, parts);
    std::string_view text;
    if (nonempty_string(parts[0], text) || nonempty_string(parts[1], text)) return true;
  }
  return false;
}

// The words of an error event: `message` when it is a non-empty string, else
// `whole` as compact JSON (kept per thread, like the other views).
std::string_view error_words(const std::optional<dom::element>& message, dom::element whole) {
  std::string_view words;
  if (nonempty_string(message, words)) return words;
  thread_local std::string json;
  json = simdjson::to_string(whole);
  return json;
}

bool json_nonempty_string(const nlohmann::json& j) {
  return j.is_string() && !j.get_ref<const std::string&>().empty();
}

// The slow path's copy of tool_call_output.
bool json_tool_call_output(const nlohmann::json& calls) {
  if (!calls.is_array()) return false;
  for (const nlohmann::json& call : calls) {
    if (!call.is_object()) continue;
    auto f = call.find("function");
    if (f == call.end() || !f->is_object()) continue;
    for (const char* key : {"name", "arguments"}) {
      if (auto part = f->find(key); part != f->end() && json_nonempty_string(*part)) return true;
    }
  }
  return false;
}

// The same facts read with the general JSON library, for the rare payload the
// fast parser refuses although it is JSON: it rejects integers beyond 64 bits,
// which the general one reads as floats (so they never count as token counts).
std::optional<EventFacts> read_event_slowly(std::string_view payload) {
  using nlohmann::json;
  json root = json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return std::nullopt;  // also a parse failure (discarded)

  EventFacts facts;
  // The facts view memory that must outlive this call: until the next read on
  // this thread, as on the fast path.
  thread_local std::string text, reason, error;
  auto count = [](const json& object, const char* key, std::optional<uint32_t>& out) {
    auto tokens = object.find(key);
    if (tokens == object.end()) return;
    if (tokens->is_number_unsigned()) {
      out = static_cast<uint32_t>(std::min(tokens->get<uint64_t>(), kTokenCap));
    } else if (tokens->is_number_integer() && tokens->get<int64_t>() >= 0) {
      out = static_cast<uint32_t>(std::min(static_cast<uint64_t>(tokens->get<int64_t>()), kTokenCap));
    }
  };
  // Repeated keys: the parser keeps the last, as the fast path does.
  if (auto usage = root.find("usage"); usage != root.end() && usage->is_object()) {
    count(*usage, "completion_tokens", facts.usage_tokens);
    count(*usage, "prompt_tokens", facts.prompt_tokens);
    if (auto details = usage->find("prompt_tokens_details"); details != usage->end() && details->is_object())
      count(*details, "cached_tokens", facts.cached_tokens);
  }
  auto words = [&](const json& holder, const json& whole) -> std::string_view {
    auto m = holder.is_object() ? holder.find("message") : holder.end();
    error = m != holder.end() && json_nonempty_string(*m) ? m->get<std::string>() : whole.dump();
    return error;
  };
  auto e = root.find("error");
  auto o = root.find("object");
  if (e != root.end() && e->is_object()) {
    facts.error = true;
    facts.error_message = words(*e, *e);
  } else if (e != root.end() && json_nonempty_string(*e)) {
    facts.error = true;
    facts.error_message = error = e->get<std::string>();
  } else if (o != root.end() && o->is_string() && *o == "error") {
    facts.error = true;
    facts.error_message = words(root, root);
  }

  auto choices = root.find("choices");
  if (choices == root.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) return facts;
  const json& c = (*choices)[0];
  const json* answer = nullptr;
  bool reasoning = false, tool = false;
  if (auto t = c.find("text"); t != c.end()) {
    answer = &*t;
  } else if (auto delta = c.find("delta"); delta != c.end() && delta->is_object()) {
    if (auto content = delta->find("content"); content != delta->end()) answer = &*content;
    for (const char* key : {"reasoning_content", "reasoning"}) {
      if (auto r = delta->find(key); r != delta->end() && json_nonempty_string(*r)) reasoning = true;
    }
    if (auto calls = delta->find("tool_calls"); calls != delta->end()) tool = json_tool_call_output(*calls);
  }
  const bool has_text = answer != nullptr && json_nonempty_string(*answer);
  facts.reasoning = reasoning;
  facts.answer = has_text || tool;
  facts.piece = facts.reasoning || facts.answer;
  if (has_text) {
    text = answer->get_ref<const std::string&>();
    facts.piece_text = text;
  }
  if (auto finish = c.find("finish_reason"); finish != c.end() && finish->is_string()) {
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
  static constexpr std::string_view kRootKeys[] = {"usage", "choices", "error", "object", "message"};
  std::optional<dom::element> root_members[5];
  members(object, kRootKeys, root_members);
  // Usage usually comes once, near the end of the stream: its counts are read
  // in one walk over it, and events without it pay nothing.
  dom::object usage_object;
  if (root_members[0] && !root_members[0]->get_object().get(usage_object)) {
    static constexpr std::string_view kUsageKeys[] = {"completion_tokens", "prompt_tokens", "prompt_tokens_details"};
    std::optional<dom::element> usage_members[3];
    members(usage_object, kUsageKeys, usage_members);
    facts.usage_tokens = token_count(usage_members[0]);
    facts.prompt_tokens = token_count(usage_members[1]);
    dom::object details;
    dom::element cached;
    if (usage_members[2] && !usage_members[2]->get_object().get(details) && member(details, "cached_tokens", cached))
      facts.cached_tokens = token_count(cached);
  }

  // An error event: its words are the error's own message, or the top-level
  // message of the earlier flat form.
  if (const std::optional<dom::element>& e = root_members[2]) {
    std::string_view words;
    dom::object error_object;
    if (!e->get_object().get(error_object)) {
      dom::element message;
      facts.error = true;
      facts.error_message =
          error_words(member(error_object, "message", message) ? std::optional(message) : std::nullopt, *e);
    } else if (nonempty_string(*e, words)) {
      facts.error = true;
      facts.error_message = words;
    }
  }
  std::string_view kind;
  if (!facts.error && nonempty_string(root_members[3], kind) && kind == "error") {
    facts.error = true;
    facts.error_message = error_words(root_members[4], root);
  }

  dom::array array;
  if (!root_members[1] || root_members[1]->get_array().get(array) || array.size() == 0) return facts;
  dom::object c;
  if (array.at(0).get_object().get(c)) return facts;

  static constexpr std::string_view kChoiceKeys[] = {"text", "delta", "finish_reason"};
  std::optional<dom::element> choice_members[3];
  members(c, kChoiceKeys, choice_members);
  std::string_view text;
  bool has_text = false;
  if (choice_members[0]) {
    // A completion's piece is its text, whatever else the choice holds.
    has_text = nonempty_string(*choice_members[0], text);
  } else if (dom::object delta_object; choice_members[1] && !choice_members[1]->get_object().get(delta_object)) {
    static constexpr std::string_view kDeltaKeys[] = {"content", "reasoning_content", "reasoning", "tool_calls"};
    std::optional<dom::element> delta_members[4];
    members(delta_object, kDeltaKeys, delta_members);
    has_text = nonempty_string(delta_members[0], text);
    std::string_view thought;
    facts.reasoning = nonempty_string(delta_members[1], thought) || nonempty_string(delta_members[2], thought);
    facts.answer = delta_members[3] && tool_call_output(*delta_members[3]);
  }
  facts.answer = facts.answer || has_text;
  facts.piece = facts.answer || facts.reasoning;
  if (has_text) facts.piece_text = text;
  std::string_view reason;
  if (choice_members[2] && nonempty_string(*choice_members[2], reason)) facts.finish_reason = reason;
  return facts;
}

}  // namespace corvel
