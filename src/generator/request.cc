#include "generator/request.h"

#include "jsonval/write.h"

namespace corvel {

Result<std::pair<std::string, Json>> request(const Corpus& corpus, std::string_view base_url, std::string_view model,
                                             std::string_view prompt, uint32_t max_tokens) {
  Json body = Json::object();
  body["model"] = model;
  body["max_tokens"] = max_tokens;
  body["min_tokens"] = max_tokens;
  body["ignore_eos"] = true;
  body["temperature"] = 0;
  body["stream"] = true;
  body["stream_options"] = Json{{"include_usage", true}};

  std::string url(base_url);
  if (corpus.image) {
    Result<std::vector<std::string>> images = corpus.next_image_urls();
    if (!images.ok()) return std::move(images).error();
    Json content = Json::array();
    content.push_back(Json{{"type", "text"}, {"text", prompt}});
    for (std::string& u : images.value()) {
      content.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", std::move(u)}}}});
    }
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = std::move(content);
    body["messages"] = Json::array({std::move(message)});
    url += "/v1/chat/completions";
  } else {
    body["prompt"] = prompt;
    url += "/v1/completions";
  }
  return std::pair<std::string, Json>(std::move(url), std::move(body));
}

Result<PreparedRequest> prepare_request(const Corpus& corpus, std::string_view base_url, std::string_view model,
                                        std::string_view prompt, uint32_t max_tokens) {
  auto built = request(corpus, base_url, model, prompt, max_tokens);
  if (!built.ok()) return std::move(built).error();
  return PreparedRequest{std::move(built->first), to_json(built->second), max_tokens};
}

}  // namespace corvel
