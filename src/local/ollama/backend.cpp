/*
 * Implements the backend's operations on the engine registry shared through api_engines().
 * Evicting, starting and stopping change the registry under its mutex, while generate() only
 * converts messages and token counts around inference::generate. default_backend() hands them out
 * as one table of functions.
 */
#include <mutex>

#include "local/engines.h"
#include "local/inference/engine.h"
#include "local/inference/generate.h"
#include "local/ollama/generation.h"

namespace tovra::local::ollama {

namespace {

bool registered(std::string_view id) { return local::has_engine(id); }

void evict_others(std::string_view keep) {
  // Dropped after the lock is released: freeing a model can take a while.
  std::vector<std::unique_ptr<inference::Engine>> dropped;
  EngineRegistry& registry = api_engines();
  // Declared after `dropped`, so it is destroyed, and the mutex unlocked, before the engines are
  // freed.
  std::lock_guard lock(registry.mu);
  for (auto it = registry.engines.begin(); it != registry.engines.end();) {
    if (it->first == keep) {
      ++it;
      continue;
    }
    dropped.push_back(std::move(it->second));
    // erase() returns the next entry, so only the kept entry advances the iterator itself.
    it = registry.engines.erase(it);
  }
}

GenerationSummary generate(const models::ModelStore& store, std::string_view id, const std::vector<Message>& messages,
                           rt::Sender<std::string> deltas, uint64_t context, uint64_t limit, bool json) {
  std::vector<inference::TextMessage> text;
  text.reserve(messages.size());
  for (const auto& m : messages) text.push_back({m.role, m.content});
  const inference::Usage usage = inference::generate(store, id, text, std::move(deltas), context, limit, json);
  return {usage.input_tokens, usage.output_tokens, usage.truncated};
}

// Holds the registry for the whole load, so generations and other starts
// wait for it.
void start(const models::ModelStore& store, std::string_view id) {
  EngineRegistry& registry = api_engines();
  std::lock_guard lock(registry.mu);
  // Starting a registered model again does nothing.
  if (registry.engines.find(id) != registry.engines.end()) return;
  std::unique_ptr<inference::Engine> engine = inference::Engine::create(store, id);
  (void)engine->model();
  // Reached only when creating the engine and getting its model did not throw, so a failed start
  // leaves no entry behind.
  registry.engines.emplace(std::string(id), std::move(engine));
}

void stop(std::string_view id) {
  // Outlives the lock below, so the engine is freed with the registry unlocked.
  std::unique_ptr<inference::Engine> dropped;
  EngineRegistry& registry = api_engines();
  std::lock_guard lock(registry.mu);
  if (auto it = registry.engines.find(id); it != registry.engines.end()) {
    dropped = std::move(it->second);
    registry.engines.erase(it);
  }
}

}  // namespace

const Backend& default_backend() {
  static const Backend backend{registered, evict_others, generate, start, stop, [] { local::shutdown(); }};
  return backend;
}

}  // namespace tovra::local::ollama
