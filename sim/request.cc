/*
 * Turns the JSON body of a tokenize or completion request into a typed request, or into the
 * message of a 400 answer. Both entry points parse the body and let read_prompt walk the prompt or
 * chat messages once, feeding the text to a TextSink that counts it and, as set up by the caller,
 * also hashes or copies it. Token totals are taken from the sink afterwards, with a fixed charge
 * added per image. The completion parser then reads the limits and flags, where an absent or null
 * member keeps its default.
 */
#include "request.h"

#include <cctype>

#include <nlohmann/json.hpp>

namespace corvel::sim {
namespace {

using nlohmann::json;

// Reads an optional non-negative integer member; false when it has another type.
bool read_count(const json& obj, const char* key, uint64_t& out, bool& present) {
  // `present` separates a given value from a default left in `out`; null counts as absent.
  present = false;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  present = true;
  // The JSON library stores a non-negative integer literal as unsigned, so -1, 5.0 and "5" all
  // fail this test, as does an integer too large for 64 bits, which it reads as a float.
  if (it->is_number_unsigned()) {
    out = it->get<uint64_t>();
    return true;
  }
  return false;
}

bool read_bool(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// The view points into the message's own string and is valid while the document lives. A missing
// or non-string role gives an empty view and is not an error.
std::string_view role_of(const json& message) {
  auto role = message.find("role");
  if (role == message.end() || !role->is_string()) return {};
  return role->get_ref<const std::string&>();
}

// Where a prompt's text goes: counted always, hashed and kept when asked.
struct TextSink {
  uint64_t bytes = 0;
  // Borrowed and may be null; the caller keeps the hasher alive while text is being fed.
  BlockHasher* hasher = nullptr;
  std::string* text = nullptr;
  bool words = false;
  uint64_t word_tokens = 0;
  uint64_t marks = 0;
  // Outlives a single feed call, so a word split across two text parts of one message counts once;
  // mark ends it.
  bool in_word = false;
  // Starts a new message or array element. The hasher is told of the boundary too, and a word
  // can't run across it.
  void mark(std::string_view role) {
    if (hasher) hasher->mark(role);
    in_word = false;
    ++marks;
  }
  void feed(const std::string& s) {
    bytes += s.size();
    if (hasher) hasher->feed(s);
    if (text) text->append(s);
    if (!words) return;
    for (unsigned char c : s) {
      // Bytes from 0x80 up belong to UTF-8 multi-byte characters and count as word characters, so
      // an accented letter doesn't split its word. The loop variable is unsigned because isalnum
      // and isspace are undefined for negative values.
      if (std::isalnum(c) || c >= 0x80) {
        // Adds one on the first byte of a word and zero on the rest. "Hi, you" counts 3: "Hi", the
        // comma and "you"; the space adds nothing.
        word_tokens += !in_word;
        in_word = true;
      } else {
        in_word = false;
        word_tokens += !std::isspace(c);
      }
    }
  }
  // Under the word rule, "Hi, you" as a plain prompt gives 1 + 3 = 4, the 1 being the start token.
  // A chat adds kWordRuleChatTokens per message, while the marks of an array prompt are not
  // charged.
  uint64_t tokens(bool chat) const {
    if (!words) return text_tokens(bytes);
    return 1 + word_tokens + (chat ? kWordRuleChatTokens * marks : 0);
  }
};

// Reads the text and image parts of chat messages into `sink` and `images`;
// false when malformed.
bool scan_messages(const json& messages, TextSink& sink, uint32_t& images) {
  if (!messages.is_array() || messages.empty()) return false;
  for (const json& m : messages) {
    if (!m.is_object()) return false;
    // Marked before the content is examined, so a message with no content or a null one still
    // counts as a message.
    sink.mark(role_of(m));
    auto content = m.find("content");
    if (content == m.end() || content->is_null()) continue;
    if (content->is_string()) {
      sink.feed(content->get_ref<const std::string&>());
      continue;
    }
    if (!content->is_array()) return false;
    for (const json& part : *content) {
      if (!part.is_object()) return false;
      auto type = part.find("type");
      if (type == part.end() || !type->is_string()) return false;
      const std::string& t = type->get_ref<const std::string&>();
      if (t == "text") {
        auto text = part.find("text");
        if (text == part.end() || !text->is_string()) return false;
        sink.feed(text->get_ref<const std::string&>());
      } else if (t == "image_url") {
        auto image = part.find("image_url");
        if (image == part.end() || !image->is_object()) return false;
        auto url = image->find("url");
        if (url == image->end() || !url->is_string()) return false;
        // Just the number of images is kept; the URL must be a string but its text is not
        // examined.
        ++images;
      } else {
        return false;
      }
    }
  }
  return true;
}

// Reads "messages" (chat) or "prompt" into `sink`; `at` is left on it.
// Returns the message of a 400 answer on failure.
std::optional<std::string> read_prompt(const json& doc, bool chat, TextSink& sink, uint32_t& images,
                                       json::const_iterator& at) {
  if (chat) {
    at = doc.find("messages");
    // The end test must come first, as `at` can't be dereferenced when the member is missing. On
    // failure the sink may hold part of the text, so callers drop it.
    if (at == doc.cend() || !scan_messages(*at, sink, images))
      return std::string("messages must be a non-empty array of chat messages");
    return std::nullopt;
  }
  at = doc.find("prompt");
  if (at == doc.cend()) return std::string("prompt is required");
  if (at->is_string()) {
    sink.feed(at->get_ref<const std::string&>());
    return std::nullopt;
  }
  if (!at->is_array()) return std::string("prompt must be a string or an array of strings");
  for (const json& p : *at) {
    if (!p.is_string()) return std::string("prompt must be a string or an array of strings");
    // Each array element is marked with an empty role, so ["ab", "cd"] counts as two words and not
    // one. A plain string prompt gets no mark.
    sink.mark({});
    sink.feed(p.get_ref<const std::string&>());
  }
  return std::nullopt;
}

}  // namespace

std::variant<TokenizeRequest, std::string> parse_tokenize_request(std::string_view body, bool word_tokens) {
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::string("request body is not valid JSON");
  if (!doc.is_object()) return std::string("request body must be a JSON object");
  TokenizeRequest r;
  TextSink sink{0, nullptr, &r.text};
  sink.words = word_tokens;
  json::const_iterator at;
  // The body itself decides the form: if "messages" is there it is read as a chat, even beside a
  // "prompt".
  const bool chat = doc.contains("messages");
  if (auto err = read_prompt(doc, chat, sink, r.images, at)) return *err;
  r.tokens = sink.tokens(chat) + uint64_t{r.images} * kImageTokens;
  return r;
}

std::variant<CompletionRequest, std::string> parse_completion_request(std::string_view body, bool chat,
                                                                      uint64_t max_model_len,
                                                                      const ReadOptions& read) {
  // With exceptions off, bad JSON comes back as a discarded value, which must be tested before any
  // other use.
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::string("request body is not valid JSON");
  if (!doc.is_object()) return std::string("request body must be a JSON object");

  CompletionRequest r;
  r.chat = chat;
  std::optional<BlockHasher> hasher;
  // A block size of 0 turns hashing off. The sink points into this optional, so the hasher must
  // stay put until read_prompt has returned.
  if (read.block_size > 0) hasher.emplace(read.block_size);
  TextSink sink{0, hasher ? &*hasher : nullptr, nullptr};
  sink.words = read.word_tokens;
  json::const_iterator prompt;
  if (auto err = read_prompt(doc, chat, sink, r.images, prompt)) return *err;
  // Images are not hashed: a prompt with one is never served from the cache.
  if (hasher && r.images == 0) {
    // The blocks are taken before the hasher itself moves into r.tail, after which the local one
    // must not be used.
    r.prompt_blocks = hasher->take_blocks();
    r.tail = std::move(hasher);
  }
  if (read.keep_prompt) r.prompt_json = prompt->dump();
  uint64_t prompt_tokens = sink.tokens(chat) + uint64_t{r.images} * kImageTokens;
  // Saturates instead of wrapping: a count of 5,000,000,000 becomes 4,294,967,295, not a small
  // number.
  r.prompt_tokens = static_cast<uint32_t>(std::min<uint64_t>(prompt_tokens, UINT32_MAX));

  uint64_t max_tokens = kDefaultMaxTokens, min_tokens = 0;
  bool has_max = false, has_min = false;
  if (!read_count(doc, "max_tokens", max_tokens, has_max))
    return std::string("max_tokens must be a non-negative integer");
  // max_completion_tokens is consulted for chats alone, and then just when max_tokens is absent or
  // null; if both are given, max_tokens wins.
  if (!has_max && chat && !read_count(doc, "max_completion_tokens", max_tokens, has_max))
    return std::string("max_completion_tokens must be a non-negative integer");
  if (!read_count(doc, "min_tokens", min_tokens, has_min))
    return std::string("min_tokens must be a non-negative integer");
  if (max_tokens > max_model_len)
    return "max_tokens " + std::to_string(max_tokens) + " exceeds the maximum model length " +
           std::to_string(max_model_len);
  // An omitted min_tokens is 0 and passes with whatever max_tokens is.
  if (min_tokens > max_tokens) return std::string("min_tokens must not exceed max_tokens");
  r.max_tokens = static_cast<uint32_t>(max_tokens);
  r.min_tokens = static_cast<uint32_t>(min_tokens);

  if (!read_bool(doc, "ignore_eos", r.ignore_eos)) return std::string("ignore_eos must be a boolean");
  if (!read_bool(doc, "stream", r.stream)) return std::string("stream must be a boolean");
  auto so = doc.find("stream_options");
  // A null stream_options is treated like a missing one, leaving include_usage at its default.
  if (so != doc.end() && !so->is_null()) {
    if (!so->is_object() || !read_bool(*so, "include_usage", r.include_usage))
      return std::string("stream_options must be an object with a boolean include_usage");
  }
  return r;
}

}  // namespace corvel::sim
