// yk: the flat C interface over llama.cpp that the rest of the program uses
// for local inference. It is the only code that calls llama.cpp.
//
// Plain C types go in; one heap string comes out of every call. Structured
// results and failures travel as compact JSON text: {"error": message} on
// failure. No exception crosses this interface.
//
// Threading: a handle serves one call at a time (callers serialise calls per
// handle); different handles may be used from different threads at once.
// The first yk_model_load of the process silences every llama.cpp, ggml and
// common-library log line and initialises the backends, once.
#ifndef YK_H
#define YK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A loaded GGUF model with its one inference context (and its chat
// templates when loading asked for them). Opaque.
typedef struct yk_model yk_model;

// Asked "stop now?": true stops the call. Called on the calling thread and,
// during decoding, from llama.cpp's own compute threads, so it must be cheap
// and safe from any thread. The shim keeps it only for the call it was
// passed to.
typedef bool (*yk_cancel_callback)(void * data);

// Receives one event of yk_chat as NUL-terminated JSON text, owned by the
// shim and valid only during the call. Returning false stops the chat with
// "Local inference cancelled". Called on the thread that called yk_chat.
typedef bool (*yk_event_callback)(void * data, const char * event_json);

// Releases a string returned by any yk_ function. Null does nothing. Use it
// for every returned string exactly once, and for no other pointer.
void yk_string_free(char * s);

// Releases a handle: its chat templates, its context, then its model. Null
// does nothing. Call it once, after the last call on the handle.
void yk_model_free(yk_model * h);

// Loads the GGUF file at `path` (NUL-terminated UTF-8) with a context of
// `n_ctx` tokens, on a GPU device when llama.cpp reports one, else on the
// CPU with one thread per physical core. With `with_chat_template` the
// model's default chat template is loaded too (required by yk_chat).
// `is_cancelled(data)` is tested before loading, during it and after each
// step; it may be null (never cancelled).
//
// Returns the handle, which the caller owns until yk_model_free. On failure
// returns null and stores at *error a new plain-text message (not JSON) that
// the caller frees with yk_string_free; *error is untouched on success.
// Nothing stays allocated after a failure.
yk_model * yk_model_load(const char * path, int32_t n_ctx, bool with_chat_template, yk_cancel_callback is_cancelled,
                         void * data, char ** error);

// Tokenises `text` with the model's vocabulary, letting the vocabulary add
// its BOS/EOS tokens when `add_special`, and turning special-token text into
// those single tokens. Returns {"tokens":[ids]} or {"error": message}; the
// caller frees the string with yk_string_free. Never null. Touches neither the
// context nor any callback.
char * yk_tokenize(yk_model * h, const char * text, bool add_special);

// The error text of yk_logits when a requested logit is infinite or NaN
// (JSON has no form for them), so that callers can tell that case apart.
#define YK_NON_FINITE_LOGITS "Dorvik returned non-finite logits"

// Decodes `n_tokens` token ids (1 to the context size) from a cleared context
// and returns the logits of the last position for the `n_slots` token ids
// starting at `first_slot`: {"logits":[numbers]} in id order. Requires the
// pinned decision vocabulary of 151,925 tokens. Fails with {"error": message}
// on a bad size, a cancelled or failed decode, or a non-finite logit
// (YK_NON_FINITE_LOGITS). The caller frees the string with yk_string_free.
// Never null.
char * yk_logits(yk_model * h, const int32_t * tokens, size_t n_tokens, uint32_t first_slot, size_t n_slots,
                 yk_cancel_callback is_cancelled, void * data);

// Runs one complete chat completion on a handle loaded with chat templates.
// `request` is JSON text: {"messages": [OpenAI chat messages], "limit": 1 to
// 32768 output tokens, "tools"?: [OpenAI tool definitions], "json_format"?:
// bool, "disable_thinking"?: bool}. The whole conversation is rendered with
// the model's template and decoded from a cleared context; tokens are chosen
// greedily. Each new piece of visible text goes to on_event as
// {"type":"delta","text":...} before this returns.
//
// Returns the assistant message in the OpenAI chat form ("role", "content",
// "reasoning_content"?, "tool_calls"?) plus "input_tokens", "output_tokens"
// and "truncated" (the limit was reached; "tool_calls" is then left out), or
// {"error": message}. The caller frees the string with yk_string_free. Never
// null. The handle stays usable after a failure.
char * yk_chat(yk_model * h, const char * request, yk_cancel_callback is_cancelled, void * cancel_data,
               yk_event_callback on_event, void * event_data);

#ifdef __cplusplus
}
#endif

#endif  // YK_H
