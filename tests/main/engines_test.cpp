#include "local/engines.h"

#include <gtest/gtest.h>

namespace {

struct CountingEngine : tovra::local::Engine {
  explicit CountingEngine(int* alive) : alive(alive) { ++*alive; }
  ~CountingEngine() override { --*alive; }
  int* alive;
};

TEST(EngineRegistry, ShutdownFreesEveryEngineNoOneElseHolds) {
  int alive = 0;
  tovra::local::EngineRegistry registry;
  registry.put("a", std::make_shared<CountingEngine>(&alive));
  auto held = std::make_shared<CountingEngine>(&alive);
  registry.put("b", held);
  // Replacing an entry drops the old engine.
  registry.put("a", std::make_shared<CountingEngine>(&alive));
  EXPECT_EQ(alive, 2);
  EXPECT_EQ(registry.size(), 2u);

  registry.clear();
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_EQ(registry.get("a"), nullptr);
  // Only the engine someone still holds survives the registry.
  EXPECT_EQ(alive, 1);
  held.reset();
  EXPECT_EQ(alive, 0);
}

}  // namespace
