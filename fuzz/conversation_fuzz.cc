// A conversation's later turns carry the engine's own answers, which may hold
// anything a stream can: quotes, back-slashes, control characters, text that
// looks like the body's own members. Every body must stay one JSON object in
// the writer's own form, with the history exactly as it happened: the user
// texts and answers in turn order (chat: as alternating messages; completions:
// one transcript), the model and the turn's output budget.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "generator/conversation.h"
#include "generator/request.h"
#include "jsonval/write.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const corvel::RequestApi api = in.ConsumeBool() ? corvel::RequestApi::chat : corvel::RequestApi::completions;
  const std::string model = in.ConsumeRandomLengthString(64);
  const size_t n = in.ConsumeIntegralInRange<size_t>(1, 6);
  std::vector<std::string> texts(n);
  std::vector<corvel::Conversation::Turn> turns(n);
  for (size_t k = 0; k < n; ++k) {
    texts[k] = in.ConsumeRandomLengthString(128);
    turns[k].max_tokens = in.ConsumeIntegral<uint32_t>();
  }
  for (size_t k = 0; k < n; ++k) turns[k].text = texts[k];
  bool valid = corvel::util::is_valid_utf8(model);
  for (const std::string& t : texts) valid = valid && corvel::util::is_valid_utf8(t);

  corvel::Conversation c(model, api, turns);
  FUZZ_CHECK(c.turns() == n);
  std::string body = c.first_body();
  FUZZ_CHECK(body == corvel::text_request_body(model, texts[0], turns[0].max_tokens, api));
  std::vector<std::string> answers;
  for (size_t k = 0;; ++k) {
    if (valid) {
      const corvel::Json doc = corvel::Json::parse(body, nullptr, false);
      FUZZ_CHECK(doc.is_object());
      FUZZ_CHECK(corvel::to_json(doc) == body);
      FUZZ_CHECK(doc.value("model", corvel::Json()) == model);
      FUZZ_CHECK(doc.value("max_tokens", corvel::Json()) == turns[k].max_tokens);
      if (api == corvel::RequestApi::chat) {
        const corvel::Json& messages = doc["messages"];
        FUZZ_CHECK(messages.is_array() && messages.size() == 2 * k + 1);
        for (size_t m = 0; m < messages.size(); ++m) {
          const bool user = m % 2 == 0;
          FUZZ_CHECK(messages[m].size() == 2);
          FUZZ_CHECK(messages[m]["role"] == (user ? "user" : "assistant"));
          FUZZ_CHECK(messages[m]["content"] == (user ? texts[m / 2] : answers[m / 2]));
        }
      } else {
        std::string transcript = texts[0];
        for (size_t j = 0; j < k; ++j) transcript += answers[j] + "\n\n" + texts[j + 1];
        FUZZ_CHECK(doc.value("prompt", corvel::Json()) == transcript);
      }
    }
    if (k + 1 == n) break;
    answers.push_back(in.ConsumeRandomLengthString(256));
    valid = valid && corvel::util::is_valid_utf8(answers.back());
    body = c.next_body(answers.back());
    FUZZ_CHECK(c.max_tokens(k + 1) == turns[k + 1].max_tokens);
  }
  return 0;
}
