// `tovra local-models serve`: the installed local models behind a small
// Ollama-compatible HTTP/1.1 server on 127.0.0.1 (GET /api/tags, POST
// /api/chat, POST /api/generate), one request per connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "local/ollama/api.h"
#include "local/ollama/generation.h"
#include "local/ollama/http.h"
#include "rt/cancel.h"

namespace tovra::local::ollama {

// Most time one connection may take, from its start to the end of its answer.
inline constexpr std::chrono::seconds kConnectionDeadline{330};

struct ServeOptions {
  uint16_t port = 11435;               // 0: the system chooses
  std::optional<std::string> model;    // serve only this installed model
  bool managed = false;                // the app supervises over stdin/stdout
};

// Everything one connection task owns or shares.
struct ConnectionContext {
  std::unique_ptr<Stream> stream;
  std::optional<std::string> restriction;
  std::shared_ptr<const RuntimeStorage> storage;
  std::shared_ptr<ManagedState> managed;  // managed listeners only
  const Backend* backend = nullptr;       // lives as long as the server
};

// The serve command: raises the soft limit on open descriptors to the hard
// one (rt::raise_descriptor_limit), checks --model, binds 127.0.0.1:PORT,
// writes "Tovra local model API listening on http://127.0.0.1:PORT" to
// standard error (and in managed mode {"type":"service","address":...} to
// standard output), then
// serves until SIGINT or SIGTERM (success), the end of the managed command
// loop (its result), or a failed accept that is not transient (its error).
// Every connection is aborted and awaited and every engine released before
// it returns. Throws the storage errors, the --model errors, "Could not bind
// the local model API on 127.0.0.1:{port}" over the OS error, and the
// signal-watch error.
void serve(const ServeOptions& options, const Backend& backend = default_backend());

// Reads, routes and answers one request, and ends a complete answer with
// Stream::finish; throws when the connection is to be dropped without an
// answer (the model store cannot be opened, a write failed).
void serve_connection(ConnectionContext ctx);

// serve_connection under the connection deadline (`deadline` from now:
// shorter only in tests); every outcome is dropped. The deadline reaches the
// connection wherever it waits, a model or data folder that stopped
// answering included.
void serve_connection_with_deadline(ConnectionContext ctx, rt::Clock::duration deadline = kConnectionDeadline);

}  // namespace tovra::local::ollama
