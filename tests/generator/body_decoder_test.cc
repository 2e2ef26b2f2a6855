// The hand-written body framing decoder: the same body whatever the split of the
// input, the end of the body found exactly, broken framing refused, and the same
// verdict and bytes as Beast's own parser on many generated and mutated bodies.
#include <random>
#include <string>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include "generator/body_decoder.h"

namespace corvel {
namespace {

using Framing = BodyDecoder::Framing;
using Step = BodyDecoder::Step;

struct Outcome {
  std::string body;
  bool done = false;
  bool error = false;
  size_t used = 0;  // input consumed in total
  bool operator==(const Outcome&) const = default;
};

// Feeds `input` in pieces cut at `cuts`, as network reads would deliver it.
Outcome decode(Framing f, std::string input, const std::vector<size_t>& cuts = {}, uint64_t length = 0) {
  BodyDecoder d;
  d.reset(f, length);
  Outcome o;
  size_t from = 0;
  std::string pending;
  std::vector<size_t> ends = cuts;
  ends.push_back(input.size());
  for (size_t to : ends) {
    pending += input.substr(from, to - from);
    from = to;
    size_t used = 0, out = 0;
    Step s = d.decode(pending.data(), pending.size(), used, out);
    o.body.append(pending, 0, out);
    pending.erase(0, used);
    o.used += used;
    if (s == Step::error) {
      o.error = true;
      return o;
    }
    if (s == Step::done) break;
  }
  o.done = d.done();
  return o;
}

std::string chunked(const std::vector<std::string>& pieces, const std::string& trailer = "") {
  std::string out;
  char size[32];
  for (const std::string& p : pieces) {
    std::snprintf(size, sizeof size, "%zx\r\n", p.size());
    out += size + p + "\r\n";
  }
  return out + "0\r\n" + trailer + "\r\n";
}

// Every split of a chunked body, with an extension and a trailer, yields the
// same bytes and ends exactly at the end of the message.
TEST(BodyDecoder, EverySplitGivesTheSameBody) {
  std::string input = "5;name=\"v\"\r\ndata:\r\n3 \r\n a\n\r\n" + chunked({"\r\n0\r\n"}, "x-t: 1\r\n") + "NEXT";
  for (size_t a = 0; a <= input.size(); ++a) {
    for (size_t b = a; b <= input.size(); b += 3) {
      Outcome o = decode(Framing::chunked, input, {a, b});
      ASSERT_FALSE(o.error) << a << " " << b;
      EXPECT_TRUE(o.done) << a << " " << b;
      EXPECT_EQ(o.body, "data: a\n\r\n0\r\n") << a << " " << b;
      EXPECT_EQ(o.used, input.size() - 4) << a << " " << b;
    }
  }
}

TEST(BodyDecoder, RefusesBrokenChunkedFraming) {
  for (const char* bad : {"zz\r\nxx", "\r\n", "5\nhello\r\n", "5\r\nhelloXX", "5\r\nhello\n0\r\n\r\n",
                          "5 x\r\nhello\r\n", "11111111111111111\r\n", "0\r\nx-t: 1\n\r\n", "0\r\n\n",
                          "0\r\n\r\r", "0\r\nno colon\r\n\r\n", "0\r\n: v\r\n\r\n"}) {
    EXPECT_TRUE(decode(Framing::chunked, bad).error) << bad;
  }
  // The bytes before the break are still delivered.
  Outcome o = decode(Framing::chunked, "2\r\nab\r\nzz\r\n");
  EXPECT_TRUE(o.error);
  EXPECT_EQ(o.body, "ab");
}

TEST(BodyDecoder, LengthAndUntilCloseBodies) {
  Outcome o = decode(Framing::length, "hello world", {2, 7}, 5);
  EXPECT_TRUE(o.done);
  EXPECT_EQ(o.body, "hello");
  EXPECT_EQ(o.used, 5u);

  BodyDecoder empty;
  empty.reset(Framing::length, 0);
  EXPECT_TRUE(empty.done());
  empty.reset(Framing::none);
  EXPECT_TRUE(empty.done());

  BodyDecoder d;
  d.reset(Framing::until_close);
  std::string in = "any\r\nbytes";
  size_t used = 0, out = 0;
  EXPECT_EQ(d.decode(in.data(), in.size(), used, out), Step::more);
  EXPECT_EQ(out, in.size());
  EXPECT_EQ(d.end_of_input(), Step::done);

  // A close before the end of a framed body is an error.
  d.reset(Framing::chunked);
  in = "4\r\nab";
  d.decode(in.data(), in.size(), used, out);
  EXPECT_EQ(d.end_of_input(), Step::error);
  d.reset(Framing::length, 9);
  EXPECT_EQ(d.end_of_input(), Step::error);
}

// What Beast's parser makes of a whole response with this chunked body.
Outcome beast(const std::string& body) {
  namespace http = boost::beast::http;
  std::string msg = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" + body;
  http::response_parser<http::string_body> p;
  p.eager(true);
  p.body_limit(boost::none);
  boost::system::error_code ec;
  size_t used = p.put(boost::asio::buffer(msg), ec);
  Outcome o;
  o.body = p.get().body();
  o.done = p.is_done();
  o.error = ec && ec != http::error::need_more;
  size_t head = msg.size() - body.size();
  o.used = used >= head ? used - head : 0;
  return o;
}

// The decoder and Beast agree on generated bodies and on single-byte mutations
// of them: the same acceptance, the same bytes, the same end.
TEST(BodyDecoder, AgreesWithBeastOnGeneratedAndMutatedBodies) {
  std::mt19937 rng(7);
  const std::string alphabet = "0123456789abcdefABCDEF\r\n; \t=xg\"";
  int compared = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> pieces(rng() % 4);
    for (auto& p : pieces) p = std::string(rng() % 20, static_cast<char>('a' + rng() % 26));
    std::string body = chunked(pieces, rng() % 4 == 0 ? "x-a: b\r\n" : "");
    if (round % 2 == 1) body[rng() % body.size()] = alphabet[rng() % alphabet.size()];
    Outcome want = beast(body);
    Outcome got = decode(Framing::chunked, body);
    // Beast checks the grammar of chunk extensions, which the decoder skips.
    if (body.find(';') != std::string::npos && want.error != got.error) continue;
    ++compared;
    if (!want.done && !want.error) {
      // An unfinished body: the decoder may see a break Beast waits to confirm,
      // but it must not see an end.
      EXPECT_FALSE(got.done) << testing::PrintToString(body);
      continue;
    }
    EXPECT_EQ(got.error, want.error) << testing::PrintToString(body);
    if (!want.error) {
      EXPECT_EQ(got.body, want.body) << testing::PrintToString(body);
      EXPECT_EQ(got.done, want.done) << testing::PrintToString(body);
      EXPECT_EQ(got.used, want.used) << testing::PrintToString(body);
    }
  }
  EXPECT_GT(compared, 2500);
}

}  // namespace
}  // namespace corvel
