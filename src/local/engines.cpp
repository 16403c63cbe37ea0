#include "local/engines.h"

#include <algorithm>

namespace tovra::local {

EngineRegistry API_ENGINES;

void EngineRegistry::put(const std::string& key, std::shared_ptr<Engine> engine) {
  std::shared_ptr<Engine> old;  // declared first: the replaced engine is freed after the lock is released
  std::lock_guard lock(mu_);
  auto it = std::find_if(engines_.begin(), engines_.end(), [&](auto& e) { return e.first == key; });
  if (it == engines_.end()) {
    engines_.emplace_back(key, std::move(engine));
  } else {
    old = std::move(it->second);
    it->second = std::move(engine);
  }
}

std::shared_ptr<Engine> EngineRegistry::get(const std::string& key) const {
  std::lock_guard lock(mu_);
  for (auto& [k, e] : engines_)
    if (k == key) return e;
  return nullptr;
}

size_t EngineRegistry::size() const {
  std::lock_guard lock(mu_);
  return engines_.size();
}

void EngineRegistry::clear() {
  std::vector<std::pair<std::string, std::shared_ptr<Engine>>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(engines_);
  }
  // `taken` goes out of scope here, outside the lock, freeing the engines.
}

void shutdown() { API_ENGINES.clear(); }

}  // namespace tovra::local
