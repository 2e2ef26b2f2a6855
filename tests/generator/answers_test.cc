// What engines of reasoning models and agents stream besides content, read by
// the scanner both stream readers share: reasoning and tool-call pieces, the
// error event that breaks a stream off, and the prompt tokens a prefix cache
// served.
#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "generator/stream.h"

namespace corvel {
namespace {

struct Scan {
  std::string buffer, answer;
  StreamTally tally;
  StreamTiming timing;
  Scan() { tally.answer = &answer; }
  void feed(std::string_view chunk) { scan_lines(buffer, chunk, tally, timing); }
};

// The same event read by the slower JSON reader, which takes over when a number
// does not fit 64 bits: both readers must find the same facts.
std::string through_slow_reader(const std::string& lines) {
  std::string out;
  size_t from = 0;
  for (size_t at; (at = lines.find("data: {", from)) != std::string::npos; from = at + 7) {
    out += lines.substr(from, at - from) + "data: {\"n\":123456789012345678901234567890,";
  }
  return out + lines.substr(from);
}

// Every kind of output is a piece that times the stream and counts; the answer
// text keeps only what the user reads; a reasoning stream knows when its answer began.
TEST(AnswerPieces, Table) {
  struct Case {
    const char* label;
    std::string lines;
    uint32_t pieces, reasoning;
    bool reasoning_first;  // reasoning came before the first answer piece
    bool answered;
    std::string answer;
  } cases[] = {
      {"vLLM reasoning parser: role chunk, thinking, then content",
       R"(data: {"choices":[{"index":0,"delta":{"role":"assistant","content":""}}]}
data: {"choices":[{"index":0,"delta":{"content":null,"reasoning_content":"Let"}}]}
data: {"choices":[{"index":0,"delta":{"reasoning_content":" me"}}]}
data: {"choices":[{"index":0,"delta":{"content":"Hi"}}]}
data: {"choices":[{"index":0,"delta":{"content":"!"},"finish_reason":"stop"}]}
)",
       4, 2, true, true, "Hi!"},
      {"the later reasoning member",
       R"(data: {"choices":[{"delta":{"reasoning":"x"}}]}
data: {"choices":[{"delta":{"content":"y"}}]}
)",
       2, 1, true, true, "y"},
      {"thinking only: no answer came", R"(data: {"choices":[{"delta":{"reasoning_content":"x"}}]}
)", 1, 1, false, false, ""},
      {"answer first, reasoning after: no reasoning before the answer",
       R"(data: {"choices":[{"delta":{"content":"a"}}]}
data: {"choices":[{"delta":{"reasoning_content":"b"}}]}
)",
       2, 1, false, true, "a"},
      {"one piece carrying both is one piece, with nothing before it",
       R"(data: {"choices":[{"delta":{"content":"a","reasoning_content":"b"}}]}
)", 1, 1, false, true, "a"},
      {"tool call: opening delta with the name, then argument deltas",
       R"(data: {"choices":[{"delta":{"reasoning_content":"call it"}}]}
data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"get_weather","arguments":""}}]}}]}
data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"city\":"}}]}}]}
data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"Oslo\"}"}}]},"finish_reason":"tool_calls"}]}
)",
       4, 1, true, true, ""},
      {"deltas that carry no generated text",
       R"(data: {"choices":[{"delta":{"tool_calls":[]}}]}
data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function"}]}}]}
data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":""}}]}}]}
data: {"choices":[{"delta":{"tool_calls":{"function":{"name":"f"}}}}]}
data: {"choices":[{"delta":{"tool_calls":[{"function":"f"}, 3, null]}}]}
data: {"choices":[{"delta":{"reasoning_content":null,"reasoning":{"text":"x"}}}]}
data: {"choices":[{"delta":{"reasoning_content":7,"reasoning":""}}]}
data: {"choices":[{"delta":{"reasoning_content":"x","reasoning_content":""}}]}
data: {"choices":[{"reasoning_content":"x"}]}
)",
       0, 0, false, false, ""},
      {"a completion's text decides alone, as before",
       R"(data: {"choices":[{"text":"","delta":{"reasoning_content":"x"}}]}
data: {"choices":[{"text":"a","delta":{"reasoning_content":"x"}}]}
)",
       1, 0, false, true, "a"},
      {"an empty list of tool calls beside content",
       R"(data: {"choices":[{"delta":{"content":"a","tool_calls":[]}}]}
)", 1, 0, false, true, "a"},
  };
  for (const Case& c : cases) {
    for (const std::string& lines : {c.lines, through_slow_reader(c.lines)}) {
      Scan s;
      s.feed(lines);
      EXPECT_EQ(s.tally.content_chunks, c.pieces) << c.label << "\n" << lines;
      EXPECT_EQ(s.tally.reasoning_pieces, c.reasoning) << c.label << "\n" << lines;
      EXPECT_EQ(s.tally.reasoning_before_answer, c.reasoning_first) << c.label << "\n" << lines;
      EXPECT_EQ(s.timing.first_answer_at.has_value(), c.answered) << c.label << "\n" << lines;
      EXPECT_EQ(s.answer, c.answer) << c.label << "\n" << lines;
      EXPECT_EQ(s.timing.itl_ms.size(), c.pieces > 0 ? c.pieces - 1 : 0) << c.label;
    }
  }
}

// The figures a reasoning stream adds to its sample: reasoning pieces count as
// output and time TTFT; the answer's own start is kept beside it.
TEST(AnswerPieces, SampleOfAReasoningStream) {
  using namespace std::chrono_literals;
  StreamTiming timing;
  timing.start = Clock::time_point(10s);
  timing.first_token_at = timing.start + 100ms;
  timing.first_answer_at = timing.start + 900ms;
  timing.last_token_at = timing.ended_at = timing.start + 1000ms;
  StreamTally tally;
  tally.finish_reason = "length";
  tally.content_chunks = 16;
  tally.reasoning_pieces = 12;
  tally.reasoning_before_answer = true;
  RequestSample s = sample_from_stream(tally, timing, 16, false, false);
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.output_tokens, 16u);
  EXPECT_DOUBLE_EQ(*s.ttft_ms, 100.0);
  EXPECT_EQ(s.reasoning_tokens, 12u);
  EXPECT_DOUBLE_EQ(*s.answer_ttft_ms, 900.0);

  // An answer with nothing before it, or reasoning with no answer: no answer TTFT.
  tally.reasoning_before_answer = false;
  EXPECT_FALSE(sample_from_stream(tally, timing, 16, false, false).answer_ttft_ms);
  tally.reasoning_before_answer = true;
  timing.first_answer_at.reset();
  EXPECT_FALSE(sample_from_stream(tally, timing, 16, false, false).answer_ttft_ms);
  // A plain stream has no reasoning figure at all.
  tally.reasoning_pieces = 0;
  EXPECT_FALSE(sample_from_stream(tally, timing, 16, false, false).reasoning_tokens);
}

// An error event ends the stream where it stands, in the engine's words, and
// fails the request as a broken stream whatever came before it.
TEST(EngineError, EndsTheStreamInTheEnginesWords) {
  struct Case {
    const char* label;
    std::string lines;
    std::string words;
    uint32_t pieces;
  } cases[] = {
      {"vLLM and SGLang mid-generation",
       R"(data: {"choices":[{"delta":{"content":"a"}}]}
data: {"error":{"object":"error","message":"CUDA out of memory","type":"InternalServerError","param":null,"code":500}}
data: [DONE]
)",
       "CUDA out of memory", 1},
      {"before any piece", R"(data: {"error":{"message":"prompt too long"}}
data: {"choices":[{"delta":{"content":"never read"}}]}
)", "prompt too long", 0},
      {"the earlier flat form", R"(data: {"object":"error","message":"engine dead","code":500}
)", "engine dead", 0},
      {"a bare string", R"(data: {"error":"rate limited"}
)", "rate limited", 0},
      {"no message: the error as sent", R"(data: {"error":{"code":500,"type":"x"}}
)", R"({"code":500,"type":"x"})", 0},
      {"after the finish reason", R"(data: {"choices":[{"delta":{"content":"a"},"finish_reason":"length"}]}
data: {"error":{"message":"lost the KV cache"}}
)", "lost the KV cache", 1},
  };
  for (const Case& c : cases) {
    for (const std::string& lines : {c.lines, through_slow_reader(c.lines)}) {
      Scan s;
      s.feed(lines);
      EXPECT_EQ(s.tally.engine_error, c.words) << c.label << "\n" << lines;
      EXPECT_TRUE(s.tally.done) << c.label;
      EXPECT_EQ(s.tally.content_chunks, c.pieces) << c.label;
      RequestSample r = sample_from_stream(s.tally, s.timing, 1, false, false);
      EXPECT_FALSE(r.ok) << c.label;
      EXPECT_EQ(r.failure_reason, RequestFailureReason::connection_interrupted) << c.label;
      EXPECT_EQ(r.no_first_token, c.pieces == 0) << c.label;
      EXPECT_EQ(r.engine_error, c.words) << c.label;
    }
  }
  // Members that are not error reports.
  for (std::string line : {R"({"error":null,"choices":[{"delta":{"content":"a"}}]})", R"({"error":""})",
                           R"({"error":false})", R"({"object":"chat.completion.chunk","message":"x"})"}) {
    Scan s;
    s.feed("data: " + line + "\n");
    EXPECT_FALSE(s.tally.engine_error) << line;
    EXPECT_FALSE(s.tally.done) << line;
  }
  // A long message is kept whole up to the error-body bound, never cut inside a character.
  Scan s;
  std::string words = "x";
  for (int i = 0; i < 3000; ++i) words += "\xC3\xA9";  // é: two bytes each
  s.feed("data: {\"error\":{\"message\":\"" + words + "\"}}\n");
  ASSERT_TRUE(s.tally.engine_error);
  EXPECT_EQ(s.tally.engine_error->size(), kErrorBodyLimit - 1);
  EXPECT_EQ(*s.tally.engine_error, words.substr(0, kErrorBodyLimit - 1));
}

// The prompt tokens the prefix cache served, read by the rule of the other counts.
TEST(CachedTokens, FromUsageDetails) {
  struct Case {
    std::string lines;
    std::optional<uint32_t> cached;
  } cases[] = {
      {R"(data: {"choices":[],"usage":{"prompt_tokens":40,"completion_tokens":16,"prompt_tokens_details":{"cached_tokens":32}}})",
       32},
      {R"(data: {"usage":{"prompt_tokens":40,"prompt_tokens_details":null}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens_details":{"cached_tokens":3.0}}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens_details":{"cached_tokens":-3}}})", std::nullopt},
      {R"(data: {"usage":{"cached_tokens":3}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens_details":{"cached_tokens":0}}})", 0},
      {R"(data: {"usage":{"prompt_tokens_details":{"cached_tokens":18446744073709551615}}})", UINT32_MAX},
      {"data: {\"usage\":{\"prompt_tokens_details\":{\"cached_tokens\":3}}}\n"
       "data: {\"usage\":{\"prompt_tokens_details\":{\"cached_tokens\":5}}}\n"
       "data: {\"usage\":{\"completion_tokens\":2}}",
       5},
  };
  for (const Case& c : cases) {
    for (const std::string& lines : {c.lines, through_slow_reader(c.lines)}) {
      Scan s;
      s.feed(lines + "\n");
      EXPECT_EQ(s.tally.cached_tokens, c.cached) << lines;
    }
  }
  StreamTally tally;
  tally.cached_tokens = 32;
  EXPECT_EQ(sample_from_stream(tally, StreamTiming{}, 2, false, false).cached_tokens, 32u);  // no piece came
}

}  // namespace
}  // namespace corvel
