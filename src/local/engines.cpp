#include "local/engines.h"

#include <chrono>
#include <mutex>

#include "rt/offload.h"

namespace tovra::local {

EngineRegistry& api_engines() {
  static EngineRegistry* const registry = new EngineRegistry;
  return *registry;
}

bool has_engine(std::string_view id) {
  EngineRegistry& registry = api_engines();
  std::lock_guard lock(registry.mu);
  return registry.engines.find(id) != registry.engines.end();
}

void shutdown() {
  // A model's file lock is let go through its folder's cleanups: a disk
  // that does not answer must not hold the end.
  rt::begin_process_end();
  {
    std::map<std::string, std::unique_ptr<inference::Engine>, std::less<>> taken;
    EngineRegistry& registry = api_engines();
    std::lock_guard lock(registry.mu);
    taken.swap(registry.engines);
  }
  native::wait_for_workers(std::chrono::seconds(10));
}

}  // namespace tovra::local
