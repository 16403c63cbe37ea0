// The local conversation of a run of the built-in kind: the local engine's
// conversation behind the harness session's interface.
#include "harness/session.h"
#include "harness/turn.h"
#include "local/conversation.h"
#include "local/turn.h"

namespace tovra::harness {

namespace {

// Adapts a local::Conversation, which it owns, to the session's interface; it holds no other
// state, so instructions and limits are read straight from the conversation.
class LocalRunConversation : public LocalConversation {
 public:
  explicit LocalRunConversation(local::Conversation conversation) : conversation_(std::move(conversation)) {}

  const std::string& instructions() const override { return conversation_.system; }
  std::uint64_t output_limit() const override { return conversation_.output_limit; }

  // Converts the definitions to JSON anew on each call, runs the turn on the held conversation and
  // passes its events to the sink while the turn is running. The resulting calls are moved field
  // by field into the harness's own type.
  std::vector<ToolCall> run_turn(const std::vector<driver::ToolDefinition>& definitions, TurnSink& sink) override {
    std::vector<json::Value> defs;
    defs.reserve(definitions.size());
    for (const auto& d : definitions) {
      json::Value v = json::Value::object();
      v["name"] = d.name;
      v["description"] = d.description;
      v["parameters"] = d.parameters;
      defs.push_back(std::move(v));
    }
    std::vector<local::ToolCall> calls =
        local::run_turn(conversation_, defs, [&](const json::Value& e) { forward_event(sink, e); });
    std::vector<ToolCall> out;
    out.reserve(calls.size());
    for (auto& c : calls) out.push_back(ToolCall{std::move(c.id), std::move(c.name), std::move(c.arguments)});
    return out;
  }

  void compact(std::size_t count, std::string_view summary) override {
    conversation_.compact(count, std::string(summary));
  }
  void push_tool_results(const std::vector<provider::ToolResult>& results) override {
    conversation_.push_tool_results(results);
  }
  void rebuild(std::string_view instructions, bool has_limit, std::uint64_t limit) override {
    // The flag and number become one optional; without the flag the number is ignored.
    conversation_.rebuild(std::string(instructions), has_limit ? std::optional<std::uint64_t>(limit) : std::nullopt);
  }

 private:
  local::Conversation conversation_;
};

}  // namespace

std::unique_ptr<LocalConversation> open_local_conversation(const LocalSetup& setup) {
  auto engine = local::inference::Engine::at(setup.model_id, setup.model_file);
  // Must come before create(), which takes the engine over and leaves this pointer empty.
  engine->set_context(setup.context_size);
  local::Conversation conversation =
      local::Conversation::create(std::move(engine), std::string(setup.system_prompt), *setup.messages);
  // create() is given no output limit, so the conversation is rebuilt with its own system text to
  // bring the limit in.
  conversation.rebuild(conversation.system, setup.output_limit);
  return std::make_unique<LocalRunConversation>(std::move(conversation));
}

}  // namespace tovra::harness
