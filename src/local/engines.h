// The registry of running local engines. Each engine holds native model
// handles that must be released before the process ends.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tovra::local {

// A running local engine; destroying the last reference frees its handles.
class Engine {
 public:
  virtual ~Engine() = default;
};

// Thread-safe map of the engines that the loopback API and local chats share.
class EngineRegistry {
 public:
  // Adds `engine` under `key`, replacing (and dropping) any engine there.
  void put(const std::string& key, std::shared_ptr<Engine> engine);
  // The engine under `key`, or null.
  std::shared_ptr<Engine> get(const std::string& key) const;
  size_t size() const;
  // Takes every engine out and drops the registry's reference to it; an
  // engine no one else holds is freed before this returns.
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<Engine>>> engines_;
};

// The process's one registry.
extern EngineRegistry API_ENGINES;

// Empties API_ENGINES: the last step of the command line and the chat harness.
void shutdown();

}  // namespace tovra::local
