/*
 * Asks an engine over HTTP how many tokens a text makes and reads the number out of its JSON
 * answer. probe_tokenizer settles the request shape once; count_tokens then runs a group of
 * coroutines that draw texts from one shared index. Both go through count_one, which builds the
 * body, posts it and parses the reply. A failed connection, a status other than 200 or unusable
 * JSON comes back as an empty optional, with no reason attached.
 */
#include "generator/tokenize.h"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "jsonval/jsonval.h"
#include "jsonval/write.h"

namespace corvel {
namespace {

namespace asio = boost::asio;

// A tokenizer answers in milliseconds; a stalled one must not hold the run.
constexpr Clock::duration kTokenizeLimit = std::chrono::seconds(30);
// A count of a very long prompt lists every token id: a few bytes each.
constexpr size_t kTokenizeMaxBody = 64u << 20;

awaitable<std::optional<HttpBody>> post_on_strand(HttpClient& client, std::string url, std::string body) {
  HttpExchange ex(client);
  const Clock::time_point deadline = Clock::now() + kTokenizeLimit;
  if (co_await ex.open(HttpExchange::Method::post, url, body, deadline) != HttpExchange::Open::ok)
    co_return std::nullopt;
  HttpBody out;
  out.status = ex.status();
  for (;;) {
    std::string_view piece;
    const HttpExchange::Read r = co_await ex.read(piece);
    if (r == HttpExchange::Read::end) co_return out;
    // Subtracting keeps the check from overflowing: out.body never grows past the limit, so the
    // difference cannot wrap. With 10 bytes of room left, a piece of 10 is taken and one of 11
    // drops the whole answer.
    if (r != HttpExchange::Read::data || piece.size() > kTokenizeMaxBody - out.body.size()) co_return std::nullopt;
    out.body.append(piece);
  }
}

// Each request gets a strand of its own, so its steps run one at a time even when several threads
// run the client's executor.
awaitable<std::optional<HttpBody>> post(HttpClient& client, std::string url, std::string body) {
  co_return co_await asio::co_spawn(asio::make_strand(client.executor()),
                                    post_on_strand(client, std::move(url), std::move(body)), asio::use_awaitable);
}

// Every answer here is an object of numbers, strings and one flat array.
constexpr int kAnswerNesting = 8;

std::string chat_template_body(std::string_view text) {
  Json messages = Json::array();
  messages.push_back(Json{{"role", "user"}, {"content", std::string(text)}});
  return to_json(Json{{"messages", std::move(messages)}});
}

// `t` and `text` are borrowed across the waits, so the caller keeps both alive until the count is
// back.
awaitable<std::optional<TokenizeAnswer>> count_one(HttpClient& client, const Tokenizer& t, std::string_view text) {
  std::string body;
  if (t.shape == TokenizeShape::content && t.api == RequestApi::chat) {
    // llama.cpp counts a chat prompt as the template renders it.
    std::optional<HttpBody> rendered = co_await post(client, t.base_url + "/apply-template", chat_template_body(text));
    if (!rendered || rendered->status != 200 || !nesting_within(rendered->body, kAnswerNesting)) co_return std::nullopt;
    // Malformed JSON yields a discarded value instead of an exception, and is_object() turns that
    // away with the other wrong answers.
    const Json doc = Json::parse(rendered->body, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object() || !doc.contains("prompt") || !doc["prompt"].is_string()) co_return std::nullopt;
    // The rendered template already holds its special tokens as text.
    body = to_json(Json{{"content", doc["prompt"]}, {"add_special", false}, {"parse_special", true}});
  } else {
    body = tokenize_body(t.shape, t.model, text, t.api);
  }
  std::optional<HttpBody> answer = co_await post(client, t.base_url + "/tokenize", std::move(body));
  if (!answer || answer->status != 200) co_return std::nullopt;
  co_return parse_tokenize_answer(answer->body);
}

}  // namespace

std::optional<TokenizeAnswer> parse_tokenize_answer(std::string_view body) {
  if (!nesting_within(body, kAnswerNesting)) return std::nullopt;
  const Json doc = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  TokenizeAnswer a;
  // A negative or fractional count is not unsigned and falls through to the array: a count of -1
  // beside tokens [5, 6, 7] gives 3.
  if (auto c = doc.find("count"); c != doc.end() && c->is_number_unsigned()) {
    a.count = c->get<uint64_t>();
  } else if (auto t = doc.find("tokens"); t != doc.end() && t->is_array()) {
    a.count = t->size();
  } else {
    return std::nullopt;
  }
  if (std::optional<double> len = num(doc, "max_model_len"); len && *len > 0) a.max_model_len = len;
  return a;
}

std::string tokenize_body(TokenizeShape shape, std::string_view model, std::string_view text, RequestApi api) {
  // `model` and `api` play no part in this shape: count_one has a chat prompt rendered first and
  // builds that body itself.
  if (shape == TokenizeShape::content)
    return to_json(Json{{"content", std::string(text)}, {"add_special", true}});
  Json doc = Json::object();
  doc["model"] = std::string(model);
  if (api == RequestApi::chat) {
    Json messages = Json::array();
    messages.push_back(Json{{"role", "user"}, {"content", std::string(text)}});
    doc["messages"] = std::move(messages);
    doc["add_generation_prompt"] = true;
  } else {
    doc["prompt"] = std::string(text);
  }
  return to_json(doc);
}

awaitable<std::optional<Tokenizer>> probe_tokenizer(HttpClient& client, std::string_view base_url,
                                                    std::string_view model, RequestApi api) {
  Tokenizer t{std::string(base_url), std::string(model), api, TokenizeShape::model_prompt, std::nullopt};
  for (TokenizeShape shape : {TokenizeShape::model_prompt, TokenizeShape::content}) {
    t.shape = shape;
    if (std::optional<TokenizeAnswer> a = co_await count_one(client, t, "Counting tokens.")) {
      t.max_model_len = a->max_model_len;
      co_return t;
    }
  }
  co_return std::nullopt;
}

awaitable<std::vector<std::optional<uint64_t>>> count_tokens(HttpClient& client, const Tokenizer& tokenizer,
                                                             std::span<const std::string> texts) {
  // Sized before the workers start: each one writes only at the index it drew from `next`, so the
  // vector needs no lock.
  std::vector<std::optional<uint64_t>> counts(texts.size());
  if (texts.empty()) co_return counts;
  std::atomic<size_t> next{0};
  std::atomic<int> failed_in_a_row{0};
  const size_t workers = std::min(kTokenizeParallel, texts.size());
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Room for one message from each worker, so try_send succeeds even before the receiving loop
  // runs; a lost message would leave that loop waiting.
  Done done(client.executor(), workers);
  auto worker = [&]() -> awaitable<void> {
    // The failure test comes first, so a worker that gives up draws no index. The run of failures
    // is shared by the workers and counted in order of completion, not of texts.
    for (size_t i; failed_in_a_row.load() < kTokenizeGiveUp && (i = next.fetch_add(1)) < texts.size();) {
      if (std::optional<TokenizeAnswer> a = co_await count_one(client, tokenizer, texts[i])) {
        counts[i] = a->count;
        failed_in_a_row.store(0);
      } else {
        failed_in_a_row.fetch_add(1);
      }
    }
  };
  for (size_t w = 0; w < workers; ++w)
    asio::co_spawn(asio::make_strand(client.executor()), worker(),
                   [&done](std::exception_ptr) { done.try_send(boost::system::error_code{}); });
  // The workers hold references to this frame's locals, so it waits for one message from each
  // before it returns.
  for (size_t w = 0; w < workers; ++w) co_await done.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return counts;
}

}  // namespace corvel
