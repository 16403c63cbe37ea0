// The method table of `tovra --agent`, and the builder of the models
// service that the agent and the provider commands share.
#pragma once

#include "main/agent.h"
#include "models_service/models_service.h"
#include "support/json.h"
#include "support/version.h"

namespace tovra::main {

// What `health` reports: the program, its version, the agent protocol's
// version and the file name of the chat harness beside the executable.
inline constexpr int kProtocolVersion = 2;
inline constexpr const char* kHarnessFileName = "tovra-harness";

// {"name":"tovra","version":"0.1.1","protocolVersion":2,"harness":"tovra-harness"}.
json::Value health_record();

// A models service built from the environment: data folder, Keychain
// service name, the model folder (read twice) and the data folder again.
// Opens the model-locations database to read the saved storage folder;
// keeps nothing open. Throws "A Keychain service name is required.", "The
// saved model storage folder is invalid. Choose a folder in Settings." or
// the database's errors. Thread-safe while nobody changes the environment.
models_service::ModelsService models_service();

// Serves one agent request and returns its result (models.list as its line
// text, every other method as a value), or throws tovra::Error
// with the request's failure (the transport replies with its message).
// Builds a fresh models service for every method except the "modelStorage."
// ones, so its failure fails `health` too. The two install methods first
// take "model-storage.lock" in the data folder shared, without waiting
// ("Model storage is in use. ..." when a storage change holds it), and hold
// it until the call ends. `events` receives the method's
// intermediate events. Blocking waits inside honour the caller's
// cancellation scope (a Cancelled propagates). Thread-safe.
AgentResult handle_agent_request(const Request& request, const EventSink& events);

}  // namespace tovra::main
