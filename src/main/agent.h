// `tovra --agent`: the newline-delimited JSON transport between the app and
// this executable. One reader loop on standard input dispatches requests;
// "providers." methods run inline, one at a time, every other method in a
// task of its own; one writer task owns standard output.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "models_service/models_service.h"
#include "rt/channel.h"
#include "rt/output.h"
#include "rt/private_stdin.h"
#include "support/error.h"
#include "support/json.h"
#include "support/json_write.h"

namespace tovra::main {

// One request line: {id, method, params} or [id, method, params?].
struct Request {
  std::string id;
  std::string method;
  json::Value params;  // null when not given

  // Parses one line strictly: a single JSON value with only white space
  // around it, at most 127 levels deep, no byte order mark, `id` and
  // `method` strings, declared keys not repeated, at most three array
  // elements. Other keys are ignored. Throws tovra::Error on any fault.
  static Request parse(std::string_view line);
};

using EventSink = models_service::EventSink;

// The output queue: many senders, one receiver (the writer task), unbounded.
// It carries each line's text (json::dump_line, no newline), written by its
// sender, so a large reply is never held as a tree and as text at once.
using AgentSender = rt::Sender<std::string>;
using AgentReceiver = rt::Receiver<std::string>;

// What a method answers: its result value, or the result's text already
// written for the line (json::LineText).
using AgentResult = models_service::Answer;

// What a method gave: its result (as a value or as text), or its error.
using AgentOutcome = std::variant<json::Value, json::LineText, Error>;

// The method table the transport calls. Returns the result or throws
// tovra::Error; a Cancelled thrown from a wait means the request was aborted.
using AgentHandler = std::function<AgentResult(const Request&, const EventSink&)>;

// Runs the transport on the process's standard input and output with the
// real method table. Returns when standard input ends at a line boundary
// (after every task has been aborted and every queued line written) or
// throws the error that ended it: a read failure at once, or the first
// failure to write standard output, reported when the input has ended.
void run_agent();

// The transport over any byte source and writer, with `handler` as the
// method table; run_agent is this over PrivateStdin, the stdout writer and
// handle_agent_request. Same results and errors as run_agent. After a read
// failure the request tasks and the writer are aborted but not awaited, so
// they share ownership of `output` and of a copy of `handler`.
void run_agent_on(std::unique_ptr<harness_client::ByteSource> input, std::shared_ptr<rt::Output> output,
                  AgentHandler handler);

// The body of one request task: runs the handler with the forwarding sink
// and queues the reply through `sender`. A Cancelled from the handler
// propagates (the request gets no reply). Never throws anything else.
void run_agent_request(Request request, AgentSender sender, const AgentHandler& handler);

// The text of the line {"id","type":"result","result"} for a result (its
// text placed as it stands), {"id","type":"error","message"} with the
// error's own message (no causes) for an error: json::dump_line's text,
// without the newline.
std::string agent_reply(const std::string& id, AgentOutcome outcome);

// Sets the member "id" of `event` to `id` (replaced where it stands, else
// added last) and queues it as its line's text. A closed queue drops it
// silently; a value that is not an object is dropped too.
void send_agent_event(const std::string& id, const AgentSender& sender, json::Value event);

// The writer: takes every queued line and writes it to `output` with its
// newline. Returns once every sender is gone and the queue is
// empty; throws the first write failure (tovra::Error with the OS text),
// after which the receiver is dropped so later sends are discarded.
void write_agent_output(AgentReceiver receiver, rt::Output& output);

}  // namespace tovra::main
