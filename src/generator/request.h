// Request construction: one prompt becomes the URL and JSON body of one streamed
// completion request. No I/O; the only work besides building JSON is fetching
// the synthetic image data URLs of a corpus that carries images.
//
// Thread-safety: may be called from any thread; the corpus's image counter is
// atomic. Callers build every request of a point before the point's clock starts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corpus/corpus.h"
#include "error/error.h"
#include "jsonval/jsonval.h"
#include "records/workload_tag.h"

namespace corvel {

// The chat form (with image parts) when the corpus carries an image
// specification, else the form of `api` (chat: one user message whose content
// is the prompt as a plain string). Every call on an image corpus takes one
// value of its image counter, also when generating the image then fails; that
// failure is returned unchanged and nothing is built.
Result<std::pair<std::string, Json>> request(const Corpus& corpus, std::string_view base_url, std::string_view model,
                                             std::string_view prompt, uint32_t max_tokens,
                                             RequestApi api = RequestApi::completions);

// The endpoint of a text request of `api` under `base_url`.
std::string request_url(std::string_view base_url, RequestApi api);
// The serialised body of a text request of `api`: exactly what
// prepare_request builds for a corpus without images.
std::string text_request_body(std::string_view model, std::string_view prompt, uint32_t max_tokens, RequestApi api);

// A request ready to send: the body already serialised, so nothing is built or
// written while requests are being timed.
struct PreparedRequest {
  std::string url;
  std::string body;  // compact JSON, keys in byte order
  uint32_t max_tokens = 0;
};

Result<PreparedRequest> prepare_request(const Corpus& corpus, std::string_view base_url, std::string_view model,
                                        std::string_view prompt, uint32_t max_tokens,
                                        RequestApi api = RequestApi::completions);

// The requests of one point: request i carries conversation i and budget i of
// the corpus. Exactly what num_prompts prepare_request calls in index order
// would build, image numbers included, except that the images are encoded in
// parallel; a request whose image fails is left out (its number is used anyway).
std::vector<PreparedRequest> prepare_point(const Corpus& corpus, std::string_view base_url, std::string_view model,
                                           uint32_t num_prompts, RequestApi api = RequestApi::completions);

}  // namespace corvel
