// The parent's side of a chat run: the chat harness started as a child
// process, given its run input and read event by event.
#pragma once

#include <functional>

#include "provider/chat_request.h"
#include "rt/harness_events.h"
#include "support/json.h"

namespace tovra::harness_client {

// Receives each progress event of the child ("delta", "usage", "activity",
// "tool_start", "tool_end") whole, in the order the child wrote them.
using ChatEventCallback = std::function<void(json::Value event)>;

// Runs `request` in a child "tovra-harness chat" beside this executable:
// finds the saved connection named by its connectionId (a decision kind is
// "Choose an LLM provider for chat."), reads its API key (not for the local
// kind "tovra"), starts the child with standard error discarded, writes the
// run input as one line, hands every progress event to `on_event` and ends
// with the child's terminal event and exit status (its input and output are
// closed before its exit is awaited). Throws tovra::Error with the run's
// failure: the child's own "error" message, "The harness failed.",
// "The run was cancelled.", "Invalid harness event.", "Unexpected harness
// event.", "tovra-harness exited unexpectedly.", "The harness disconnected
// before completing the response.", "Could not start tovra-harness. Build
// both binaries with make build.", the line reader's, registry's and key
// store's messages. Cancellable at every wait: the child's pipes are then
// closed (its cancellation; it is never signalled) and a background reaper
// collects it. An exception thrown by `on_event` ends the run the same way
// and passes on. Thread-safe; each call has its own child.
void run_chat(const provider::ChatRequest& request, const ChatEventCallback& on_event);

}  // namespace tovra::harness_client
