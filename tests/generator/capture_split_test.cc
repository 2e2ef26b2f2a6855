// Real answers of the stacks engines are served on (the simulated engine,
// uvicorn, Node's http, nginx in front of uvicorn), fed to the reader's parts
// exactly as a connection feeds them (head parser, body framing in place, event
// lines) split at every byte boundary and one byte at a time: every split reads
// the same answer, and the message ends at its terminator, not before.
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <gtest/gtest.h>

#include "generator/body_decoder.h"
#include "generator/stream.h"

namespace corvel {
namespace {

namespace http = boost::beast::http;

std::string capture(const std::string& name) {
  std::string path = CORVEL_CAPTURES_DIR;
  path.append("/").append(name);
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Read {
  bool head = false;
  unsigned status = 0;
  bool message_ended = false;
  bool framing_error = false;
  size_t end_at = 0;  // bytes of the capture taken when the message ended
  uint32_t content_chunks = 0;
  bool done = false;
  std::optional<std::string> finish_reason;
  std::optional<uint32_t> usage_tokens;
  std::string answer;
  bool operator==(const Read&) const = default;
};

// Feeds `bytes` in the pieces `cuts` marks (ascending offsets), each as one
// network read into one connection buffer.
Read read_in_pieces(const std::string& bytes, const std::vector<size_t>& cuts) {
  std::vector<char> buf(bytes.size());
  size_t begin = 0, end = 0;
  std::optional<http::response_parser<http::empty_body>> parser;
  parser.emplace();
  parser->body_limit(boost::none);
  BodyDecoder body;
  StreamTally tally;
  Read r;
  tally.answer = &r.answer;
  StreamTiming timing;
  timing.start = Clock::now();
  std::string lines;
  size_t from = 0;
  for (size_t k = 0; k <= cuts.size() && !r.message_ended && !r.framing_error; ++k) {
    const size_t to = k < cuts.size() ? cuts[k] : bytes.size();
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to),
              buf.begin() + static_cast<std::ptrdiff_t>(end));
    end += to - from;
    from = to;
    while (!r.head && begin < end) {
      boost::system::error_code ec;
      const size_t n = parser->put(boost::asio::buffer(buf.data() + begin, end - begin), ec);
      begin += n;
      if (ec && ec != http::error::need_more) {
        r.framing_error = true;
        break;
      }
      if (parser->is_header_done()) {
        r.head = true;
        r.status = parser->get().result_int();
        body.reset_from(*parser);
      } else if (n == 0) {
        break;
      }
    }
    while (r.head) {
      const char* piece = nullptr;
      size_t size = 0;
      const BodyDecoder::Piece p = body.next_piece(buf.data(), begin, end, piece, size);
      if (p == BodyDecoder::Piece::more) break;
      if (p == BodyDecoder::Piece::error) {
        r.framing_error = true;
        break;
      }
      if (p == BodyDecoder::Piece::end) {
        r.message_ended = true;
        r.end_at = to - (end - begin);
        break;
      }
      if (!tally.done) scan_lines(lines, std::string_view(piece, size), tally, timing);
    }
  }
  r.content_chunks = tally.content_chunks;
  r.done = tally.done;
  r.finish_reason = tally.finish_reason;
  r.usage_tokens = tally.usage_tokens;
  return r;
}

TEST(Captures, EverySplitReadsTheSameAnswerToTheEndOfItsMessage) {
  const char* names[] = {"sim.http",  "sim_chat.http", "uvicorn.http", "uvicorn_reasoning_chat.http",
                         "node.http", "nginx.http"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::string bytes = capture(name);
    ASSERT_GT(bytes.size(), 100u);
    const Read whole = read_in_pieces(bytes, {});
    EXPECT_EQ(whole.status, 200u);
    EXPECT_TRUE(whole.message_ended && !whole.framing_error);
    EXPECT_EQ(whole.end_at, bytes.size());  // nothing after the terminator, nothing before it taken as the end
    EXPECT_TRUE(whole.done);
    EXPECT_EQ(whole.finish_reason.value_or(""), std::string_view("length"));
    EXPECT_EQ(whole.usage_tokens, 3u);
    EXPECT_GE(whole.content_chunks, 1u);
    for (size_t k = 1; k < bytes.size(); ++k) {
      const Read split = read_in_pieces(bytes, {k});
      if (!(split == whole)) {
        ADD_FAILURE() << "split at byte " << k;
        break;
      }
    }
    std::vector<size_t> every;
    for (size_t k = 1; k < bytes.size(); ++k) every.push_back(k);
    EXPECT_TRUE(read_in_pieces(bytes, every) == whole) << "one byte at a time";
  }
}

}  // namespace
}  // namespace corvel
