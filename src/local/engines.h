// The registry of the loopback server's running local engines, and the
// release of every loaded model at the end of the program.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "local/inference/engine.h"
#include "rt/sync.h"

namespace tovra::local {

// Engines by model id (compared byte for byte), at most one per id. Lock
// `mu` (cancellably) to read or change `engines`; holders may keep it across
// long waits (a whole load or generation), and every other user waits.
// Only engines whose model is loaded are registered.
struct EngineRegistry {
  rt::Mutex mu;
  std::map<std::string, std::unique_ptr<inference::Engine>, std::less<>> engines;  // guarded by mu
};

// The process's one registry, made on first use: its mutex holds an event
// descriptor, and none may be opened before start-up has secured descriptors
// 0 to 2. Never destroyed, so that no static destructor can run under a
// worker that still uses an engine.
EngineRegistry& api_engines();

// Whether an engine is registered under exactly `id`. Takes the registry
// lock; never loads anything.
bool has_engine(std::string_view id);

// Takes every engine out of the registry and drops it (each frees its model
// when no run still holds it), then waits a few seconds at most for shim
// workers that are still running (abandoned runs stop within one token or
// prompt chunk), so that none is inside llama.cpp when the process ends.
// The last step of the command line, the chat harness and serving: it
// begins the end of the process (rt::begin_process_end).
void shutdown();

}  // namespace tovra::local
