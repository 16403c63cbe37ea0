#include "local/engines.h"

#include <chrono>
#include <mutex>

namespace tovra::local {

EngineRegistry& API_ENGINES = *new EngineRegistry;

bool has_engine(std::string_view id) {
  std::lock_guard lock(API_ENGINES.mu);
  return API_ENGINES.engines.find(id) != API_ENGINES.engines.end();
}

void shutdown() {
  {
    std::map<std::string, std::unique_ptr<inference::Engine>, std::less<>> taken;
    std::lock_guard lock(API_ENGINES.mu);
    taken.swap(API_ENGINES.engines);
  }
  native::wait_for_workers(std::chrono::seconds(10));
}

}  // namespace tovra::local
