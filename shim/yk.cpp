// The llama.cpp shim. Compiled on its own, with llama.cpp's include paths and
// its vendored JSON library, because that library cannot share a translation
// unit with the one the rest of the program uses.
#include "yk.h"
#include "yk_cpu.h"
#include "yk_pages.h"
#include "yk_text.h"

#include <chat.h>
#include <common.h>
#include <ggml-backend.h>
#include <json.h>
#include <llama.h>
#include <log.h>
#include <sampling.h>
#include <unicode.h>

// llama.cpp's own headers of the memory kinds below, for the one thing its
// public interface cannot do: wiping the cells of a range, not the whole
// cache. They come from the pinned llama.cpp tree the shim is built with.
#include <llama-context.h>
#include <llama-kv-cache-iswa.h>
#include <llama-kv-cache.h>
#include <llama-memory-hybrid-iswa.h>
#include <llama-memory-hybrid.h>
#include <llama-memory-recurrent.h>
#include <llama-model.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <vector>

// The K and V data of one attention layer of the context's memory: a row per
// cell, or with `v_trans` V held as a row per channel with a column per cell.
// V is null where the layer keeps none.
struct CellData {
  ggml_tensor * k = nullptr;
  ggml_tensor * v = nullptr;
  bool v_trans = false;
  uint32_t cells = 0;
};

// Bytes [offset, offset + size) of one tensor of recurrent or convolution
// state.
struct StateSpan {
  ggml_tensor * t = nullptr;
  size_t offset = 0;
  size_t size = 0;
};

struct yk_model {
  llama_model * model = nullptr;
  llama_context * context = nullptr;
  common_chat_templates * templates = nullptr;
  // The context's ggml workers, kept from graph to graph: without them ggml
  // starts and joins its threads for every graph, which is most of a
  // generated token's cost on a small model. Idle workers sleep. Freed with
  // the handle, after the context that uses them.
  common_threadpools threadpools;
  int32_t n_ctx = 0;
  // Set while a call runs and left set when it fails: its memory may then
  // hold anything, non-finite values among them.
  bool memory_suspect = false;
  // Every attention layer's data, for wiping a range of cells; false when
  // the memory is of a kind the shim cannot wipe by range, which is then
  // wiped whole before every call.
  bool cells_known = false;
  std::vector<CellData> cell_data;
  // Cells [0, stale_cells) may hold data of an earlier call; every cell past
  // them is zero. A call fills its cells from 0 in order of position.
  uint32_t stale_cells = 0;
  // The cells the running call has written.
  uint32_t call_cells = 0;
  // The recurrent and convolution state of every layer that keeps one, cut
  // in spans that take no longer to wipe than one step of cells. A call
  // reads all of it from its first token, and llama.cpp starts a sequence's
  // state by scaling it by 0, which leaves a non-finite value as it is, so
  // spans [state_clean, size) must be zeroed before the next call decodes.
  std::vector<StateSpan> state_spans;
  size_t state_clean = 0;
  // Wipes between calls, first the state spans upwards, then the stale cells
  // from the top down; stopped by the next call. `state_clean` and
  // `wiped_from` (its lowest cell wiped) are read once it is joined.
  std::thread wiper;
  std::atomic<bool> stop_wiper{false};
  uint32_t wiped_from = 0;
};

namespace {

constexpr int32_t kBatch = 512;
constexpr int32_t kAllLayers = 999;
constexpr int32_t kDorvikVocabulary = 151925;
constexpr int64_t kMaxOutput = 32768;

const char * const kCancelled = "Local inference cancelled";

// Any JSON value. llama.cpp reads the empty schema as no response format and
// constrains nothing; a schema that lists every type gets its grammar of
// exactly one JSON value.
const char * const kAnyJsonValue = R"({"type":["object","array","string","number","boolean","null"]})";

// What a caller is told when the model's output fails the sampler's grammar
// or the chat parser: llama.cpp's own texts quote that output.
const char * const kUnavailableTool = "The local model requested an unavailable tool.";
const char * const kInvalidJson = "Local model returned invalid JSON";
const char * const kUnreadableOutput = "Invalid local runtime response";

// Releases in the fixed order: templates, context, model, handle (with its
// thread pools), once no wipe runs.
struct yk_model_deleter {
  void operator()(yk_model * h) const noexcept {
    if (h == nullptr) return;
    if (h->wiper.joinable()) {
      h->stop_wiper = true;
      h->wiper.join();
    }
    if (h->templates) common_chat_templates_free(h->templates);
    if (h->context) llama_free(h->context);
    if (h->model) llama_model_free(h->model);
    delete h;
  }
};

// The caller's cancellation test for the length of one call.
struct CancelCallback {
  yk_cancel_callback fn;
  void * data;
  bool cancelled() const { return fn != nullptr && fn(data); }
};

char * dup_c_string(const std::string & s) {
  char * out = new char[s.size() + 1];
  std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

char * error_json(const char * message) {
  common_json j = common_json::object();
  j["error"] = std::string(message);
  return dup_c_string(j.dump());
}

void discard_log(ggml_log_level, const char *, void *) {}

void init_backend_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    llama_log_set(discard_log, nullptr);
    // The common library logs through a logger of its own.
    common_log_set_verbosity_thold(-1);
    common_log_pause(common_log_main());
    llama_backend_init();
    ggml_backend_load_all();
    yk_pages::place_large_buffers();
  });
}

bool progress_unless_cancelled(float, void * data) {
  return !static_cast<CancelCallback *>(data)->cancelled();
}

bool abort_when_cancelled(void * data) { return static_cast<CancelCallback *>(data)->cancelled(); }

// Removes the abort callback when the call ends, however it ends: the
// callback's data lives on the call's stack.
struct AbortCallbackGuard {
  llama_context * ctx;
  AbortCallbackGuard(llama_context * c, CancelCallback * cancel) : ctx(c) {
    llama_set_abort_callback(ctx, abort_when_cancelled, cancel);
  }
  ~AbortCallbackGuard() { llama_set_abort_callback(ctx, nullptr, nullptr); }
};

// One pool for the context's threads (and one more for batches when their
// counts differ), polling as llama.cpp's own tools do. Without a pool the
// context still works, on threads of its own per graph.
void attach_threadpools(yk_model * h, const llama_context_params & cp) {
  common_params params;
  params.cpuparams.n_threads = static_cast<int>(cp.n_threads);
  params.cpuparams_batch.n_threads = static_cast<int>(cp.n_threads_batch);
  h->threadpools.init(h->context, params);
}

void add_cell_data(yk_model * h, const llama_kv_cache * kv, bool v_trans, bool mla) {
  if (kv->get_n_stream() != 1) {
    h->cells_known = false;
    return;
  }
  // A view in a context without memory of its own, only to reach the V
  // tensor, which the cache hands out as views alone.
  ggml_init_params params = {ggml_tensor_overhead(), nullptr, /*no_alloc=*/true};
  std::unique_ptr<ggml_context, decltype(&ggml_free)> views(ggml_init(params), ggml_free);
  if (!views) {
    h->cells_known = false;
    return;
  }
  llama_kv_cache::slot_info stream0;
  stream0.s0 = stream0.s1 = 0;
  for (const uint32_t il : kv->get_layer_ids()) {
    CellData d;
    d.k = kv->get_k_storage(static_cast<int32_t>(il));
    if (!mla) {
      ggml_reset(views.get());
      d.v = kv->get_v(views.get(), static_cast<int32_t>(il), 1, stream0)->view_src;
    }
    d.v_trans = v_trans;
    d.cells = kv->get_size();
    if (d.k == nullptr || (d.v_trans && d.v != nullptr && ggml_blck_size(d.v->type) != 1)) {
      h->cells_known = false;
      return;
    }
    h->cell_data.push_back(d);
  }
}

// Cells wiped in one step between calls: a call that comes during the wipe
// waits for one step at most.
constexpr uint32_t kWipeStep = 32;
// A state span where no attention cells set the step's size.
constexpr size_t kStateStepBytes = 1 << 20;

// The bytes one step of cells wipes, the size of a state span: a span is one
// contiguous write, where a step of transposed V is many small ones.
size_t state_step_bytes(const yk_model * h) {
  size_t per_cell = 0;
  for (const CellData & d : h->cell_data) {
    per_cell += d.k->nb[1];
    if (d.v != nullptr) per_cell += d.v_trans ? ggml_type_size(d.v->type) * d.v->ne[0] : d.v->nb[1];
  }
  return per_cell == 0 ? kStateStepBytes : std::max<size_t>(per_cell * kWipeStep, 4096);
}

void add_state_spans(yk_model * h, const llama_memory_recurrent * recurrent) {
  const size_t step = state_step_bytes(h);
  for (const auto * layer : {&recurrent->r_l, &recurrent->s_l, &recurrent->p_l}) {
    for (ggml_tensor * t : *layer) {
      if (t == nullptr) continue;
      const size_t bytes = ggml_nbytes(t);
      for (size_t at = 0; at < bytes; at += step) h->state_spans.push_back({t, at, std::min(step, bytes - at)});
    }
  }
  // llama.cpp zeroes the state's buffers when it makes them.
  h->state_clean = h->state_spans.size();
}

// Finds the attention caches and the recurrent state of the context's
// memory.
void find_cell_data(yk_model * h) {
  const llama_memory_i * memory = llama_get_memory(h->context);
  if (memory == nullptr) return;
  const bool v_trans = !h->context->get_cparams().flash_attn;
  const bool mla = h->model->hparams.is_mla();
  h->cells_known = true;
  auto add_iswa = [&](const llama_kv_cache_iswa * iswa) {
    add_cell_data(h, iswa->get_base(), v_trans, mla);
    add_cell_data(h, iswa->get_swa(), v_trans, mla);
  };
  const std::type_info & kind = typeid(*memory);
  const llama_memory_recurrent * recurrent = nullptr;
  if (kind == typeid(llama_kv_cache)) {
    add_cell_data(h, static_cast<const llama_kv_cache *>(memory), v_trans, mla);
  } else if (kind == typeid(llama_kv_cache_iswa)) {
    add_iswa(static_cast<const llama_kv_cache_iswa *>(memory));
  } else if (kind == typeid(llama_memory_hybrid)) {
    const auto * hybrid = static_cast<const llama_memory_hybrid *>(memory);
    add_cell_data(h, hybrid->get_mem_attn(), v_trans, mla);
    recurrent = hybrid->get_mem_recr();
  } else if (kind == typeid(llama_memory_hybrid_iswa)) {
    const auto * hybrid = static_cast<const llama_memory_hybrid_iswa *>(memory);
    add_iswa(hybrid->get_mem_attn());
    recurrent = hybrid->get_mem_recr();
  } else if (kind == typeid(llama_memory_recurrent)) {
    recurrent = static_cast<const llama_memory_recurrent *>(memory);
  } else {
    h->cells_known = false;
  }
  if (!h->cells_known) {
    h->cell_data.clear();
    return;
  }
  if (recurrent != nullptr) add_state_spans(h, recurrent);
}

// Zeroes the K and V data of cells [from, to) of every attention layer.
void wipe_cells(const yk_model * h, uint32_t from, uint32_t to) {
  for (const CellData & d : h->cell_data) {
    const size_t a = std::min(from, d.cells), b = std::min(to, d.cells);
    if (a >= b) continue;
    ggml_backend_tensor_memset(d.k, 0, a * d.k->nb[1], (b - a) * d.k->nb[1]);
    if (d.v == nullptr) continue;
    if (!d.v_trans) {
      ggml_backend_tensor_memset(d.v, 0, a * d.v->nb[1], (b - a) * d.v->nb[1]);
      continue;
    }
    const size_t size = ggml_type_size(d.v->type);
    for (int64_t channel = 0; channel < d.v->ne[0]; ++channel) {
      ggml_backend_tensor_memset(d.v, 0, (channel * d.cells + a) * size, (b - a) * size);
    }
  }
}

void wipe_state(yk_model * h, size_t spans) {
  for (; h->state_clean < spans; ++h->state_clean) {
    const StateSpan & s = h->state_spans[h->state_clean];
    ggml_backend_tensor_memset(s.t, 0, s.offset, s.size);
  }
}

// Starts wiping the earlier call's state, then its stale cells from the top
// down, on a thread of its own, while the caller has the answer and no call
// runs. A call that comes first stops the wipe (stop_wipe) and wipes the
// part it needs itself.
void start_wipe(yk_model * h) {
  const bool cells = h->stale_cells > 0 && !h->cell_data.empty();
  if (!cells && h->state_clean == h->state_spans.size()) return;
  h->stop_wiper = false;
  h->wiped_from = h->cell_data.empty() ? 0 : h->stale_cells;
  try {
    h->wiper = std::thread([h] {
      while (h->state_clean < h->state_spans.size() && !h->stop_wiper.load(std::memory_order_relaxed)) {
        wipe_state(h, h->state_clean + 1);
      }
      while (h->wiped_from > 0 && !h->stop_wiper.load(std::memory_order_relaxed)) {
        const uint32_t low = h->wiped_from > kWipeStep ? h->wiped_from - kWipeStep : 0;
        wipe_cells(h, low, h->wiped_from);
        h->wiped_from = low;
      }
    });
  } catch (const std::system_error &) {
    // Without a thread the next call wipes what it needs as it decodes.
  }
}

void stop_wipe(yk_model * h) {
  if (!h->wiper.joinable()) return;
  h->stop_wiper = true;
  h->wiper.join();
  h->stale_cells = h->wiped_from;
}

// Runs `body` on a cleared context with the call's cancellation test as the
// context's abort callback. Clearing drops the memory's cells but not their
// data: attention reads the cells past the written ones too, masked, and a
// mask does not make an infinite value harmless, so what an earlier call
// left must be zero before decoding reaches it. It is wiped between calls
// (start_wipe), and what that has not reached yet as decoding reaches it
// (decode_batches), where this call does not overwrite it first. Recurrent
// state is read whole from the first token, so what the wipe between calls
// has not reached of it is wiped before anything is decoded. Wiping all of
// the cache costs more than decoding a short prompt, so that is done only
// after a failed call, whose data may lie anywhere, or where the cells
// cannot be wiped by range.
template <class Fn>
std::string on_cleared_context(yk_model * h, CancelCallback * cancel, Fn && body) {
  AbortCallbackGuard guard(h->context, cancel);
  stop_wipe(h);
  const bool wipe_all = h->memory_suspect || !h->cells_known;
  llama_memory_clear(llama_get_memory(h->context), wipe_all);
  if (wipe_all) {
    h->stale_cells = 0;
    h->state_clean = h->state_spans.size();
  }
  wipe_state(h, h->state_spans.size());
  h->call_cells = 0;
  h->memory_suspect = true;
  h->state_clean = 0;  // the call writes all of it
  std::string result = body();
  h->stale_cells = std::max(h->stale_cells, h->call_cells);
  h->memory_suspect = false;
  start_wipe(h);
  return result;
}

// Decodes `tokens` in chunks of at most kBatch, testing for cancellation
// before each chunk and after the last. The cells past those the tokens
// fill are wiped first where an earlier call left data. Those the tokens
// fill need no wipe: a chunk reads its cells only after writing them, and
// the cells past them up to a multiple of 256 (llama.cpp's padding, which
// divides kBatch), which for every chunk but the last are written already.
void decode_batches(yk_model * h, std::vector<llama_token> & tokens, const CancelCallback & cancel) {
  const uint32_t filled = h->call_cells + static_cast<uint32_t>(tokens.size());
  if (h->stale_cells > filled) {
    wipe_cells(h, filled, h->stale_cells);
    h->stale_cells = filled;
  }
  for (size_t offset = 0; offset < tokens.size(); offset += kBatch) {
    if (cancel.cancelled()) throw std::runtime_error(kCancelled);
    const int32_t n = static_cast<int32_t>(std::min<size_t>(kBatch, tokens.size() - offset));
    if (llama_decode(h->context, llama_batch_get_one(tokens.data() + offset, n)) != 0) {
      throw std::runtime_error("llama.cpp could not decode the local request");
    }
    h->call_cells += static_cast<uint32_t>(n);
    llama_synchronize(h->context);
  }
  if (cancel.cancelled()) throw std::runtime_error(kCancelled);
}

template <class Fn>
char * json_call(Fn && body) {
  try {
    return dup_c_string(body());
  } catch (const std::exception & e) {
    try {
      return error_json(e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  // Only allocation can fail here; hand back the fixed text.
  static const char fallback[] = "{\"error\":\"Local inference failed\"}";
  char * out = new (std::nothrow) char[sizeof fallback];
  if (out) std::memcpy(out, fallback, sizeof fallback);
  return out;
}

// ---- Chat: the session that renders the prompt and parses the output ----

// Renders the conversation with the model's templates and parses the model's
// output as it grows: a partial parse on every feed, one complete parse at
// the end.
class ChatSession {
 public:
  // `tool_turn`: the caller offers tools, possibly none. `unreadable` is the
  // failure reported for output the parser cannot read.
  ChatSession(const common_chat_templates * templates, const common_chat_templates_inputs & inputs, bool tool_turn,
              const char * unreadable)
      : params_(common_chat_templates_apply(templates, inputs)), parser_(params_), unreadable_(unreadable) {
    parser_.reasoning_format = COMMON_REASONING_FORMAT_DEEPSEEK;
    std::string parser = params_.parser;
    if (tool_turn && inputs.tools.empty()) parser = parser_with_a_tool(templates, inputs);
    if (!parser.empty()) parser_.parser.load(parser);
    current_.role = "assistant";
  }

  const std::string & prompt() const { return params_.prompt; }
  // The strings whose appearance ends the answer, in the template's order.
  const std::vector<std::string> & stops() const { return params_.additional_stops; }
  const common_chat_msg & current() const { return current_; }

  // Adds the constraints the template needs: its grammar, the tokens that
  // trigger a lazy grammar, and the tokens that must stay whole.
  void apply_sampling(common_params_sampling & sp, const llama_vocab * vocab, bool json_output) const {
    if (!params_.grammar.empty()) {
      sp.grammar = {json_output ? COMMON_GRAMMAR_TYPE_OUTPUT_FORMAT : COMMON_GRAMMAR_TYPE_TOOL_CALLS, params_.grammar};
    }
    sp.grammar_lazy = params_.grammar_lazy;
    for (const auto & text : params_.preserved_tokens) {
      auto ids = common_tokenize(vocab, text, false, true);
      if (ids.size() == 1) sp.preserved_tokens.insert(ids[0]);
    }
    for (const auto & trigger : params_.grammar_triggers) {
      if (trigger.type == COMMON_GRAMMAR_TRIGGER_TYPE_WORD) {
        auto ids = common_tokenize(vocab, trigger.value, false, true);
        if (ids.size() == 1) {
          common_grammar_trigger t;
          t.type = COMMON_GRAMMAR_TRIGGER_TYPE_TOKEN;
          t.value = trigger.value;
          t.token = ids[0];
          sp.grammar_triggers.push_back(std::move(t));
          sp.preserved_tokens.insert(ids[0]);
          continue;
        }
      }
      sp.grammar_triggers.push_back(trigger);
    }
    sp.generation_prompt = params_.generation_prompt;
  }

  // Adds released text and parses everything released so far as a partial
  // message, which becomes the current message.
  const common_chat_msg & feed(std::string_view text) {
    released_.append(text);
    current_ = parse(/*is_partial=*/true);
    return current_;
  }

  // Adds the last released text and parses the whole output as complete.
  common_chat_msg finish(std::string_view text) {
    released_.append(text);
    return parse(/*is_partial=*/false);
  }

 private:
  common_chat_msg parse(bool is_partial) const {
    try {
      return common_chat_parse(released_, is_partial, parser_);
    } catch (const std::exception &) {
      throw std::runtime_error(unreadable_);
    }
  }

  // With no tools llama.cpp parses the whole output as text, so a tool call
  // would pass for the answer. The parser of the same turn with one tool
  // offered knows the template's call markup: a call it reads, or fails to
  // read, is then one of a tool the turn does not offer. The prompt, stops
  // and sampling stay those of the turn without tools.
  std::string parser_with_a_tool(const common_chat_templates * templates,
                                 const common_chat_templates_inputs & inputs) const {
    common_chat_templates_inputs with_tool = inputs;
    with_tool.tools.push_back({"unavailable", "", R"({"type":"object"})"});
    try {
      const common_chat_params params = common_chat_templates_apply(templates, with_tool);
      // Only calls that open with a marker of their own (the trigger of the
      // lazy tool grammar) stand apart from an answer; a template whose calls
      // are bare JSON would fail every answer that holds a brace. The parser
      // also expects the output after its own generation prompt.
      if (params.grammar_lazy && !params.grammar_triggers.empty() &&
          params.generation_prompt == params_.generation_prompt) {
        return params.parser;
      }
    } catch (const std::exception &) {
      // A template that cannot render tools cannot have its model call them.
    }
    return params_.parser;
  }

  common_chat_params params_;
  common_chat_parser_params parser_;
  const char * unreadable_;
  std::string released_;
  common_chat_msg current_;
};

struct Streamer {
  yk_event_callback on_event;
  void * data;
  std::string streamed;

  void emit_delta(const common_chat_msg & m) {
    const std::string & c = m.content;
    if (c.compare(0, streamed.size(), streamed) != 0 || c.size() < streamed.size()) {
      throw std::runtime_error("The local chat parser revised already streamed content");
    }
    if (c.size() == streamed.size()) return;
    common_json event = common_json::object();
    event["type"] = std::string("delta");
    event["text"] = c.substr(streamed.size());
    if (on_event == nullptr || !on_event(data, event.dump().c_str())) throw std::runtime_error(kCancelled);
    streamed = c;
  }
};

std::string chat(yk_model * h, const char * request, const CancelCallback & cancel, Streamer & streamer) {
  if (h->templates == nullptr) throw std::runtime_error("The local GGUF has no chat template");
  const common_json req = common_json::parse(std::string(request));

  common_chat_templates_inputs inputs;
  inputs.messages = common_chat_msgs_parse_oaicompat(req.at("messages"));
  inputs.enable_thinking = !(req.contains("disable_thinking") && req.at("disable_thinking").get<bool>());
  inputs.reasoning_format = COMMON_REASONING_FORMAT_DEEPSEEK;
  inputs.parallel_tool_calls = true;
  const bool tool_turn = req.contains("tools");
  if (tool_turn) inputs.tools = common_chat_tools_parse_oaicompat(req.at("tools"));
  const bool json_output = req.contains("json_format") && req.at("json_format").get<bool>();
  if (json_output) inputs.json_schema = inputs.tools.empty() ? kAnyJsonValue : "{}";
  inputs.now = std::chrono::system_clock::now();
  const char * const unreadable = tool_turn ? kUnavailableTool : json_output ? kInvalidJson : kUnreadableOutput;

  const llama_vocab * vocab = llama_model_get_vocab(h->model);
  ChatSession session(h->templates, inputs, tool_turn, unreadable);
  std::vector<llama_token> prompt = common_tokenize(h->context, session.prompt(), true, true);

  const int64_t limit = req.at("limit").get<int64_t>();
  if (static_cast<uint64_t>(limit) - 1 >= static_cast<uint64_t>(kMaxOutput)) {
    throw std::runtime_error("Invalid local output limit");
  }
  if (prompt.empty() || static_cast<int64_t>(prompt.size()) + limit > h->n_ctx) {
    throw std::runtime_error(
        "The local conversation and requested output exceed the model context. Compact the conversation or reduce "
        "output size.");
  }

  common_params_sampling sp;
  sp.temp = 0.0f;
  session.apply_sampling(sp, vocab, json_output && inputs.tools.empty());
  std::unique_ptr<common_sampler, common_sampler_deleter> sampler(common_sampler_init(h->model, sp));
  if (!sampler) throw std::runtime_error("Could not initialize local sampling");

  decode_batches(h, prompt, cancel);

  int64_t count = 0;
  bool truncated = false;
  std::string pending;
  common_chat_msg final_msg;
  for (;;) {
    if (count == limit) {
      truncated = true;
      final_msg = session.current();
      break;
    }
    if (cancel.cancelled()) throw std::runtime_error(kCancelled);
    llama_token t = common_sampler_sample(sampler.get(), h->context, -1, false);
    try {
      // The grammar throws on a piece it cannot take, such as a call of a
      // tool not offered that came whole with the token after its trigger.
      common_sampler_accept(sampler.get(), t, true);
    } catch (const std::exception &) {
      throw std::runtime_error(unreadable);
    }
    if (llama_vocab_is_eog(vocab, t)) {
      final_msg = session.finish(pending);
      break;
    }
    pending += common_token_to_piece(h->context, t, true);

    bool found = false;
    const size_t m = yk_text::releasable(pending, session.stops(), found);
    const size_t p = yk_text::complete_utf8(pending, m);
    if (p > 0) {
      streamer.emit_delta(session.feed(std::string_view(pending).substr(0, p)));
      pending.erase(0, p);
    }
    ++count;
    if (found) {
      final_msg = session.finish("");
      break;
    }
    if (count < limit) {
      std::vector<llama_token> one{t};
      decode_batches(h, one, cancel);
    }
  }

  if (!truncated) streamer.emit_delta(final_msg);
  common_json result = final_msg.to_json_oaicompat(false);
  if (truncated) result.erase("tool_calls");
  result["input_tokens"] = static_cast<int64_t>(prompt.size());
  result["output_tokens"] = count;
  result["truncated"] = truncated;
  return result.dump();
}

}  // namespace

namespace yk_text {

// The bytes of `pending` that can be released: everything before the first
// stop string found, less a possible beginning of a stop string at its end.
size_t releasable(const std::string & pending, const std::vector<std::string> & stops, bool & found) {
  size_t m = pending.size();
  found = false;
  for (const auto & s : stops) {
    if (s.empty()) {
      m = 0;
      found = true;
      continue;
    }
    size_t at = pending.find(s);
    if (at != std::string::npos) {
      m = std::min(m, at);
      found = true;
      continue;
    }
    if (found) continue;
    for (size_t k = 1; k < s.size() && k <= pending.size(); ++k) {
      if (pending.compare(pending.size() - k, k, s, 0, k) == 0) m = std::min(m, pending.size() - k);
    }
  }
  return m;
}

// The length of the complete UTF-8 code points at the start of the first
// `limit` bytes of `text`.
size_t complete_utf8(const std::string & text, size_t limit) {
  std::string_view view(text.data(), limit);
  size_t at = 0;
  while (at < view.size()) {
    utf8_parse_result r = common_parse_utf8_codepoint(view, at);
    if (r.status == utf8_parse_result::INVALID) throw std::runtime_error("Local model produced invalid UTF-8");
    if (r.status == utf8_parse_result::INCOMPLETE) break;
    at += r.bytes_consumed;
  }
  return at;
}

}  // namespace yk_text

extern "C" {

void yk_string_free(char * s) { delete[] s; }

void yk_model_free(yk_model * h) { yk_model_deleter()(h); }

yk_model * yk_model_load(const char * path, int32_t n_ctx, bool with_chat_template, yk_cancel_callback is_cancelled,
                         void * data, char ** error) {
  CancelCallback cancel{is_cancelled, data};
  try {
    init_backend_once();
    if (cancel.cancelled()) throw std::runtime_error(kCancelled);

    llama_model_params mp = llama_model_default_params();
    ggml_backend_dev_t gpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU);
    ggml_backend_dev_t devices[2] = {gpu, nullptr};
#ifdef TOVRA_REQUIRE_GPU
    if (gpu == nullptr) throw std::runtime_error("Metal is unavailable for local inference");
#endif
    if (gpu != nullptr) {
      mp.devices = devices;
      mp.n_gpu_layers = kAllLayers;
    } else {
      mp.n_gpu_layers = 0;
    }
    mp.progress_callback = progress_unless_cancelled;
    mp.progress_callback_user_data = &cancel;

    std::unique_ptr<yk_model, yk_model_deleter> h(new yk_model);
    h->n_ctx = n_ctx;
    h->model = llama_model_load_from_file(path, mp);
    if (cancel.cancelled()) throw std::runtime_error(kCancelled);
    if (h->model == nullptr) {
      throw std::runtime_error(
          "llama.cpp could not load the local GGUF. Check model integrity and available memory.");
    }

    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = static_cast<uint32_t>(n_ctx);
    cp.n_batch = kBatch;
    cp.n_ubatch = kBatch;
    cp.n_seq_max = 1;
    // Every call reads the logits of the last position only. Left at the
    // batch size, llama.cpp sizes its compute buffer for a whole batch of
    // logits rows (about 300 MiB at a 152k vocabulary).
    cp.n_outputs_max = 1;
    cp.n_outputs_max_per_seq = 1;
    if (gpu == nullptr) {
      // llama.cpp's default of four threads leaves most of a larger CPU
      // idle; a thread more than the process may run at once makes every
      // graph wait for the one that is not running.
      const int32_t cores = yk_cpu::inference_threads();
      cp.n_threads = cores;
      cp.n_threads_batch = cores;
    }
    cp.abort_callback = abort_when_cancelled;
    cp.abort_callback_data = &cancel;
    h->context = llama_init_from_model(h->model, cp);
    if (cancel.cancelled()) throw std::runtime_error(kCancelled);
    if (h->context == nullptr) {
      throw std::runtime_error(
          "llama.cpp could not allocate the local context. Close other models or reduce context size.");
    }
    llama_set_abort_callback(h->context, nullptr, nullptr);
    attach_threadpools(h.get(), cp);
    find_cell_data(h.get());

    if (with_chat_template) {
      const char * tmpl = llama_model_chat_template(h->model, nullptr);
      if (tmpl == nullptr || *tmpl == '\0') throw std::runtime_error("The local GGUF has no chat template");
      h->templates = common_chat_templates_init(h->model, "", "", "").release();
    }
    return h.release();
  } catch (const std::exception & e) {
    if (error) {
      try {
        *error = dup_c_string(e.what());
      } catch (...) {
        *error = nullptr;
      }
    }
  } catch (...) {
    if (error) *error = nullptr;
  }
  return nullptr;
}

char * yk_tokenize(yk_model * h, const char * text, bool add_special) {
  return json_call([&] {
    std::vector<llama_token> tokens = common_tokenize(llama_model_get_vocab(h->model), std::string(text), add_special, true);
    common_json j = common_json::object();
    j["tokens"] = tokens;
    return j.dump();
  });
}

char * yk_logits(yk_model * h, const int32_t * tokens, size_t n_tokens, uint32_t first_slot, size_t n_slots,
                 yk_cancel_callback is_cancelled, void * data) {
  CancelCallback cancel{is_cancelled, data};
  return json_call([&] {
    if (n_tokens == 0 || n_tokens > static_cast<size_t>(h->n_ctx)) {
      throw std::runtime_error("Dorvik prompt exceeds its context limit");
    }
    if (llama_vocab_n_tokens(llama_model_get_vocab(h->model)) != kDorvikVocabulary) {
      throw std::runtime_error("Dorvik vocabulary differs from the pinned contract");
    }
    if (first_slot > static_cast<uint32_t>(kDorvikVocabulary) ||
        n_slots > static_cast<size_t>(kDorvikVocabulary) - first_slot) {
      throw std::runtime_error("Dorvik decision slots exceed the model vocabulary");
    }
    return on_cleared_context(h, &cancel, [&] {
      std::vector<llama_token> copy(tokens, tokens + n_tokens);
      decode_batches(h, copy, cancel);
      const float * row = llama_get_logits_ith(h->context, -1);
      if (row == nullptr) throw std::runtime_error("Dorvik returned no final-position logits");
      std::vector<double> values;
      values.reserve(n_slots);
      for (size_t i = 0; i < n_slots; ++i) {
        const float v = row[first_slot + i];
        // JSON has no form for these; null would reach the scorer as a number.
        if (!std::isfinite(v)) throw std::runtime_error(YK_NON_FINITE_LOGITS);
        values.push_back(v);
      }
      common_json j = common_json::object();
      j["logits"] = values;
      return j.dump();
    });
  });
}

char * yk_chat(yk_model * h, const char * request, yk_cancel_callback is_cancelled, void * cancel_data,
               yk_event_callback on_event, void * event_data) {
  CancelCallback cancel{is_cancelled, cancel_data};
  Streamer streamer{on_event, event_data, {}};
  return json_call([&] {
    return on_cleared_context(h, &cancel, [&] { return chat(h, request, cancel, streamer); });
  });
}

}  // extern "C"
