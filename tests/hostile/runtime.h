// An asynchronous runtime of two threads for driving the load generator from a
// test, with a helper that runs one task to completion, and a small corpus.
//
// One test thread uses a Runtime; the tasks it runs may hop between the two
// worker threads, exactly as in the program.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "corpus/corpus.h"
#include "generator/http_client.h"

namespace corvel::hostile {

class Runtime {
 public:
  Runtime() {
    // The reactor opens its own descriptors on first use; open them now so that
    // descriptor counts taken later see only what requests leave behind.
    boost::asio::steady_timer warm(ioc_);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Runtime() {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::shared_ptr<HttpClient> client() { return HttpClient::create(ioc_.get_executor()).value(); }

  // Blocks until `task` has finished and returns its value.
  template <typename T>
  T run(awaitable<T> task) {
    auto wrap = [](awaitable<T> inner) -> awaitable<std::optional<T>> { co_return co_await std::move(inner); };
    return *boost::asio::co_spawn(ioc_, wrap(std::move(task)), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context ioc_{2};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(ioc_);
  std::vector<std::thread> threads_;
};

// Four short prompts, every one asking for `tokens` output tokens.
inline std::unique_ptr<Corpus> small_corpus(uint32_t tokens) {
  auto c = std::make_unique<Corpus>();
  for (int i = 0; i < 4; ++i) c->conversations.push_back("Say something short about item " + std::to_string(i) + ".");
  c->probe_prompt = "probe";
  c->output_lens = std::vector<uint32_t>(4, tokens);
  c->sampled = true;
  return c;
}

}  // namespace corvel::hostile
