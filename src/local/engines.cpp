#include "local/engines.h"

#include <chrono>
#include <mutex>

namespace tovra::local {

EngineRegistry& api_engines() {
  static EngineRegistry* const registry = new EngineRegistry;
  return *registry;
}

bool has_engine(std::string_view id) {
  std::lock_guard lock(api_engines().mu);
  return api_engines().engines.find(id) != api_engines().engines.end();
}

void shutdown() {
  {
    std::map<std::string, std::unique_ptr<inference::Engine>, std::less<>> taken;
    std::lock_guard lock(api_engines().mu);
    taken.swap(api_engines().engines);
  }
  native::wait_for_workers(std::chrono::seconds(10));
}

}  // namespace tovra::local
