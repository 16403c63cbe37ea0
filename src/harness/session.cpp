/*
 * Keeps a run's message list aligned with the conversation that is really sent. Compaction and
 * tool results change the native or local conversation first and the message list after it, so
 * that a refusal by the former leaves the list as it was. For a native run, native_positions_ ties
 * the two together: compaction looks up its cut point there, so record_native_boundary must follow
 * each append.
 */
#include "harness/session.h"

#include <utility>

namespace tovra::harness {

namespace {

std::vector<driver::Message> driver_messages(const provider::ChatRequest& request) {
  std::vector<driver::Message> out;
  out.reserve(request.messages.size());
  for (const provider::Message& m : request.messages) out.push_back(driver_message(m));
  return out;
}

}  // namespace

driver::Message driver_message(const provider::Message& m) {
  if (m.role == "assistant") {
    driver::AssistantMessage a;
    if (!m.content.empty()) a.parts.emplace_back(driver::Text{m.content});
    return a;
  }
  return driver::UserMessage{{driver::Text{m.content}}};
}

// Initialisers run in the order the members are declared, so input_ is filled before messages_
// reads it, and the positions are taken from native before it is moved away.
Session::Session(Input input, native::Session native, std::optional<compaction::Compaction> compaction,
                 OutputLimit output_limit)
    : input_(std::move(input)),
      compaction_(std::move(compaction)),
      output_limit_(output_limit),
      messages_(driver_messages(input_.request)),
      native_positions_(native.positions()),
      native_(std::move(native)) {}

Session::Session(Input input, std::unique_ptr<LocalConversation> local,
                 std::optional<compaction::Compaction> compaction, OutputLimit output_limit)
    : input_(std::move(input)),
      compaction_(std::move(compaction)),
      output_limit_(output_limit),
      messages_(driver_messages(input_.request)),
      local_(std::move(local)) {}

bool Session::compact_conversation() {
  if (!compaction_) return false;
  auto found = compaction::summarize(*compaction_, messages_);
  if (!found) return false;
  const auto& [boundary, summary] = *found;
  if (native_) {
    const std::size_t c = native_positions_.at(boundary);
    const std::size_t d = native_->compact_prefix(c, summary);
    std::vector<std::size_t> positions{d};
    // Every kept position shifts by the same amount, so that the first kept message starts right
    // after the summary at d. With positions {0, 2, 5, 9}, boundary 2 and d = 0, c is 5 and the
    // result is {0, 1, 5}: the summary, the kept message and the total length.
    for (std::size_t i = boundary; i < native_positions_.size(); ++i) positions.push_back(native_positions_[i] - c + d + 1);
    native_positions_ = std::move(positions);
  } else if (local_) {
    local_->compact(boundary, summary);
  }
  messages_.erase(messages_.begin(), messages_.begin() + static_cast<std::ptrdiff_t>(boundary));
  messages_.insert(messages_.begin(), driver::UserMessage{{driver::Text{summary}}});
  // compact does not refresh the local message list, so it is rebuilt here. Passing true with the
  // current limit keeps that limit instead of the 2,048 default.
  if (local_) local_->rebuild(local_->instructions(), true, local_->output_limit());
  return true;
}

void Session::record_native_boundary() {
  if (native_) native_positions_.push_back(native_->conversation().size());
}

void Session::results(const std::vector<provider::ToolResult>& records) {
  // Converted first, so that a record the driver refuses leaves both forms
  // of the conversation as they were.
  driver::UserMessage message;
  for (const provider::ToolResult& record : records) message.parts.emplace_back(native::tool_result_part(record));
  if (local_) local_->push_tool_results(records);
  else if (native_) native_->results(records);
  messages_.push_back(std::move(message));
  record_native_boundary();
}

void Session::configure(std::string_view instructions) {
  if (local_) {
    // kDefault and kNone both pass false here, so a local run treats them alike.
    local_->rebuild(instructions, output_limit_.kind == OutputLimit::Kind::kLimit, output_limit_.value);
    return;
  }
  if (!native_) return;
  native_->set_instructions(instructions);
  // kDefault matches neither branch and leaves the native conversation's limit untouched.
  if (output_limit_.kind == OutputLimit::Kind::kLimit) native_->set_output_limit(output_limit_.value);
  else if (output_limit_.kind == OutputLimit::Kind::kNone) native_->set_output_limit(std::nullopt);
}

}  // namespace tovra::harness
