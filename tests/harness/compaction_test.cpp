/*
 * Checks when a conversation is compacted, where it is split and what the summary says, then how a
 * session applies it. The first tests call the validation, the boundary search and the summary
 * text directly on built message lists. The last two run a whole session, once over a native
 * provider conversation and once over a scripted local one, and check that the session's messages
 * stay in step with the conversation beneath. Sizes are chosen around the default threshold of
 * 64,000 bytes.
 */
#include "harness/compaction/compaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error_of.h"
#include "harness/fake_local.h"
#include "harness/session.h"
#include "support/json_write.h"

namespace tovra::harness {
namespace {

using compaction::Compaction;
using driver::AssistantMessage;
using driver::Message;
using driver::Text;
using driver::UserMessage;
using test::error_of;

Message user(std::string text) { return UserMessage{{Text{std::move(text)}}}; }
Message assistant(std::string text) { return AssistantMessage{{Text{std::move(text)}}}; }
// The second field, the provider's call id, is left unset; the result below does the same, so
// equal ids make a pair.
Message call(std::string id) { return AssistantMessage{{driver::ToolCallPart{id, std::nullopt, "t", json::parse("{}")}}}; }
// Tool results travel in a user message, so the role alone does not tell them from typed text.
Message result(std::string id) {
  return UserMessage{{driver::ToolResultPart{id, std::nullopt, "t", {Text{"ok"}}}}};
}

// Alternates user and assistant, starting with user, so total size is n * bytes.
std::vector<Message> texts(int n, std::size_t bytes) {
  std::vector<Message> out;
  for (int i = 0; i < n; ++i) out.push_back(i % 2 ? assistant(std::string(bytes, 'a')) : user(std::string(bytes, 'u')));
  return out;
}

TEST(CompactionTest, ValidateAndDecide) {
  EXPECT_EQ(error_of([] { Compaction{0, 8, 4000}.validate(); }),
            "Compaction requires a positive threshold, at least two recent messages and a summary bound of at least "
            "256 characters.");
  // Each of these breaks one bound by the smallest step; the line after them takes the lowest
  // accepted values, 1, 2 and 256.
  EXPECT_NE(error_of([] { Compaction{1, 1, 4000}.validate(); }), "");
  EXPECT_NE(error_of([] { Compaction{1, 2, 255}.validate(); }), "");
  EXPECT_EQ(error_of([] { Compaction{1, 2, 256}.validate(); }), "");

  const Compaction defaults;
  // Size alone is not enough: the two latest messages are kept, so a list of two has nothing to
  // summarize.
  EXPECT_FALSE(compaction::summarize(defaults, texts(2, 1'000'000)));
  // 63,998 + 1 + 1 is exactly 64,000 and is left alone; the next line is one byte more and is
  // compacted.
  EXPECT_FALSE(compaction::summarize(defaults, {user(std::string(64'000 - 2, 'x')), user("a"), user("b")}));
  EXPECT_EQ(compaction::summarize(defaults, {user(std::string(64'001 - 2, 'x')), user("a"), user("b")})->first, 1u);
  EXPECT_EQ(compaction::summarize(defaults, texts(3, 30'000))->first, 1u);
  // The number found is the count of messages to summarize. Of 20 messages the last eight stay; of
  // the ten larger ones below only five stay, 40,000 bytes, so size limits the tail as well as
  // count.
  EXPECT_EQ(compaction::summarize(defaults, texts(20, 4'000))->first, 12u);
  EXPECT_EQ(compaction::summarize(defaults, texts(10, 8'000))->first, 5u);
}

TEST(CompactionTest, ToolPairsMoveTheBoundary) {
  auto list = texts(10, 8'000);
  list[4] = call("c1");
  list[5] = result("c1");
  auto found = compaction::summarize(Compaction{}, list);
  ASSERT_TRUE(found);
  // A split at 5 would part the call at 4 from its result, so the boundary moves back one and both
  // are kept.
  EXPECT_EQ(found->first, 4u);

  // A provider call id must match too.
  list[5] = UserMessage{{driver::ToolResultPart{"c1", "p", "t", {Text{"ok"}}}}};
  // With differing provider ids the two are no pair, and the boundary stays at 5.
  EXPECT_EQ(compaction::summarize(Compaction{}, list)->first, 5u);

  std::vector<Message> pairs = {call("a"), result("a"), user(std::string(70'000, 'x')), user("b")};
  // This result answers the call at index 0. Keeping them together moves the boundary to the
  // start, which leaves nothing to summarize.
  pairs[3] = UserMessage{{driver::ToolResultPart{"a", std::nullopt, "t", {Text{"ok"}}}}};
  EXPECT_FALSE(compaction::summarize(Compaction{}, pairs));
}

TEST(CompactionTest, SummaryText) {
  const std::string header = compaction::kSummaryHeader;
  EXPECT_EQ(header.size(), 90u);
  // Each run of white space becomes one space and the leading run is dropped; the trailing run
  // still leaves its one space.
  EXPECT_EQ(compaction::summary_text({user("  Hello\n  world  ")}, 1, 4000), header + "- User: Hello world \n");
  EXPECT_EQ(compaction::summary_text({call("a"), result("a")}, 2, 4000),
            header + "Earlier tool interactions were omitted.\n");
  const std::string cut = compaction::summary_text({user(std::string(200, 'x')), assistant("more")}, 2, 256);
  // The bound counts characters: header 90, "- User: " 8, text 156, ellipsis 1 and newline 1 make
  // 256. The second message no longer fits.
  EXPECT_EQ(cut, header + "- User: " + std::string(156, 'x') + "\u2026\n");
  EXPECT_EQ(cut.size(), 256u + 2);  // the ellipsis is three bytes, one character
}

// The id is fixed, so the two calls in the next test describe the same connection.
config::Connection chat_connection() {
  config::Connection c;
  c.id = *Uuid::parse("0d6b6f7e-3c1a-4e8f-9b2a-5f6e7d8c9b0a");
  c.name = "W";
  c.provider = config::ProviderKind::kOpenrouter;
  return c;
}

TEST(CompactionTest, NativeSessionStaysAligned) {
  provider::ChatRequest request;
  request.model = "m";
  std::vector<Message> messages;
  for (int i = 0; i < 3; ++i) {
    // The same three messages are built in the provider's form and the session's form, so the two
    // can be compared below.
    request.messages.push_back(provider::Message{"user", std::string(30'000, 'q'), {}});
    messages.push_back(user(std::string(30'000, 'q')));
  }
  Input input;
  input.request = request;
  input.connection = chat_connection();
  native::Session native(chat_connection(), request, "I");
  Session session(input, std::move(native), Compaction{}, OutputLimit{OutputLimit::Kind::kLimit, 99});
  EXPECT_EQ(session.messages(), messages);
  session.configure("INSTR");
  EXPECT_EQ(session.native()->body()["max_tokens"], 99);
  EXPECT_EQ(session.native()->conversation()[0]["content"], "INSTR");
  // Entry i is where message i starts in the native conversation, and the last entry is its end.
  // The instructions hold index 0, so the first message starts at 1, and three messages give four
  // entries.
  EXPECT_EQ(session.native_positions(), (std::vector<std::size_t>{1, 2, 3, 4}));

  ASSERT_TRUE(session.compact_conversation());
  // Still three: one message went out and the summary took its place, so the positions do not
  // change either.
  EXPECT_EQ(session.messages().size(), 3u);
  EXPECT_EQ(session.native_positions(), (std::vector<std::size_t>{1, 2, 3, 4}));
  EXPECT_EQ(session.native()->conversation()[1]["content"].get<std::string>().rfind(compaction::kSummaryHeader, 0), 0u);

  session.results({provider::ToolResult{"c", "t", "{}", {}, json::Value("ok"), false}});
  EXPECT_EQ(session.messages().size(), 4u);
  EXPECT_EQ(session.native_positions().back(), session.native()->conversation().size());
  const std::size_t before = session.messages().size();
  // The image type is refused before the result is added, so a failed call must leave the message
  // list as it was.
  EXPECT_EQ(error_of([&] { session.results({provider::ToolResult{"c2", "t", "{}", {{"image/bmp", "A"}}, json::Value(1), false}}); }),
            "Unsupported image media type.");
  EXPECT_EQ(session.messages().size(), before);
}

TEST(CompactionTest, LocalSessionCompactsAndRebuilds) {
  auto local = std::make_unique<test::FakeLocal>();
  test::FakeLocal* fake = local.get();
  std::vector<provider::Message> history;
  // Written to match texts(3, 30'000), which the next check compares against.
  for (int i = 0; i < 3; ++i) history.push_back({i % 2 ? "assistant" : "user", std::string(30'000, i % 2 ? 'a' : 'u'), {}});
  Session session(test::local_input(history), std::move(local), Compaction{}, OutputLimit{});
  EXPECT_EQ(session.messages(), texts(3, 30'000));
  session.configure("SYS");
  EXPECT_EQ(fake->output_limit(), 2048u);
  fake->fail_compaction = true;
  EXPECT_EQ(error_of([&] { session.compact_conversation(); }), "Compaction would split a local tool pair.");
  // A failed compaction changes no messages, which is why the retry below can succeed on the same
  // session.
  EXPECT_EQ(session.messages().size(), 3u);
  fake->fail_compaction = false;
  ASSERT_TRUE(session.compact_conversation());
  ASSERT_EQ(fake->compacted.size(), 1u);
  // Only the successful attempt is recorded, with one message folded away.
  EXPECT_EQ(fake->compacted[0].first, 1u);
  EXPECT_EQ(fake->rebuilds, 2);
  // The instructions set earlier have to survive the rebuild.
  EXPECT_EQ(fake->instructions(), "SYS");
  // Positions map into a native conversation; a local session has none, so the list stays empty.
  EXPECT_TRUE(session.native_positions().empty());
}

}  // namespace
}  // namespace tovra::harness
