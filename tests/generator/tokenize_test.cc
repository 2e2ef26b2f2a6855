// Counting tokens with the engine: the answer shapes read, and the probe
// that finds which request shape an engine speaks (vLLM's and SGLang's
// "prompt", llama.cpp's "content" with its chat template applied first).
#include <algorithm>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "generator/tokenize.h"
#include "script_server.h"

namespace corvel {
namespace {

namespace asio = boost::asio;
using namespace corvel::testing;
using nlohmann::json;

TEST(Tokenize, AnswersReadAsEnginesWriteThem) {
  struct Case {
    const char* body;
    std::optional<uint64_t> count;
    std::optional<double> max_model_len;
  } cases[] = {
      {R"({"count":7,"max_model_len":4096,"tokens":[1,2,3,4,5,6,7],"token_strs":null})", 7, 4096},  // vLLM, SGLang
      {R"({"tokens":[1,15043,3186]})", 3, std::nullopt},                                           // llama.cpp
      {R"({"tokens":[{"id":1,"piece":"a"},{"id":2,"piece":"b"}]})", 2, std::nullopt},              // with pieces
      {R"({"count":0,"tokens":[]})", 0, std::nullopt},
      {R"({"count":-1})", std::nullopt, std::nullopt},
      {R"({"count":2.5})", std::nullopt, std::nullopt},
      {R"({"error":{"message":"Not Found"}})", std::nullopt, std::nullopt},
      {R"([1,2])", std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt},
  };
  // A hostile answer nested without end is refused, not recursed into; an
  // answer cut anywhere gives nothing, never a count that was not sent.
  EXPECT_FALSE(parse_tokenize_answer(R"({"tokens":)" + std::string(1 << 20, '[')));
  const std::string whole = R"({"count":3,"max_model_len":4096,"tokens":[10,20,30],"token_strs":null})";
  for (size_t n = 0; n < whole.size(); ++n) EXPECT_FALSE(parse_tokenize_answer(whole.substr(0, n))) << n;
  for (const Case& c : cases) {
    const std::optional<TokenizeAnswer> a = parse_tokenize_answer(c.body);
    EXPECT_EQ(a ? std::optional(a->count) : std::nullopt, c.count) << c.body;
    if (a) {
      EXPECT_EQ(a->max_model_len, c.max_model_len) << c.body;
    }
  }
  // The shapes asked in: the chat form counts the template with its
  // generation prompt, as the request it stands for.
  EXPECT_EQ(json::parse(tokenize_body(TokenizeShape::model_prompt, "m", "hi", RequestApi::completions)),
            json({{"model", "m"}, {"prompt", "hi"}}));
  EXPECT_EQ(json::parse(tokenize_body(TokenizeShape::model_prompt, "m", "hi", RequestApi::chat)),
            json({{"model", "m"},
                  {"messages", {{{"role", "user"}, {"content", "hi"}}}},
                  {"add_generation_prompt", true}}));
  EXPECT_EQ(json::parse(tokenize_body(TokenizeShape::content, "m", "hi", RequestApi::completions)),
            json({{"content", "hi"}, {"add_special", true}}));
}

class TokenizeNet : public ::testing::Test {
 protected:
  TokenizeNet() {
    thread_ = std::thread([this] { ioc_.run(); });
    client_ = HttpClient::create(ioc_.get_executor()).value();
  }
  ~TokenizeNet() override {
    work_.reset();
    ioc_.stop();
    thread_.join();
  }
  template <typename T>
  T run(awaitable<T> a) {
    auto wrap = [](awaitable<T> inner) -> awaitable<std::optional<T>> { co_return co_await std::move(inner); };
    return *asio::co_spawn(ioc_, wrap(std::move(a)), asio::use_future).get();
  }

  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::thread thread_;
  std::shared_ptr<HttpClient> client_;
};

std::string json_answer(uint16_t status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
         "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// An engine that does not know the first shape is asked in the second, and
// counted in it from then on; a chat count goes through its template.
TEST_F(TokenizeNet, ProbeFindsTheShapeTheEngineSpeaks) {
  ScriptServer server({{write(json_answer(404, R"({"error":"Not Found"})"))},
                       {write(json_answer(200, R"({"tokens":[1,2]})"))},
                       {write(json_answer(200, R"({"prompt":"<|user|>hi<|end|>"})"))},
                       {write(json_answer(200, R"({"tokens":[1,2,3,4,5]})"))}});
  std::optional<Tokenizer> t = run(probe_tokenizer(*client_, server.base_url(), "m", RequestApi::completions));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->shape, TokenizeShape::content);
  t->api = RequestApi::chat;
  const std::vector<std::string> texts = {"hi"};
  EXPECT_EQ(run(count_tokens(*client_, *t, texts)), (std::vector<std::optional<uint64_t>>{5}));
  const std::vector<std::string> bodies = server.bodies();
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_TRUE(json::parse(bodies[0]).contains("prompt"));
  EXPECT_TRUE(json::parse(bodies[1]).contains("content"));
  EXPECT_EQ(json::parse(bodies[2]), json({{"messages", {{{"role", "user"}, {"content", "hi"}}}}}));
  EXPECT_EQ(json::parse(bodies[3]),
            json({{"content", "<|user|>hi<|end|>"}, {"add_special", false}, {"parse_special", true}}));
  const std::vector<std::string> heads = server.heads();
  EXPECT_EQ(heads[2].rfind("POST /apply-template ", 0), 0u);
  EXPECT_EQ(heads[3].rfind("POST /tokenize ", 0), 0u);
}

// A tokenizer that stops answering is given up after a few failures in a
// row, not asked once per text with a limit each.
TEST_F(TokenizeNet, CountsStopWhenTheTokenizerStopsAnswering) {
  ScriptServer server({{write(json_answer(200, R"({"count":3})"))}, {write(json_answer(404, "{}"))}});
  std::optional<Tokenizer> t = run(probe_tokenizer(*client_, server.base_url(), "m", RequestApi::completions));
  ASSERT_TRUE(t);
  const std::vector<std::string> texts(1000, "some text");
  const std::vector<std::optional<uint64_t>> counts = run(count_tokens(*client_, *t, texts));
  EXPECT_TRUE(std::none_of(counts.begin(), counts.end(), [](const auto& c) { return c.has_value(); }));
  EXPECT_LE(server.bodies().size(), 1 + kTokenizeGiveUp + kTokenizeParallel);
}

// An engine that answers neither shape has no tokenizer to offer.
TEST_F(TokenizeNet, NoTokenizerWhereNeitherShapeAnswers) {
  ScriptServer server({{write(json_answer(404, R"({"error":"Not Found"})"))}});
  EXPECT_FALSE(run(probe_tokenizer(*client_, server.base_url(), "m", RequestApi::completions)));
  EXPECT_EQ(server.bodies().size(), 2u);
}

}  // namespace
}  // namespace corvel
