// A workload made concrete: prefixes sized in engine tokens and distinct per
// group, request texts and tags, point sizes, the identity, and conversation
// bodies built by appending to what was already written.
#include <gtest/gtest.h>

#include <set>

#include "corpus/loader.h"
#include "generator/conversation.h"
#include "generator/request.h"
#include "jsonval/jsonval.h"
#include "workload/workload.h"

namespace corvel {
namespace {

// Checks how a corpus and a WorkloadSpec become concrete requests, and how a Conversation writes
// the body of each turn. The workload tests build from the same three short prompts, one of them
// with quotes and a newline, and compare prefixes, texts, tags and ids by request index. The
// conversation tests call first_body and then next_body with the previous answer, in that order,
// since each later body holds the turns before it.
std::unique_ptr<Corpus> small_corpus(std::optional<Objective> objective = std::nullopt) {
  return make_corpus(LoadProfile::balanced, objective,
                     {"The first prompt, about bread.", "A second prompt, about rivers.", "Third: \"quoted\"\n"});
}

// The ratio 3.3 gives a token count that is not a whole number of bytes each, so the size is
// compared with bytes_for_tokens rather than with a product worked out here.
TEST(Workload, PrefixesAreSizedSeededAndDistinct) {
  auto corpus = small_corpus();
  for (double ratio : {4.0, 3.3}) {
    std::vector<std::string> p = build_prefixes(*corpus, {.groups = 16, .tokens = 300}, ratio);
    ASSERT_EQ(p.size(), 16u);
    // A set drops equal strings, so 16 entries left from 16 groups means that no two prefixes
    // match.
    std::set<std::string> distinct(p.begin(), p.end());
    EXPECT_EQ(distinct.size(), 16u);
    for (const std::string& s : p) EXPECT_EQ(s.size(), bytes_for_tokens(300, ratio)) << ratio;
    // The same corpus and ratio give the same prefixes: every engine gets them.
    EXPECT_EQ(build_prefixes(*corpus, {.groups = 16, .tokens = 300}, ratio), p);
  }
  // Even one-token prefixes differ from their first bytes on.
  std::vector<std::string> tiny = build_prefixes(*corpus, {.groups = 3, .tokens = 5}, 4.0);
  EXPECT_NE(tiny[0], tiny[1]);
  EXPECT_NE(tiny[1], tiny[2]);
}

TEST(Workload, TextsAndTagsFollowConversationsAndGroups) {
  auto corpus = small_corpus();
  WorkloadSpec spec{.api = RequestApi::chat,
                    .sessions = SessionSpec{.turns = 3},
                    .shared_prefix = SharedPrefixSpec{.groups = 2, .tokens = 20}};
  Workload w = Workload::build(*corpus, spec, TokenRatio{4.0, true});
  // Conversation 1 is requests 3, 4, 5: its first turn carries group 1's prefix.
  EXPECT_EQ(w.text_at(*corpus, 3), w.prefixes[1] + "\n\n" + std::string(corpus->conversation_at(3)));
  EXPECT_EQ(w.text_at(*corpus, 4), corpus->conversation_at(4));
  // With three turns, request 4 is in conversation 4 / 3 = 1 at turn 4 % 3 + 1 = 2, and
  // conversation 1 uses group 1 % 2 = 1. The tag names the group on later turns too, though only
  // the first turn's text carries the prefix.
  EXPECT_EQ(w.tag_at(4), (WorkloadTag{.session = 1, .turn = 2, .prefix_group = 1}));
  EXPECT_EQ(w.tag_at(6), (WorkloadTag{.session = 2, .turn = 1, .prefix_group = 0}));

  // Without sessions the group follows the request index itself: request 5 of three groups gets 5
  // % 3 = 2, and its text starts with that prefix.
  Workload flat = Workload::build(*corpus, {.shared_prefix = SharedPrefixSpec{.groups = 3, .tokens = 8}},
                                  TokenRatio{4.0, true});
  EXPECT_EQ(flat.tag_at(5), (WorkloadTag{.prefix_group = 2}));
  EXPECT_EQ(flat.text_at(*corpus, 5).rfind(flat.prefixes[2], 0), 0u);
  // With no shared prefix there is nothing to size, so the build takes no token ratio and the
  // corpus text is used unchanged.
  Workload chat = Workload::build(*corpus, {.api = RequestApi::chat}, std::nullopt);
  EXPECT_EQ(chat.tag_at(5), WorkloadTag{});
  EXPECT_EQ(chat.text_at(*corpus, 5), corpus->conversation_at(5));
}

TEST(Workload, IdentityNamesTheWorkloadAndHashesWhatWasBuilt) {
  auto corpus = small_corpus(Objective::serving);
  const std::string name = corpus->id.substr(0, corpus->id.rfind('@'));
  WorkloadSpec spec{.api = RequestApi::chat,
                    .sessions = SessionSpec{.turns = 4},
                    .shared_prefix = SharedPrefixSpec{.groups = 8, .tokens = 2048}};
  Workload w = Workload::build(*corpus, spec, TokenRatio{4.0, true});
  EXPECT_EQ(w.id.substr(0, w.id.rfind('@')), name + "+chat+sessions4+prefix8x2048");
  // The tail is the '@' and 16 more characters.
  EXPECT_EQ(w.id.size() - w.id.rfind('@'), 17u);
  EXPECT_EQ(Workload::build(*corpus, spec, TokenRatio{4.0, true}).id, w.id);
  // Each choice, and a ratio that sizes the prefixes differently, changes the hash.
  WorkloadSpec think = spec;
  think.sessions->think_ms = 100;
  WorkloadSpec plain{.sessions = SessionSpec{.turns = 4}};
  for (const std::string& other :
       {Workload::build(*corpus, spec, TokenRatio{3.9, true}).id, Workload::build(*corpus, think, TokenRatio{4.0, true}).id,
        Workload::build(*small_corpus(), spec, TokenRatio{4.0, true}).id}) {
    EXPECT_NE(other, w.id);
  }
  // The 10 added characters are the length of "+sessions4": the default API and a missing prefix
  // put nothing into the name.
  EXPECT_EQ(Workload::build(*corpus, plain, std::nullopt).id.substr(0, name.size() + 10), name + "+sessions4");
}

// Synthetic prompts: each its own text from its first bytes, at the lengths
// asked (drawn within the spread, the same on every run), cut to the engine's
// counts once they are known, and named by their sizes.
TEST(Workload, SyntheticPromptsHaveTheirLengthsAndTheirOwnIdentity) {
  auto corpus = small_corpus();
  const std::string name = corpus->id.substr(0, corpus->id.rfind('@'));
  Workload w = Workload::build(*corpus, {.synthetic = SyntheticSpec{.input_tokens = 100, .output_tokens = 30}},
                               TokenRatio{4.0, true});
  EXPECT_EQ(w.id.substr(0, w.id.rfind('@')), name + "+in100out30");
  std::set<std::string> starts;
  for (uint64_t i = 0; i < 50; ++i) {
    const std::string t = w.text_at(*corpus, i);
    EXPECT_EQ(t.size(), 400u);
    EXPECT_EQ(w.max_tokens_at(*corpus, i), 30u);
    EXPECT_EQ(w.synthetic_source(*corpus, i, w.synthetic_room(i)).rfind(t, 0), 0u);
    starts.insert(t.substr(0, 16));
  }
  EXPECT_EQ(starts.size(), 50u);
  const std::string at_ratio = w.id;
  w.synthetic_bytes = {7, 9};
  EXPECT_EQ(w.text_at(*corpus, 1).size(), 9u);
  // Prompts cut otherwise are other requests: another identity, same name.
  w.name_synthetic();
  EXPECT_NE(w.id, at_ratio);
  EXPECT_EQ(w.id.substr(0, w.id.rfind('@')), name + "+in100out30");
  EXPECT_NE(Workload::build(*corpus, w.spec, TokenRatio{3.5, true}).id, at_ratio);

  const WorkloadSpec spread{.synthetic = SyntheticSpec{.input_tokens = 1000, .output_tokens = 200, .spread = 0.5}};
  Workload s = Workload::build(*corpus, spread, TokenRatio{4.0, true});
  EXPECT_EQ(s.id.substr(0, s.id.rfind('@')), name + "+in1000out200~0.5");
  std::set<uint32_t> inputs;
  for (uint64_t i = 0; i < 200; ++i) {
    const uint32_t in = s.input_tokens_at(i), out = s.max_tokens_at(*corpus, i);
    EXPECT_GE(in, 500u);
    EXPECT_LE(in, 1500u);
    EXPECT_GE(out, 100u);
    EXPECT_LE(out, 300u);
    EXPECT_EQ(Workload::build(*corpus, spread, std::nullopt).input_tokens_at(i), in);
    inputs.insert(in);
  }
  EXPECT_GT(inputs.size(), 100u);
  EXPECT_EQ(workload_words(spread),
            "completions requests, synthetic prompts of 1000 tokens answered with 200 (each within ±50.0 %)");
}

// Each conversation's last turn holds every text and every answer: the
// longest that fits is named (never a single turn, which is no conversation),
// the shared prefix counted once.
TEST(Workload, ConversationsMustFitTheModelLength) {
  auto corpus = small_corpus();  // three texts; the balanced budget of every request
  const uint64_t out = corpus->max_tokens_at(0);
  const std::vector<uint64_t> tokens = {10, 20, 30};
  const WorkloadSpec two{.sessions = SessionSpec{.turns = 2}};
  // Conversations start at texts 0, 2 and 1 (mod 3): the longest is texts 1 and 2.
  const double longest = 50 + 2.0 * out;
  EXPECT_TRUE(check_sessions_fit(two, *corpus, tokens, longest).ok());
  Result<void> over = check_sessions_fit(two, *corpus, tokens, longest - 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().display(),
            "job is invalid: workload.sessions: a conversation of 2 turns can reach " + std::to_string(50 + 2 * out) +
                " tokens (its prompts and every answer of max_tokens), more than the engine's model length " +
                std::to_string(50 + 2 * out - 1) + "; only a first turn fits, and a conversation has at least 2");
  WorkloadSpec prefixed = two;
  prefixed.shared_prefix = SharedPrefixSpec{.groups = 1, .tokens = 5};
  EXPECT_TRUE(check_sessions_fit(prefixed, *corpus, tokens, longest + 5).ok());
  // What the template adds around the answer carried into turn 2.
  EXPECT_TRUE(check_sessions_fit(two, *corpus, tokens, longest + 3, 3).ok());
  EXPECT_FALSE(check_sessions_fit(two, *corpus, tokens, longest + 2, 3).ok());
  EXPECT_NE(check_sessions_fit(prefixed, *corpus, tokens, 5).error().display().find("not even a first turn fits"),
            std::string::npos);
}

// While a conversation runs, its next turn is checked against the model
// length from what the engine counted so far: the prompt it reported (else the
// estimate), the answer, the next text and its max_tokens, plus the most the
// engine ever counted beyond an estimate. `room`: the least model length the
// last turn given fits.
TEST(Workload, ARunningConversationKnowsWhetherItsNextTurnFits) {
  struct Ended {
    std::optional<uint32_t> prompt_tokens;
    uint32_t output_tokens;
  };
  struct Case {
    const char* name;
    std::vector<Ended> turns;
    double room;
  };
  const std::vector<uint64_t> texts = {10, 20, 30};
  const uint32_t next_max = 100;
  const std::vector<Case> cases = {
      {"the engine's count as estimated", {{10, 50}}, 10 + 50 + 20 + 100},
      {"no count: the estimates add up", {{std::nullopt, 50}, {std::nullopt, 40}}, 10 + 50 + 20 + 40 + 30 + 100},
      {"the engine's count replaces the estimate", {{std::nullopt, 50}, {90, 40}}, 90 + 40 + 30 + 100 + 10},
      // Counted 4 over at turn 0 (its template, say): every later estimate adds 4.
      {"an excess is learned", {{14, 50}, {std::nullopt, 40}}, 14 + 50 + 20 + 4 + 40 + 30 + 4 + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const double limit : {c.room, c.room - 1}) {
      TurnLengths lengths(limit, texts);
      bool fits = false;
      for (size_t k = 0; k < c.turns.size(); ++k)
        fits = lengths.next_fits(k, c.turns[k].prompt_tokens, c.turns[k].output_tokens, next_max);
      EXPECT_EQ(fits, limit == c.room) << "model length " << limit;
    }
  }
}

TEST(Workload, SessionPointsAreWholeConversationsReachingTheConcurrency) {
  struct Case {
    uint32_t num_prompts, concurrency, turns, requests;
  };
  // The result is the larger of the prompt count and concurrency times turns, rounded up to whole
  // conversations. 128 x 32 gives 4096, above 1000; 601 rounds up to 604 for four turns; and zero
  // prompts at zero concurrency still give one conversation of 2.
  const Case cases[] = {
      {1000, 128, 4, 1000}, {1000, 128, 32, 4096}, {15, 1, 4, 16}, {15, 1, 32, 32}, {0, 0, 2, 2}, {601, 8, 4, 604},
  };
  for (const Case& c : cases)
    EXPECT_EQ(session_point_requests(c.num_prompts, c.concurrency, c.turns), c.requests)
        << c.num_prompts << " at c=" << c.concurrency << " x" << c.turns;
}

std::vector<Conversation::Turn> turns_of(const std::vector<std::string>& texts) {
  std::vector<Conversation::Turn> turns;
  // Turn k gets the token limit 10 + k, so a body built with another turn's limit is noticed.
  for (size_t k = 0; k < texts.size(); ++k) turns.push_back({texts[k], static_cast<uint32_t>(10 + k)});
  return turns;
}

TEST(Conversation, ChatTurnAppendsTheExactAnswerAndTheNextUserText) {
  const std::vector<std::string> users = {"first \"q\"", "second\n", "third"};
  Conversation c("m", RequestApi::chat, turns_of(users));
  EXPECT_EQ(c.first_body(), text_request_body("m", users[0], 10, RequestApi::chat));
  const std::string answer = "an answer with \"quotes\", a \\ and \xE2\x82\xAC\n";
  const std::string second = c.next_body(answer);
  Json body = Json::parse(second);
  // The fields other than messages come from the single-request builder, so this checks that a
  // later turn differs from a plain request only in its messages and token limit.
  Json expected = Json::parse(text_request_body("m", "", 11, RequestApi::chat));
  expected["messages"] = Json::array({Json{{"content", users[0]}, {"role", "user"}},
                                      Json{{"content", answer}, {"role", "assistant"}},
                                      Json{{"content", users[1]}, {"role", "user"}}});
  EXPECT_EQ(body, expected);
  const std::string third = c.next_body("");
  // An empty answer still takes its place as an assistant message: three user texts and two
  // answers make five.
  EXPECT_EQ(Json::parse(third)["messages"].size(), 5u);
  EXPECT_EQ(Json::parse(third)["max_tokens"], 12);
  // Turn k's messages begin with turn k-1's, byte for byte.
  auto messages = [](const std::string& body) {
    const size_t from = body.find(R"("messages":[)");
    // The cut stops before the closing bracket, which would otherwise sit where the longer list
    // goes on. It relies on "min_tokens" being the key right after the messages.
    return body.substr(from, body.find(R"(],"min_tokens")") - from);
  };
  EXPECT_EQ(messages(third).rfind(messages(second), 0), 0u);
}

TEST(Conversation, CompletionsTurnIsTheTranscriptSoFar) {
  Conversation c("m", RequestApi::completions, turns_of({"Q1.", "Q2 \"x\"."}));
  EXPECT_EQ(c.first_body(), text_request_body("m", "Q1.", 10, RequestApi::completions));
  // The answer follows its question with nothing between them, and a blank line comes before the
  // next question.
  EXPECT_EQ(c.next_body(" A1\t."), text_request_body("m", "Q1. A1\t.\n\nQ2 \"x\".", 11, RequestApi::completions));
}

}  // namespace
}  // namespace corvel
