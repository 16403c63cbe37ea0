#include "main/agent.h"

#include <malloc.h>

#include <exception>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "main/agent_methods.h"
#include "rt/line_reader.h"
#include "rt/memory.h"
#include "rt/task.h"
#include "support/json_write.h"

namespace tovra::main {

namespace {

// Requests may carry whole conversations; anything longer is refused
// before it is buffered in full.
constexpr size_t kLineLimit = 3'000'000;

constexpr std::string_view kInlinePrefix = "providers.";

std::string error_line(const std::string& id, const std::string& message) {
  json::Value line = json::Value::object();
  line["id"] = id;
  line["type"] = "error";
  line["message"] = message;
  return json::dump_line(line);
}

// Runs one method and captures how it ended. Cancelled is not caught: an
// aborted request must unwind without a reply.
AgentOutcome run_handler(const AgentHandler& handler, const Request& request, const EventSink& sink) {
  try {
    return std::visit([](auto&& result) -> AgentOutcome { return std::move(result); }, handler(request, sink));
  } catch (const Error& e) {
    return e;
  } catch (const std::exception& e) {
    // A fault outside the error type still answers the request, so the app
    // never waits for a reply that cannot come.
    return Error(e.what());
  }
}

void discard_event(json::Value) {}

// The loop's handling of `cancel`: stop the target first, so its
// "cancelled" line follows everything it had queued, then answer.
void cancel(const Request& request, std::map<std::string, rt::Task<void>>& active, const AgentSender& sender) {
  const json::Value* target = nullptr;
  if (request.params.is_object()) {
    auto it = request.params.find("requestId");
    if (it != request.params.end()) target = &*it;
  }
  if (target && target->is_string()) {
    const auto& name = target->get_ref<const std::string&>();
    auto entry = active.find(name);
    if (entry != active.end()) {
      rt::Task<void> task = std::move(entry->second);
      active.erase(entry);
      task.abort_and_join("cancelled");
      json::Value line = json::Value::object();
      line["id"] = name;
      line["type"] = "cancelled";
      sender.send(json::dump_line(line));
    }
  }
  sender.send(agent_reply(request.id, json::Value::object()));
}

// One line of the loop, once the ended tasks are out of the map: a refusal,
// a cancel, an inline method, or a new request task.
void handle_line(const std::string& line, std::map<std::string, rt::Task<void>>& active, const AgentSender& sender,
                 const std::shared_ptr<const AgentHandler>& methods) {
  // Held until the request's task has ended (it travels with the task).
  rt::RequestInProgress in_progress;
  Request request;
  try {
    request = Request::parse(line);
  } catch (const Error&) {
    sender.send(error_line("", "Invalid request JSON."));
    return;
  }
  if (active.contains(request.id)) {
    sender.send(error_line(request.id, "Request ID is already active."));
    return;
  }
  if (request.method == "cancel") {
    cancel(request, active, sender);
    return;
  }
  if (request.method.starts_with(kInlinePrefix)) {
    sender.send(agent_reply(request.id, run_handler(*methods, request, discard_event)));
    return;
  }
  std::string key = request.id;
  try {
    active.emplace(key, rt::spawn("agent-request", [request = std::move(request), task_sender = sender, methods,
                                                    in_progress = std::move(in_progress)]() mutable {
                     run_agent_request(std::move(request), std::move(task_sender), *methods);
                   }));
  } catch (const Error& e) {
    // No thread for it: the request fails alone and the loop goes on.
    sender.send(agent_reply(key, e));
  }
}

[[noreturn]] void rethrow_writer_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error("The agent's output writer failed.", {e.what()});
  } catch (...) {
    throw Error("The agent's output writer failed.");
  }
}

}  // namespace

Request Request::parse(std::string_view line) {
  json::Document doc(line);
  Request request;
  json::RecordReader reader("Request");
  reader.field("id", json::Need::Required, request.id)
      .field("method", json::Need::Required, request.method)
      .field("params", json::Need::Default, request.params);
  reader.read(doc.root());
  return request;
}

std::string agent_reply(const std::string& id, AgentOutcome outcome) {
  if (const auto* error = std::get_if<Error>(&outcome)) return error_line(id, error->message());
  if (auto* value = std::get_if<json::Value>(&outcome)) {
    json::Value line = json::Value::object();
    line["id"] = id;
    line["type"] = "result";
    line["result"] = std::move(*value);
    return json::dump_line(line);
  }
  // The members of the value form above, in its order and with its escapes,
  // put around the result's text where it stands: a large result is not
  // copied.
  std::string prefix = "{\"id\":";
  json::write_string(prefix, id, json::Controls::lines);
  prefix += ",\"type\":\"result\",\"result\":";
  std::string line = std::move(std::get<json::LineText>(outcome).text);
  line.insert(0, prefix);
  line += '}';
  return line;
}

void send_agent_event(const std::string& id, const AgentSender& sender, json::Value event) {
  if (!event.is_object()) return;
  event["id"] = id;
  sender.send(json::dump_line(event));
}

void write_agent_output(AgentReceiver receiver, rt::Output& output) {
  for (;;) {
    std::optional<std::string> line = receiver.recv();
    if (!line) return;
    // A reply is its request's until it is written.
    rt::RequestInProgress writing;
    if (!output.write_line(*line)) {
      // Nothing more can reach the app; later sends are dropped at once.
      receiver.close();
      if (auto e = output.error()) throw *e;
      throw Error("Standard output is closed.");
    }
  }
}

void run_agent_request(Request request, AgentSender sender, const AgentHandler& handler) {
  EventSink forward = [&request, &sender](json::Value event) {
    send_agent_event(request.id, sender, std::move(event));
  };
  sender.send(agent_reply(request.id, run_handler(handler, request, forward)));
}

void run_agent_on(std::unique_ptr<harness_client::ByteSource> input, std::shared_ptr<rt::Output> output,
                  AgentHandler handler) {
  auto methods = std::make_shared<const AgentHandler>(std::move(handler));
  auto [sender, receiver] = rt::unbounded<std::string>();
  rt::Task<void> writer = rt::spawn("agent-writer", [receiver = std::move(receiver), output]() mutable {
    write_agent_output(std::move(receiver), *output);
  });
  harness_client::BufReader reader(std::move(input), harness_client::BufReader::kCapacity);
  // Only this loop touches the map, so it needs no lock.
  std::map<std::string, rt::Task<void>> active;

  // A read failure throws out of here at once: tasks and writer are dropped
  // (aborted without waiting), and queued lines may be lost.
  while (std::optional<std::string> line = harness_client::read_line(reader, kLineLimit)) {
    // Handles of ended tasks leave the map now; their state is torn down
    // only after this line is dispatched, off the way of its reply.
    std::vector<rt::Task<void>> ended;
    for (auto it = active.begin(); it != active.end();) {
      if (it->second.finished()) {
        ended.push_back(std::move(it->second));
        it = active.erase(it);
      } else {
        ++it;
      }
    }
    handle_line(*line, active, sender, methods);
    for (auto& task : ended) task.abort_and_join();
  }

  for (auto& entry : active) entry.second.abort("end of input");
  for (auto& entry : active) entry.second.abort_and_join("end of input");
  active.clear();
  sender.reset();
  rt::TaskOutcome<void> written = writer.join();
  if (written.failed()) rethrow_writer_failure(written.error);
  if (written.aborted()) throw Error("The agent's output writer was stopped.");
}

void run_agent() {
  // Every request opens the state databases afresh, and each connection takes
  // a few hundred KB (lookaside, page cache) that it frees when it closes.
  // With the default threshold of 128 KB the allocator hands that back to the
  // system at the end of each request and the next one faults it in again,
  // page by page; keeping up to a few MB free in each arena avoids it.
  // The idle trim (rt/memory.h) gives those back too, but only once the
  // agent is idle after its resident size grew by megabytes (a large
  // listing or chat), not after ordinary requests.
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
  rt::start_idle_trim();
  auto input = std::make_unique<harness_client::PrivateStdin>();
  // The process's writer of descriptor 1 is never destroyed.
  std::shared_ptr<rt::Output> output(&rt::stdout_writer(), [](rt::Output*) {});
  run_agent_on(std::move(input), std::move(output), handle_agent_request);
}

}  // namespace tovra::main
