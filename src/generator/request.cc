/*
 * Turns prompts into the URL and JSON body of streamed completion requests, with one shared
 * builder deciding the shape of them all. The single-request path first draws image URLs if the
 * corpus has images, then builds, then serialises; the batch path draws all its images up front
 * and builds in index order. A failed image draw comes back as an error from the single path but
 * only shortens the batch's result.
 */
#include "generator/request.h"

#include "jsonval/write.h"

namespace corvel {

namespace {

// The body and URL of either form; `images` selects the chat form with image
// parts, `api` the form of a text request.
std::pair<std::string, Json> build(std::string_view base_url, std::string_view model, std::string_view prompt,
                                   uint32_t max_tokens, std::vector<std::string>* images,
                                   RequestApi api = RequestApi::completions) {
  // Equal minimum and maximum token counts, with end-of-sequence ignored, ask the engine for an
  // answer of exactly max_tokens, so the work per request does not depend on what the model says.
  Json body = Json::object();
  body["model"] = model;
  body["max_tokens"] = max_tokens;
  body["min_tokens"] = max_tokens;
  body["ignore_eos"] = true;
  body["temperature"] = 0;
  body["stream"] = true;
  // Without this option a streamed answer carries no token usage; with it, usage arrives in a last
  // chunk before the stream ends.
  body["stream_options"] = Json{{"include_usage", true}};

  std::string url(base_url);
  if (images != nullptr) {
    Json content = Json::array();
    content.push_back(Json{{"type", "text"}, {"text", prompt}});
    // The strings are moved out, since data URLs can be large; the caller's vector keeps its size
    // but must not be read for its URLs afterwards.
    for (std::string& u : *images) {
      content.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", std::move(u)}}}});
    }
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = std::move(content);
    body["messages"] = Json::array({std::move(message)});
    url += "/v1/chat/completions";
  } else if (api == RequestApi::chat) {
    body["messages"] = Json::array({Json{{"content", prompt}, {"role", "user"}}});
    url += "/v1/chat/completions";
  } else {
    body["prompt"] = prompt;
    url += "/v1/completions";
  }
  return {std::move(url), std::move(body)};
}

}  // namespace

// Repeats the paths that build() appends, so a change to an endpoint must be made in both places.
std::string request_url(std::string_view base_url, RequestApi api) {
  return std::string(base_url) + (api == RequestApi::chat ? "/v1/chat/completions" : "/v1/completions");
}

std::string text_request_body(std::string_view model, std::string_view prompt, uint32_t max_tokens, RequestApi api) {
  // The empty base affects only the URL, which is dropped here; the body does not depend on it.
  return to_json(build({}, model, prompt, max_tokens, nullptr, api).second);
}

Result<std::pair<std::string, Json>> request(const Corpus& corpus, std::string_view base_url, std::string_view model,
                                             std::string_view prompt, uint32_t max_tokens, RequestApi api) {
  if (!corpus.image) return build(base_url, model, prompt, max_tokens, nullptr, api);
  Result<std::vector<std::string>> images = corpus.next_image_urls();
  if (!images.ok()) return std::move(images).error();
  // `api` is not passed on because non-null images select the chat form whatever it says.
  return build(base_url, model, prompt, max_tokens, &images.value());
}

Result<PreparedRequest> prepare_request(const Corpus& corpus, std::string_view base_url, std::string_view model,
                                        std::string_view prompt, uint32_t max_tokens, RequestApi api) {
  auto built = request(corpus, base_url, model, prompt, max_tokens, api);
  if (!built.ok()) return std::move(built).error();
  return PreparedRequest{std::move(built->first), to_json(built->second), max_tokens};
}

std::vector<PreparedRequest> prepare_point(const Corpus& corpus, std::string_view base_url, std::string_view model,
                                           uint32_t num_prompts, RequestApi api) {
  std::vector<PreparedRequest> prepared;
  prepared.reserve(num_prompts);
  auto add = [&](uint32_t i, std::vector<std::string>* images) {
    auto [url, body] = build(base_url, model, corpus.conversation_at(i), corpus.max_tokens_at(i), images, api);
    prepared.push_back(PreparedRequest{std::move(url), to_json(body), corpus.max_tokens_at(i)});
  };
  if (!corpus.image) {
    for (uint32_t i = 0; i < num_prompts; ++i) add(i, nullptr);
    return prepared;
  }
  // Image encoding dominates a vision point's preparation; the batch encodes on
  // every core while taking the same image numbers one by one calls would.
  std::vector<Result<std::vector<std::string>>> images = corpus.next_image_urls_batch(num_prompts);
  // Positions in the result can differ from conversation numbers: with three prompts and image 1
  // failing, the result holds conversations 0 and 2 at positions 0 and 1.
  for (uint32_t i = 0; i < num_prompts; ++i) {
    if (images[i].ok()) add(i, &images[i].value());
  }
  return prepared;
}

}  // namespace corvel
