/*
 * Runs the loopback HTTP server: one loop accepts connections and waits for the other events, and
 * each connection is answered in a task of its own. serve prepares the storage, the socket, the
 * signal watches and, in managed mode, the model service, then stays in serve_loop until a signal,
 * the end of the service or a listener failure. A generation request passes the loopback check,
 * routing, parsing and the installed-model checks before serve_generation takes over its stream.
 * The connection tasks share the storage, the managed state and the backend through
 * ConnectionContext.
 */
#include "local/ollama/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>

#include "config/paths.h"
#include "local/models/catalog.h"
#include "local/models/store.h"
#include "local/ollama/service.h"
#include "rt/child.h"
#include "rt/memory.h"
#include "rt/output.h"
#include "rt/select.h"
#include "rt/signal.h"
#include "rt/task.h"
#include "support/error.h"

namespace tovra::local::ollama {

namespace {

rt::UniqueFd bind_listener(uint16_t port) {
  auto fail = [port](int err) {
    return os_error("Could not bind the local model API on 127.0.0.1:" + std::to_string(port), err);
  };
  // Non-blocking, because a connection reported as ready can be gone by the time it is accepted,
  // and the loop would then hang in accept4.
  rt::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) throw fail(errno);
  // Lets a restarted server bind again while old connections on the port are still in TIME_WAIT.
  const int on = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) throw fail(errno);
  if (::listen(fd.get(), 1024) < 0) throw fail(errno);
  return fd;
}

// For port 0 the kernel picks a free port, so the number to announce has to be read back from the
// socket.
uint16_t bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) throw Error(os_error_text(errno));
  return ntohs(addr.sin_port);
}

// accept(2) failures that say nothing about the listener: a connection that
// was reset before it was taken, an interrupted call, the network errors the
// manual says to treat like EAGAIN, and running out of descriptors or
// buffers, which passes once other connections end.
bool transient_accept_error(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where the two constants are equal, a second case label with the same value would not
    // compile.
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
    case ENOBUFS:
    case ENOMEM:
    case EMFILE:
    case ENFILE:
      return true;
    default:
      return false;
  }
}

// A connection that could not be accepted keeps the listener readable, so retrying at once would
// spin until a descriptor is free.
constexpr auto kAcceptBackOff = std::chrono::milliseconds(100);

// serve_connection up to its complete answer; a generation takes the stream
// with it.
void answer_request(ConnectionContext& ctx) {
  Stream& stream = *ctx.stream;
  HttpRequest request;
  try {
    request = read_request(stream);
  } catch (const Error& e) {
    // Returns normally after the error answer, so that serve_connection still finishes the stream
    // and the client gets to read it.
    write_error(stream, 400, e.message());
    return;
  }
  // Comes before routing, so no endpoint, not even the model list, answers a foreign page.
  if (!loopback_client(request)) {
    write_error(stream, 403, "Only loopback clients are allowed");
    return;
  }

  switch (route(request.method, request.path)) {
    case Route::unknown_endpoint: return write_error(stream, 404, "Unknown endpoint");
    case Route::method_not_allowed: return write_error(stream, 405, "Method not allowed");
    case Route::tags: {
      // The body of a GET was read within the limits and is ignored.
      const json::Value statuses = models::statuses(ctx.storage->models());
      json::Value answer = json::Value::object();
      answer["models"] = json::Value::array();
      for (auto& t : installed_tags(statuses["models"], ctx.restriction)) answer["models"].push_back(std::move(t));
      return write_response(stream, 200, answer);
    }
    case Route::generation:
      break;
  }

  GenerationRequest generation;
  try {
    generation = parse_request(request.path, request.body);
  } catch (const Error& e) {
    return write_error(stream, 400, e.message());
  }
  // Comes before the installed checks, so a restricted listener gives the same answer for another
  // model whether or not it is installed.
  if (ctx.restriction && *ctx.restriction != generation.model)
    return write_error(stream, 404, "Model is not available on this listener");
  // Only a throw matters here; the result is dropped. This lookup and the path lookup below fail
  // with the same 404.
  try {
    (void)models::manifest(generation.model);
  } catch (const Error&) {
    return write_error(stream, 404, "Model is not installed");
  }
  const models::ModelStore store = ctx.storage->models();
  try {
    (void)models::installed_path(store, generation.model);
  } catch (const Error&) {
    return write_error(stream, 404, "Model is not installed");
  }
  // The move leaves ctx.stream null, which tells serve_connection not to finish it. `stream` must
  // not be used after this call.
  serve_generation(std::move(ctx.stream), generation,
                   GenerationContext{ctx.storage, ctx.managed, ctx.backend});
}

}  // namespace

void serve_connection(ConnectionContext ctx) {
  {
    // Up to the complete answer: the linger below holds nothing of it.
    rt::RequestInProgress in_progress;
    answer_request(ctx);
  }
  if (ctx.stream) ctx.stream->finish();
}

void serve_connection_with_deadline(ConnectionContext ctx, rt::Clock::duration deadline) {
  // The deadline covers the whole connection: reading the request, answering it and lingering
  // afterwards.
  rt::CancelScope scope(rt::Clock::now() + deadline, "deadline");
  try {
    serve_connection(std::move(ctx));
  } catch (const rt::Cancelled& c) {
    // Running into this function's own deadline just ends the connection. A cancellation from
    // another scope, such as the server stopping, has to reach the task that was cancelled.
    if (c.scope != scope.token().state().get()) throw;
  } catch (const Error&) {
  }
}

namespace {

// Ends serving: the command loop first (so no new model starts), then every
// connection, then the engines.
void stop_serving(rt::Task<void>& service, rt::TaskSet<void>& connections, const Backend& backend) noexcept {
  // An ordinary listener has no service task, so there may be nothing to join.
  if (service.valid()) (void)service.abort_and_join();
  // Joining, and not only aborting, means no connection task is still running when the engines are
  // dropped.
  connections.abort_all_and_join();
  try {
    backend.shutdown();
  } catch (...) {
  }
}

void serve_loop(rt::UniqueFd listener, rt::Task<void> service, rt::SignalWatch& sigint, rt::SignalWatch& sigterm,
                const ConnectionContext& shared) {
  rt::TaskSet<void> connections;
  std::optional<rt::Clock::time_point> resume_accept;  // backing off after EMFILE/ENFILE
  for (;;) {
    enum Source { accept_ready, service_ended, connection_ended, interrupted, terminated };
    std::vector<rt::ReadySource> sources;
    // Runs parallel to `sources`: the index that select yields is looked up here, so each push to
    // one needs a push to the other.
    std::vector<Source> kinds;
    // During a back-off the timer takes the listener's place, so waiting connections do not wake
    // the loop.
    sources.push_back(resume_accept ? rt::on_timer(*resume_accept) : rt::on_fd(listener.get()));
    kinds.push_back(accept_ready);
    if (service.valid()) {
      sources.push_back(rt::on_fd(service.ready_fd()));
      kinds.push_back(service_ended);
    }
    if (!connections.empty()) {
      sources.push_back(rt::on_fd(connections.ready_fd()));
      kinds.push_back(connection_ended);
    }
    sources.push_back(rt::on_fd(sigint.fd()));
    kinds.push_back(interrupted);
    sources.push_back(rt::on_fd(sigterm.fd()));
    kinds.push_back(terminated);

    // Choosing at random among the ready sources keeps a steady flow of new connections from
    // holding off a signal or the end of the service.
    switch (kinds[rt::pick_random(rt::select(sources))]) {
      case accept_ready: {
        resume_accept.reset();
        rt::UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
          const int err = errno;
          // Both errors are also in the transient list, so the next line leaves the switch and the
          // following round waits on the timer.
          if (err == EMFILE || err == ENFILE) resume_accept = rt::Clock::now() + kAcceptBackOff;
          if (transient_accept_error(err)) break;
          if (service.valid()) (void)service.abort_and_join();
          connections.abort_all();
          throw Error(os_error_text(err));
        }
        ConnectionContext ctx{std::make_unique<Socket>(std::move(fd)), shared.restriction, shared.storage,
                              shared.managed, shared.backend};
        try {
          // The task owns the context and with it the socket; the lambda is mutable because it
          // moves the context on.
          connections.spawn("connection", [ctx = std::move(ctx)]() mutable {
            serve_connection_with_deadline(std::move(ctx));
          });
        } catch (const Error&) {
          // No thread for it now (too many connections): this one is closed
          // unanswered, and the server goes on, as after EMFILE.
        }
        break;
      }
      case service_ended: {
        // The outcome is held until everything else has stopped; get then rethrows the error of a
        // failed service to the caller of serve.
        rt::TaskOutcome<void> outcome = service.join();
        stop_serving(service, connections, *shared.backend);
        std::move(outcome).get();
        return;
      }
      // Takes a finished task out of the set and drops its outcome, so a failed connection does
      // not end the server.
      case connection_ended:
        (void)connections.try_next_finished();
        break;
      case interrupted:
      case terminated:
        stop_serving(service, connections, *shared.backend);
        return;
    }
  }
}

}  // namespace

void serve(const ServeOptions& options, const Backend& backend) {
  // Each connection holds a socket and the events of its task: a default
  // soft limit of 1024 would let idle clients starve the server.
  rt::raise_descriptor_limit();
  rt::start_idle_trim();
  auto storage = std::make_shared<const RuntimeStorage>(
      RuntimeStorage{config::models_dir(), config::ModelLocationStore::create(config::data_dir())});
  // Throws before the port is opened if the listener's one model is not installed.
  if (options.model) (void)models::installed_path(storage->models(), *options.model);

  rt::UniqueFd listener = bind_listener(options.port);
  // Both watches exist before the address is announced, so whoever reads it can already stop the
  // server with a signal.
  rt::SignalWatch sigterm(SIGTERM);
  rt::SignalWatch sigint(SIGINT);
  const std::string address = "http://127.0.0.1:" + std::to_string(bound_port(listener.get()));
  static rt::Output standard_error(2);
  (void)standard_error.write_line("Tovra local model API listening on " + address);

  // A template with no stream: serve_loop copies the other members for each connection. It points
  // to the caller's backend, which must live until serve returns.
  ConnectionContext shared{nullptr, options.model, storage, nullptr, &backend};
  rt::Task<void> service;
  if (options.managed) {
    json::Value line = json::Value::object();
    line["type"] = "service";
    line["address"] = address;
    // The socket is already listening, so a client that connects on reading this line is queued
    // until the loop accepts it.
    emit(line);
    shared.managed = std::make_shared<ManagedState>();
    // The task captures its own copies, the backend included, and does not depend on the locals of
    // serve.
    service = rt::spawn("model-service", [managed = shared.managed, storage, backend] {
      run_model_service(managed, storage, backend);
    });
  }
  serve_loop(std::move(listener), std::move(service), sigint, sigterm, shared);
}

}  // namespace tovra::local::ollama
