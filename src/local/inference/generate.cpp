/*
 * Runs one chat completion on a registered engine and streams its text to a channel. The registry
 * lock is taken first and held to the end, so calls run one after another. The engine is found or
 * loaded, the messages are converted to literal form, and a ChatRun is then polled beside the
 * receiver's closing until its final result arrives. The usage figures are read from that result.
 */
#include "local/inference/generate.h"

#include <mutex>

#include "local/conversation.h"
#include "local/engines.h"
#include "local/models/catalog.h"
#include "local/native/native.h"
#include "rt/select.h"

namespace tovra::local::inference {

namespace {

uint64_t usage_count(const json::Value& result, const char* key, const char* missing) {
  auto it = result.find(key);
  // Accepts signed and unsigned integers but no negative: 12 passes, while -1, 3.5 or a missing
  // key throws.
  if (it == result.end() || !it->is_number_integer() || (it->is_number_integer() && !it->is_number_unsigned() &&
                                                          it->get<int64_t>() < 0)) {
    throw Error(missing);
  }
  return it->get<uint64_t>();
}

}  // namespace

Usage generate(const models::ModelStore& store, std::string_view id, const std::vector<TextMessage>& messages,
               rt::Sender<std::string> deltas, uint64_t context, uint64_t limit, bool json_format) {
  // Declared first, so that the deltas are dropped after the registry lock.
  rt::Sender<std::string> out = std::move(deltas);
  EngineRegistry& registry = api_engines();
  std::lock_guard lock(registry.mu);
  auto& engines = registry.engines;

  auto found = engines.find(id);
  // The context is fixed when a model loads, so a different one needs a new engine. The old entry
  // is dropped before the new load starts.
  if (found != engines.end() && found->second->context() != context) {
    engines.erase(found);
    found = engines.end();
  }
  if (found == engines.end()) {
    std::unique_ptr<Engine> engine = Engine::create(store, id);
    engine->set_context(context);
    // Loaded before it is registered, so a failed load leaves no entry behind.
    engine->model();
    found = engines.emplace(std::string(id), std::move(engine)).first;
  }
  Engine& engine = *found->second;

  json::Value converted = json::Value::array();
  for (const auto& m : messages) {
    if (m.role != "user" && m.role != "assistant" && m.role != "system") {
      throw Error("Invalid local model message role.");
    }
    literal_message(converted, m.role, m.content);
  }
  std::shared_ptr<native::Model> model = engine.model();

  json::Value request = json::Value::object();
  request["messages"] = std::move(converted);
  request["json_format"] = json_format;
  request["limit"] = limit;
  request["disable_thinking"] = models::manifest(id).disable_thinking;

  native::ChatRun run(std::move(model), request);
  // The order matters: index 0 is the run, index 1 the closed receiver tested below.
  const rt::ReadySource sources[] = {rt::on_fd(run.ready_fd()), rt::on_fd(out.closed_fd())};
  json::Value result;
  for (bool done = false; !done;) {
    const auto ready = rt::select(sources);
    // When both are ready either may be picked, so a closed receiver can go unnoticed for a round;
    // the test after the loop catches a run that ends first.
    if (rt::pick_random(ready) == 1) throw Error("Generation cancelled");
    // Empties the queue on each wake-up, as several messages may be waiting.
    while (auto m = run.try_next()) {
      if (auto* e = std::get_if<native::RunMessage::Event>(&m->item)) {
        const json::Value& v = e->value;
        auto it = v.is_object() ? v.find("text") : v.end();
        if (v.is_object() && it != v.end() && it->is_string()) out.send(it->get<std::string>());
        continue;
      }
      result = native::final_result(std::get<native::RunMessage::Final>(m->item));
      done = true;
      break;
    }
    // Asked only after the queue is drained, so a final message already queued still counts.
    if (!done && run.disconnected()) throw Error("The local inference worker disconnected");
  }
  if (out.is_closed()) throw Error("Generation cancelled");

  Usage usage;
  usage.input_tokens = usage_count(result, "input_tokens", "Missing local input usage");
  usage.output_tokens = usage_count(result, "output_tokens", "Missing local output usage");
  auto truncated = result.find("truncated");
  if (truncated == result.end() || !truncated->is_boolean()) throw Error("Missing local finish reason");
  usage.truncated = truncated->get<bool>();
  return usage;
}

}  // namespace tovra::local::inference
