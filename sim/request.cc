#include "request.h"

#include <nlohmann/json.hpp>

namespace corvel::sim {
namespace {

using nlohmann::json;

// Reads an optional non-negative integer member; false when it has another type.
bool read_count(const json& obj, const char* key, uint64_t& out, bool& present) {
  present = false;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  present = true;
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

std::string_view role_of(const json& message) {
  auto role = message.find("role");
  if (role == message.end() || !role->is_string()) return {};
  return role->get_ref<const std::string&>();
}

// Counts the text bytes and image parts of chat messages, and hashes their
// text when `hasher` is given; false when malformed.
bool scan_messages(const json& messages, uint64_t& text_bytes, uint32_t& images, BlockHasher* hasher) {
  if (!messages.is_array() || messages.empty()) return false;
  for (const json& m : messages) {
    if (!m.is_object()) return false;
    if (hasher) hasher->mark(role_of(m));
    auto content = m.find("content");
    if (content == m.end() || content->is_null()) continue;
    if (content->is_string()) {
      const std::string& text = content->get_ref<const std::string&>();
      text_bytes += text.size();
      if (hasher) hasher->feed(text);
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
        text_bytes += text->get_ref<const std::string&>().size();
        if (hasher) hasher->feed(text->get_ref<const std::string&>());
      } else if (t == "image_url") {
        auto image = part.find("image_url");
        if (image == part.end() || !image->is_object()) return false;
        auto url = image->find("url");
        if (url == image->end() || !url->is_string()) return false;
        ++images;
      } else {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

std::variant<CompletionRequest, std::string> parse_completion_request(std::string_view body, bool chat,
                                                                      uint64_t max_model_len,
                                                                      const ReadOptions& read) {
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::string("request body is not valid JSON");
  if (!doc.is_object()) return std::string("request body must be a JSON object");

  CompletionRequest r;
  r.chat = chat;
  uint64_t text_bytes = 0;
  std::optional<BlockHasher> hasher;
  if (read.block_size > 0) hasher.emplace(read.block_size);
  BlockHasher* h = hasher ? &*hasher : nullptr;
  json::const_iterator prompt;
  if (chat) {
    prompt = doc.find("messages");
    if (prompt == doc.cend() || !scan_messages(*prompt, text_bytes, r.images, h))
      return std::string("messages must be a non-empty array of chat messages");
  } else {
    prompt = doc.find("prompt");
    if (prompt == doc.cend()) return std::string("prompt is required");
    if (prompt->is_string()) {
      text_bytes = prompt->get_ref<const std::string&>().size();
      if (h) h->feed(prompt->get_ref<const std::string&>());
    } else if (prompt->is_array()) {
      for (const json& p : *prompt) {
        if (!p.is_string()) return std::string("prompt must be a string or an array of strings");
        text_bytes += p.get_ref<const std::string&>().size();
        if (h) {
          h->mark({});
          h->feed(p.get_ref<const std::string&>());
        }
      }
    } else {
      return std::string("prompt must be a string or an array of strings");
    }
  }
  // Images are not hashed: a prompt with one is never served from the cache.
  if (hasher && r.images == 0) {
    r.prompt_blocks = hasher->take_blocks();
    r.tail = std::move(hasher);
  }
  if (read.keep_prompt) r.prompt_json = prompt->dump();
  uint64_t prompt_tokens = text_tokens(text_bytes) + uint64_t{r.images} * kImageTokens;
  r.prompt_tokens = static_cast<uint32_t>(std::min<uint64_t>(prompt_tokens, UINT32_MAX));

  uint64_t max_tokens = kDefaultMaxTokens, min_tokens = 0;
  bool has_max = false, has_min = false;
  if (!read_count(doc, "max_tokens", max_tokens, has_max))
    return std::string("max_tokens must be a non-negative integer");
  if (!has_max && chat && !read_count(doc, "max_completion_tokens", max_tokens, has_max))
    return std::string("max_completion_tokens must be a non-negative integer");
  if (!read_count(doc, "min_tokens", min_tokens, has_min))
    return std::string("min_tokens must be a non-negative integer");
  if (max_tokens > max_model_len)
    return "max_tokens " + std::to_string(max_tokens) + " exceeds the maximum model length " +
           std::to_string(max_model_len);
  if (min_tokens > max_tokens) return std::string("min_tokens must not exceed max_tokens");
  r.max_tokens = static_cast<uint32_t>(max_tokens);
  r.min_tokens = static_cast<uint32_t>(min_tokens);

  if (!read_bool(doc, "ignore_eos", r.ignore_eos)) return std::string("ignore_eos must be a boolean");
  if (!read_bool(doc, "stream", r.stream)) return std::string("stream must be a boolean");
  auto so = doc.find("stream_options");
  if (so != doc.end() && !so->is_null()) {
    if (!so->is_object() || !read_bool(*so, "include_usage", r.include_usage))
      return std::string("stream_options must be an object with a boolean include_usage");
  }
  return r;
}

}  // namespace corvel::sim
