/*
 * Decides whether a message list has grown too big and, if so, where to cut it and which text
 * stands in for the cut part. summarize drives the rest: estimate gates the work, find_tool_call
 * pulls the cut back until no kept result is parted from its call, and summary_text renders what
 * lies before the cut. The functions keep no state between calls and only read the messages, so
 * replacing them is left to the caller.
 */
#include "harness/compaction/compaction.h"

#include <algorithm>

#include "support/error.h"
#include "support/json_write.h"
#include "support/text.h"

namespace tovra::harness::compaction {

using driver::AssistantMessage;
using driver::Message;
using driver::SystemMessage;
using driver::UserMessage;

namespace {

// Decodes one UTF-8 character at `at` (the texts here are valid UTF-8);
// returns it and moves `at` past it.
char32_t next_char(std::string_view s, std::size_t& at) {
  const unsigned char c = static_cast<unsigned char>(s[at]);
  // The lead byte gives the length. For E2 80 A6 it is 3, and the payload bits build 0x2, then
  // 0x80, then 0x2026.
  int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // A character cut off by the end of the text counts as one byte, so the loop below never reads
  // past the end and `at` still advances.
  if (at + len > s.size()) len = 1;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
  at += len;
  return cp;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Continuation bytes (10xxxxxx) are not counted: "é", stored as C3 A9, adds 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Two absent call ids compare equal, so a pair without provider ids matches on `id` alone.
bool answers(const driver::ToolResultPart& result, const driver::ToolCallPart& call) {
  return result.id == call.id && result.call_id == call.call_id;
}

}  // namespace

void Compaction::validate() const {
  // With the smallest bound, 256, the 90-character header still leaves 166 characters for the
  // lines. summarize does not run this check itself.
  if (threshold == 0 || recent < 2 || summary_bound < 256)
    throw Error(
        "Compaction requires a positive threshold, at least two recent messages and a summary bound of at least 256 "
        "characters.");
}

// Images and OtherPart values add nothing to the estimate, and neither do tool names or ids.
std::uint64_t estimate(const std::vector<Message>& messages) {
  std::uint64_t bytes = 0;
  for (const Message& message : messages) {
    if (const auto* system = std::get_if<SystemMessage>(&message)) {
      bytes += system->text.size();
    } else if (const auto* user = std::get_if<UserMessage>(&message)) {
      for (const auto& part : user->parts) {
        if (const auto* t = std::get_if<driver::Text>(&part)) bytes += t->text.size();
        if (const auto* result = std::get_if<driver::ToolResultPart>(&part))
          for (const auto& content : result->content) {
            if (const auto* t = std::get_if<driver::Text>(&content)) bytes += t->text.size();
            if (const auto* j = std::get_if<driver::JsonContent>(&content)) bytes += json::dump(j->value).size();
          }
      }
    } else {
      for (const auto& part : std::get<AssistantMessage>(message).parts) {
        if (const auto* t = std::get_if<driver::Text>(&part)) bytes += t->text.size();
        if (const auto* call = std::get_if<driver::ToolCallPart>(&part)) bytes += json::dump(call->arguments).size();
      }
    }
  }
  // Adding 3 first rounds up: 5 bytes give 2 tokens, 0 bytes give 0.
  return (bytes + 3) / 4;
}

std::optional<std::size_t> find_tool_call(const std::vector<Message>& messages, std::size_t boundary,
                                          const driver::UserPart& part) {
  const auto* result = std::get_if<driver::ToolResultPart>(&part);
  if (!result) return std::nullopt;
  // Scanning upwards makes the first match the earliest one; messages from `boundary` on are kept
  // anyway and need no search.
  for (std::size_t i = 0; i < boundary && i < messages.size(); ++i) {
    const auto* assistant = std::get_if<AssistantMessage>(&messages[i]);
    if (!assistant) continue;
    for (const auto& p : assistant->parts)
      if (const auto* call = std::get_if<driver::ToolCallPart>(&p); call && answers(*result, *call)) return i;
  }
  return std::nullopt;
}

// The bound is counted in characters, not bytes. System messages, tool calls and tool results put
// nothing into `texts`, so only what the user and the assistant wrote gets a line.
std::string summary_text(const std::vector<Message>& messages, std::size_t count, std::uint64_t bound) {
  std::string summary = kSummaryHeader;
  std::uint64_t chars = char_count(summary);
  bool wrote = false;
  for (std::size_t i = 0; i < count && i < messages.size(); ++i) {
    std::vector<const std::string*> texts;
    std::string_view prefix;
    if (const auto* user = std::get_if<UserMessage>(&messages[i])) {
      prefix = "- User: ";
      for (const auto& part : user->parts)
        if (const auto* t = std::get_if<driver::Text>(&part)) texts.push_back(&t->text);
    } else if (const auto* assistant = std::get_if<AssistantMessage>(&messages[i])) {
      prefix = "- Assistant: ";
      for (const auto& part : assistant->parts)
        if (const auto* t = std::get_if<driver::Text>(&part)) texts.push_back(&t->text);
    }
    for (const std::string* text : texts) {
      const std::uint64_t remaining = bound > chars ? bound - chars : 0;
      // A line needs its prefix, at least one character of text, and two places held back for the
      // ellipsis and the line feed; with less room the summary ends here.
      if (remaining <= prefix.size() + 2) return summary;
      summary += prefix;
      // With 166 characters remaining and the 8-character "- User: ", the limit is 156. A cut line
      // then takes 8 + 156 + 1 + 1 = 166, exactly what was left.
      const std::uint64_t limit = remaining - prefix.size() - 2;
      std::uint64_t written = 0;
      // Starting as if after a space drops leading white space.
      bool after_space = true;
      for (std::size_t at = 0; at < text->size();) {
        const std::size_t start = at;
        const char32_t c = next_char(*text, at);
        const bool space = text::is_white_space(c);
        if (space && after_space) continue;
        // Tested only once another character is due, so a text of exactly `limit` characters stays
        // whole and gets no ellipsis.
        if (written == limit) {
          summary += "\u2026";
          ++written;
          break;
        }
        // Line feeds and tabs also become a plain space, which keeps each text on one line; other
        // characters are copied as their original bytes.
        if (space) summary += ' ';
        else summary.append(*text, start, at - start);
        after_space = space;
        ++written;
      }
      summary += '\n';
      // The prefixes are ASCII, so their byte size is their character count; `written` already
      // includes an ellipsis.
      chars += prefix.size() + written + 1;
      wrote = true;
    }
  }
  if (!wrote) summary += "Earlier tool interactions were omitted.\n";
  return summary;
}

std::optional<std::pair<std::size_t, std::string>> summarize(const Compaction& settings,
                                                             const std::vector<Message>& messages) {
  const std::size_t n = messages.size();
  if (n <= 2) return std::nullopt;
  if (estimate(messages) <= settings.threshold) return std::nullopt;
  // Keeps at most about half of a short list: n = 20 with recent 8 keeps 8, n = 6 keeps 3, and n =
  // 3 keeps 2. As n is above 2 here, the boundary starts at 1 or more.
  const std::size_t keep =
      static_cast<std::size_t>(std::min<std::uint64_t>(settings.recent, std::max<std::size_t>(n / 2, 2)));
  std::size_t boundary = n - keep;
  // Moving the boundary back brings more messages into the kept part, and their results may answer
  // still earlier calls, so the scan repeats. Each index found is below the boundary, which
  // therefore shrinks every round until the loop ends.
  for (;;) {
    std::optional<std::size_t> earliest;
    for (std::size_t i = boundary; i < n; ++i) {
      const auto* user = std::get_if<UserMessage>(&messages[i]);
      if (!user) continue;
      for (const auto& part : user->parts)
        if (auto found = find_tool_call(messages, boundary, part)) earliest = std::min(earliest.value_or(*found), *found);
    }
    if (!earliest) break;
    boundary = *earliest;
  }
  // The calls reach back to the first message, so nothing can be cut and the transcript stays as
  // long as it is.
  if (boundary == 0) return std::nullopt;
  return std::make_pair(boundary, summary_text(messages, boundary, settings.summary_bound));
}

}  // namespace tovra::harness::compaction
