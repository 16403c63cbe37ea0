/*
 * Assembles one streamed provider turn into messages and tool calls. push() checks the event's
 * index and passes the event to the handler for its provider kind; the handlers collect blocks,
 * text, reasoning and argument fragments in the Round and set complete_ at the provider's closing
 * event. finish() then parses the joined arguments, extracts the calls from the blocks and builds
 * the messages. Blocks are kept ordered by key, so output follows block index rather than arrival.
 * finish() moves the blocks out, so it is the last call on a Round.
 */
#include "harness/native/round.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "harness/native/session.h"
#include "json_core/keyed_hash.h"
#include "provider/stream.h"
#include "support/error.h"
#include "support/json_write.h"
#include "support/text.h"
#include "support/uuid.h"

namespace tovra::harness::native {

using json::Value;

namespace {

// The member `key` of `v` when `v` is an object that has it, else null.
const Value* member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(std::string(key));
  return it == v.end() ? nullptr : &*it;
}

// Stops at the first key that is missing or whose holder is not an object, so callers can ask for
// a deep member without checking each level.
const Value* path(const Value& v, std::initializer_list<std::string_view> keys) {
  const Value* at = &v;
  for (std::string_view key : keys) {
    at = member(*at, key);
    if (!at) return nullptr;
  }
  return at;
}

// The result points into `v` and is valid only while that value is left unchanged.
const std::string* string_at(const Value& v, std::initializer_list<std::string_view> keys) {
  const Value* at = path(v, keys);
  return at && at->is_string() ? &at->get_ref<const std::string&>() : nullptr;
}

bool is_true(const Value* v) { return v && v->is_boolean() && v->get<bool>(); }

// Accepts integers only: 3 passes, while -1, 3.0 and "3" count as no value. The unsigned test
// comes first because a value above 2^63-1 would not fit the signed read.
std::optional<std::uint64_t> non_negative_integer(const Value* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// The first element of the array member `key`, when there is one.
const Value* first_of(const Value& v, std::string_view key) {
  const Value* array = member(v, key);
  if (!array || !array->is_array() || array->empty()) return nullptr;
  return &array->front();
}

[[noreturn]] void stopped(const std::string& reason) {
  throw Error("The provider stopped before completing the turn (" + reason + ").");
}

// Appends the string `fragment` (when one) to the string `held` (counted
// empty when not a string), in place: a long text streamed in many small
// fragments is never copied whole per fragment.
void append_to(Value& held, const Value* fragment) {
  if (!held.is_string()) held = std::string();
  if (fragment && fragment->is_string()) held.get_ref<std::string&>() += fragment->get_ref<const std::string&>();
}

// The result depends on the order of mixing, so arrays with the same elements in another order
// normally hash differently.
std::size_t mix(std::size_t seed, std::size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Hashes the raw bytes, so values that compare equal must also have equal bytes; hash_value treats
// zero separately for this reason.
template <class T>
std::size_t hash_bytes_of(const T& value, std::uint64_t salt) {
  return json_core::keyed_hash(std::string_view(reinterpret_cast<const char*>(&value), sizeof value), salt);
}

// A hash of `v` under which values of one class (numbers read as doubles)
// hash alike, keyed (json_core::keyed_hash): a type is outside input.
std::size_t hash_value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean: return mix(1, v.get<bool>());
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: {
      const double d = v.get<double>();
      // 0.0 and -0.0 are equal but differ in their bytes, so both get one fixed hash.
      return d == 0 ? 2 : hash_bytes_of(d, 2);
    }
    case Value::value_t::string: return json_core::keyed_hash(v.get_ref<const std::string&>(), 3);
    case Value::value_t::array: {
      std::size_t h = 4;
      for (const Value& e : v) h = mix(h, hash_value(e));
      return h;
    }
    case Value::value_t::object: {
      std::size_t h = 5;
      // Members are mixed in iteration order, the same order in which same_value compares them.
      for (auto it = v.begin(); it != v.end(); ++it) h = mix(mix(h, json_core::keyed_hash(it.key(), 5)), hash_value(*it));
      return h;
    }
    default: return 0;
  }
}

bool is_integer(const Value& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// An integer's exact value, whether read as signed or unsigned.
__int128 exact_integer(const Value& v) {
  // 128 bits hold both the signed and the unsigned 64-bit range without loss.
  return v.is_number_unsigned() ? __int128(v.get<std::uint64_t>()) : __int128(v.get<std::int64_t>());
}

// JSON equality, members in order, with numbers read as doubles (`as_doubles`:
// the class of a type), or as the JSON library compares them but without its
// wrap-around between signed and unsigned integers (-1 is not 2^64-1).
bool same_value(const Value& a, const Value& b, bool as_doubles) {
  if (a.is_number() && b.is_number()) {
    // 2^53 and 2^53+1 become the same double, so they are equal with `as_doubles` but differ here.
    // An integer against a fraction still falls through to the comparison as doubles, so 1 equals
    // 1.0 either way.
    if (!as_doubles && is_integer(a) && is_integer(b)) return exact_integer(a) == exact_integer(b);
    return a.get<double>() == b.get<double>();
  }
  // Numbers have been dealt with above, so 1 and 1.0 are not told apart by their stored type here.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i], as_doubles)) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // The sizes were found equal, so `y` cannot run past its end while `x` has members left.
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x.key() != y.key() || !same_value(*x, *y, as_doubles)) return false;
    return true;
  }
  return a == b;
}

// A missing value becomes the text null, so the call's arguments are still valid JSON.
std::string json_text(const Value* v) { return v ? json::dump(*v) : std::string("null"); }

}  // namespace

// Finds the call at `index` or starts an empty one. Name and arguments begin as empty strings so
// that the fragments in push_chat can be appended to them.
json::Value& chat_tool_call_delta(Blocks& blocks, std::uint64_t index) {
  auto found = blocks.find(index);
  if (found != blocks.end()) return found->second;
  Value function = Value::object();
  function["name"] = "";
  function["arguments"] = "";
  Value block = Value::object();
  block["type"] = "function";
  block["id"] = "";
  block["function"] = std::move(function);
  return blocks.emplace(index, std::move(block)).first->second;
}

// A delta may only follow the start event of its block; one that comes first is an error rather
// than a new block.
json::Value& require_content_block(Blocks& blocks, std::uint64_t index) {
  auto found = blocks.find(index);
  if (found == blocks.end()) throw Error("Missing content block.");
  return found->second;
}

// A missing or unusable index counts as 0. The limit covers the event's own index for every kind,
// though only the Anthropic handler uses it; indexes inside chat tool calls are checked in
// push_chat.
void Round::push(config::ProviderKind kind, const Value& event) {
  const std::uint64_t index = non_negative_integer(member(event, "index")).value_or(0);
  if (index > kMaxIndex) throw Error("Too many response blocks.");
  switch (kind) {
    case config::ProviderKind::kOpenai: push_responses(event); break;
    case config::ProviderKind::kAnthropic: push_anthropic(event, index); break;
    case config::ProviderKind::kGemini: push_gemini(event); break;
    case config::ProviderKind::kOllama: push_ollama(event); break;
    default: push_chat(event); break;
  }
}

// Reads nothing but the closing event, which carries the whole output, so events with partial text
// pass without effect.
void Round::push_responses(const Value& event) {
  const std::string* type = string_at(event, {"type"});
  if (!type || *type != "response.completed") return;
  const Value* output = path(event, {"response", "output"});
  if (!output || !output->is_array()) throw Error("Missing response output.");
  // The final output replaces what was held, with keys 0, 1, 2 and so on in the order of the list.
  blocks_.clear();
  std::uint64_t key = 0;
  for (const Value& item : *output) blocks_.emplace(key++, item);
  complete_ = true;
}

void Round::push_anthropic(const Value& event, std::uint64_t index) {
  const std::string* type = string_at(event, {"type"});
  if (!type) return;
  if (*type == "content_block_start") {
    const Value* block = member(event, "content_block");
    blocks_[index] = block ? *block : Value(nullptr);
    // The member index belongs to the block that was just replaced and would point into the wrong
    // members if it were kept.
    block_members_.erase(index);
  } else if (*type == "content_block_delta") {
    const std::string* delta_type = string_at(event, {"delta", "type"});
    if (!delta_type) return;
    // The delta is known to be an object here, since its type was just read from it.
    const Value& delta = *member(event, "delta");
    if (*delta_type == "input_json_delta") {
      // A fragment such as {"pa is not JSON by itself, so fragments are joined here and parsed
      // only in finish(). The entry is made even when the fragment is missing, and finish() then
      // handles it as blank.
      std::string& joined = tool_arguments_[index];
      if (const std::string* part = string_at(delta, {"partial_json"})) joined += *part;
      return;
    }
    std::string key;
    if (*delta_type == "text_delta") key = "text";
    else if (*delta_type == "thinking_delta") key = "thinking";
    else if (*delta_type == "signature_delta") key = "signature";
    else return;
    Value& block = require_content_block(blocks_, index);
    // A started block is an object (or null, which becomes one); any other
    // value cannot take a member and is left as it is.
    if (block.is_null()) block = Value::object();
    if (block.is_object()) append_to(block_members_[index].slot(block, key), member(delta, key));
  } else if (*type == "message_delta") {
    const std::string* reason = string_at(event, {"delta", "stop_reason"});
    // A message_delta without a stop reason is fine; a reason outside these three, such as
    // max_tokens, fails the turn.
    if (reason && *reason != "end_turn" && *reason != "tool_use" && *reason != "stop_sequence") stopped(*reason);
  } else if (*type == "message_stop") {
    complete_ = true;
  }
}

void Round::push_gemini(const Value& event) {
  const Value* candidate = first_of(event, "candidates");
  if (!candidate) return;
  // Parts are only ever added, so the current size is the next free key and keeps the parts in
  // arrival order across events.
  if (const Value* parts = path(*candidate, {"content", "parts"}); parts && parts->is_array())
    for (const Value& part : *parts) blocks_.emplace(blocks_.size(), part);
  // Checked after the parts are stored, so an event carrying both the last parts and STOP loses
  // nothing.
  if (const std::string* reason = string_at(*candidate, {"finishReason"})) {
    if (*reason != "STOP") stopped(*reason);
    complete_ = true;
  }
}

void Round::push_ollama(const Value& event) {
  if (const std::string* content = string_at(event, {"message", "content"})) text_ += *content;
  if (const std::string* thinking = string_at(event, {"message", "thinking"})) reasoning_ += *thinking;
  // Each call is stored as a block of its own under the next free key; its fragments are not
  // merged.
  if (const Value* calls = path(event, {"message", "tool_calls"}); calls && calls->is_array())
    for (const Value& call : *calls) blocks_.emplace(blocks_.size(), call);
  if (is_true(member(event, "done"))) {
    const std::string* reason = string_at(event, {"done_reason"});
    // Only a reason of length fails the turn; with another reason, or none, a done event completes
    // it.
    if (reason && *reason == "length") throw Error("The provider reached its output limit.");
    complete_ = true;
  }
}

// Two keys are equal when their indexes match and their types are both missing or equal as
// doubles. A class can therefore hold 2^53 and 2^53+1 together, and held_detail_for tells them
// apart.
bool Round::DetailClass::operator==(const DetailClass& other) const {
  return index == other.index && type.has_value() == other.type.has_value() &&
         (!type || same_value(*type, *other.type, true));
}

// Reads numbers as doubles, as operator== does, since equal keys must have equal hashes.
std::size_t Round::DetailClassHash::operator()(const DetailClass& key) const noexcept {
  return mix(hash_bytes_of(key.index, 1), key.type ? hash_value(*key.type) : 6);
}

// Keeps the number index of `found` in step with the type of its held detail
// at `place`: `add` records `type` as that detail's type, else takes it out.
void Round::note_number_type(HeldClass& found, std::size_t place, const Value& type, bool add) {
  // `place` is a position in found.held, not in reasoning_details_. Removing the last place leaves
  // an empty set behind, which is why held_detail_for tests for emptiness.
  std::set<std::size_t>& places = is_integer(type) ? found.integers[exact_integer(type)] : found.fractions;
  if (add) places.insert(place);
  else places.erase(place);
}

// The first held detail of `found` whose type, as it is now, equals `type`.
Round::HeldDetail* Round::held_detail_for(HeldClass& found, const Value* type) {
  if (found.held.empty()) return nullptr;
  if (type && type->is_number()) {
    // Every type of the class has the same value as a double: a fraction
    // equals them all, an integer the fractions and that same integer.
    if (!is_integer(*type)) return &found.held.front();
    // The size stands for not found. Both sets are ordered, so their first entry is the earliest
    // place: with a matching fraction at place 2 and the same integer at place 1, place 1 is
    // chosen.
    std::size_t first = found.held.size();
    if (!found.fractions.empty()) first = *found.fractions.begin();
    if (auto same = found.integers.find(exact_integer(*type)); same != found.integers.end() && !same->second.empty())
      first = std::min(first, *same->second.begin());
    return first < found.held.size() ? &found.held[first] : nullptr;
  }
  // Other types are their class, unless they hold numbers.
  for (HeldDetail& held : found.held) {
    // Reads the type from the stored detail because an earlier merge may have overwritten it. A
    // detail without a type matches only a held one that also has none.
    Value* now = held.members.find(reasoning_details_[held.position], "type");
    if (type ? now && same_value(*now, *type, false) : !now) return &held;
  }
  return nullptr;
}

// A detail with an index merges into the first held detail of the same
// index whose type equals its own, found through its class rather than by
// comparing it with every detail held.
void Round::merge_reasoning_detail(const Value& detail) {
  // A detail without a usable index is kept as its own entry and never becomes a target for later
  // merges.
  const auto index = non_negative_integer(member(detail, "index"));
  if (!index) {
    reasoning_details_.push_back(detail);
    return;
  }
  const Value* type = member(detail, "type");
  HeldClass& found =
      held_details_.try_emplace(DetailClass{*index, type ? std::optional<Value>(*type) : std::nullopt}).first->second;
  HeldDetail* target = held_detail_for(found, type);
  const bool numbered = type && type->is_number();
  if (!target) {
    // The size before the push is the place the new detail is about to take, so this must run
    // ahead of push_back. The position on the next line depends on the same order with
    // reasoning_details_.
    if (numbered) note_number_type(found, found.held.size(), *type, true);
    found.held.push_back(HeldDetail{reasoning_details_.size(), {}});
    reasoning_details_.push_back(detail);
    return;
  }
  // Nothing is added to found.held from here on, so the target pointer stays valid during the
  // merge.
  const std::size_t place = std::size_t(target - found.held.data());
  Value& held = reasoning_details_[target->position];
  json::MemberIndex& members = target->members;
  // The merge can replace a type of 1 with 1.0, which moves the detail from the integers to the
  // fractions. Its place is therefore taken out under the old type and put back under the new one
  // after the loop.
  if (numbered) note_number_type(found, place, *members.find(held, "type"), false);
  for (auto it = detail.begin(); it != detail.end(); ++it) {
    const std::string& key = it.key();
    // A null member is skipped, the four joined ones too: streams send
    // "signature": null (and null text) on reasoning text fragments.
    if (it->is_null()) continue;
    // These four arrive in pieces and are joined, so "Hel" and then "lo" give "Hello"; other
    // members take the latest value.
    if (key == "text" || key == "data" || key == "summary" || key == "signature") {
      if (!it->is_string()) throw Error("Invalid reasoning fragment.");
      append_to(members.slot(held, key), &*it);
    } else {
      members.slot(held, key) = *it;
    }
  }
  if (numbered) note_number_type(found, place, *members.find(held, "type"), true);
}

void Round::push_chat(const Value& event) {
  const Value* choice = first_of(event, "choices");
  if (!choice) return;
  if (const Value* delta = member(*choice, "delta")) {
    provider::chat_delta_pieces(*delta, [this](const Value& piece, bool reasoning) {
      (reasoning ? reasoning_ : text_) += piece.get_ref<const std::string&>();
    });
    const Value* reasoning_content = member(*delta, "reasoning_content");
    // reasoning_content goes before reasoning, so a service that sends the same thought under both
    // names is not recorded twice. Even an empty reasoning_content string keeps reasoning from
    // being read.
    if (reasoning_content && reasoning_content->is_string()) {
      reasoning_ += reasoning_content->get_ref<const std::string&>();
    } else if (!reasoning_content || reasoning_content->is_null()) {
      if (const std::string* reasoning = string_at(*delta, {"reasoning"})) reasoning_ += *reasoning;
    }
    if (const Value* details = member(*delta, "reasoning_details"); details && details->is_array())
      for (const Value& detail : *details) merge_reasoning_detail(detail);
    if (const Value* calls = member(*delta, "tool_calls"); calls && calls->is_array()) {
      for (const Value& call : *calls) {
        // An empty id is no id: some services repeat "id": "" on every
        // fragment after the first.
        const std::string* id = string_at(call, {"id"});
        if (id && id->empty()) id = nullptr;
        auto index = non_negative_integer(member(call, "index"));
        if (!index) {
          // Some services send each call whole and without an index; one
          // with an id of its own is the next call.
          const Value* given = member(call, "index");
          // An index that is present but unusable, such as -1, is refused even with an ID; only a
          // missing or null one can be made up for.
          if (!id || (given && !given->is_null())) throw Error("Missing tool call index.");
          // With calls held at 0 and 1 the new one gets 2. The limit below applies to this index
          // as well.
          index = blocks_.empty() ? 0 : blocks_.rbegin()->first + 1;
        }
        if (*index > kMaxToolCallIndex) throw Error("Too many tool calls in one turn.");
        Value& block = chat_tool_call_delta(blocks_, *index);
        // Replaced rather than appended, since a service may repeat the whole ID on later
        // fragments.
        if (id) block["id"] = *id;
        Value& function = block["function"];
        if (!function.is_object()) function = Value::object();
        // The function object is this round's own, of two members.
        append_to(function["name"], path(call, {"function", "name"}));
        append_to(function["arguments"], path(call, {"function", "arguments"}));
      }
    }
  }
  // Runs after the delta was taken in, so content sent along with the finish reason is kept.
  if (const std::string* reason = string_at(*choice, {"finish_reason"})) {
    if (*reason != "stop" && *reason != "tool_calls") stopped(*reason);
    complete_ = true;
  }
}

// Parses the joined arguments first because the calls are read from the blocks afterwards. An
// error anywhere throws before the output is returned, so the caller gets either all of the turn's
// calls or none.
RoundOutput Round::finish(config::ProviderKind kind) && {
  using config::ProviderKind;

  for (auto& [key, joined] : tool_arguments_) {
    // A call without arguments streams an empty fragment after a start
    // event that already holds its input; that input stands.
    if (text::is_blank(joined)) {
      Value& block = [&]() -> Value& {
        auto found = blocks_.find(key);
        if (found == blocks_.end()) throw Error("Missing tool block.");
        return found->second;
      }();
      if (!block.is_object()) block = Value::object();
      auto input = block.find("input");
      // An input given by the start event is kept; only a missing or null one becomes an empty
      // object.
      if (input == block.end() || input->is_null()) block["input"] = Value::object();
      continue;
    }
    Value parsed;
    try {
      parsed = json::parse(joined);
    } catch (const Error& e) {
      // The parser's message goes first and its own causes after it, so the detail survives under
      // the general error.
      std::vector<std::string> causes{e.message()};
      causes.insert(causes.end(), e.causes().begin(), e.causes().end());
      throw Error("Invalid tool arguments; no tools executed.", std::move(causes));
    }
    auto found = blocks_.find(key);
    if (found == blocks_.end()) throw Error("Missing tool block.");
    if (!found->second.is_object()) found->second = Value::object();
    found->second["input"] = std::move(parsed);
  }

  // One random part per turn keeps made IDs apart between turns, and the block key keeps them
  // apart within one: the first two blocks end in -0 and -1.
  const std::string turn = Uuid::random_v4().to_string();
  auto made_id = [&](std::uint64_t key) { return std::string(kMadeIdPrefix) + turn + "-" + std::to_string(key); };

  RoundOutput out;
  std::set<std::string> ids;
  for (const auto& [key, block] : blocks_) {
    std::optional<ToolCall> call;
    switch (kind) {
      case ProviderKind::kOpenai: {
        const std::string* type = string_at(block, {"type"});
        // Other items yield no call but stay in blocks_ and still reach the messages below.
        if (!type || *type != "function_call") break;
        ToolCall c;
        c.id = require_tool_field(block, "call_id");
        c.name = require_tool_field(block, "name");
        c.arguments = require_tool_field(block, "arguments");
        call = std::move(c);
        break;
      }
      case ProviderKind::kAnthropic: {
        const std::string* type = string_at(block, {"type"});
        if (!type || *type != "tool_use") break;
        ToolCall c;
        c.id = require_tool_field(block, "id");
        c.name = require_tool_field(block, "name");
        // The input is held as a JSON value here, so it is written back to text; the OpenAI and
        // chat kinds already hold their arguments as text.
        c.arguments = json_text(member(block, "input"));
        call = std::move(c);
        break;
      }
      case ProviderKind::kGemini: {
        const Value* function_call = member(block, "functionCall");
        if (!function_call || !function_call->is_object()) break;
        ToolCall c;
        const std::string* id = string_at(*function_call, {"id"});
        // A made ID goes only into the ToolCall; the block is kept as it was received.
        c.id = id ? *id : made_id(key);
        c.name = require_tool_field(*function_call, "name");
        c.arguments = json_text(member(*function_call, "args"));
        call = std::move(c);
        break;
      }
      case ProviderKind::kOllama: {
        const Value* function = member(block, "function");
        ToolCall c;
        c.id = made_id(key);
        c.name = require_tool_field(function ? *function : Value(nullptr), "name");
        c.arguments = json_text(function ? member(*function, "arguments") : nullptr);
        call = std::move(c);
        break;
      }
      case ProviderKind::kOpenaiCompatible:
      case ProviderKind::kOpenrouter: {
        const Value* function = member(block, "function");
        // The conditional yields a temporary, either a copy of the function or null, and binding
        // it to a reference keeps it alive to the end of this case.
        const Value& f = function ? *function : Value(nullptr);
        ToolCall c;
        c.id = require_tool_field(block, "id");
        c.name = require_tool_field(f, "name");
        c.arguments = require_tool_field(f, "arguments");
        call = std::move(c);
        break;
      }
      default: break;
    }
    if (!call) continue;
    // Results are matched to calls by ID, so a repeated one would be ambiguous and fails the whole
    // turn.
    if (!ids.insert(call->id).second) throw Error("The provider reused a tool call ID.");
    if (call->arguments.size() > kMaxArguments) throw Error("Tool arguments exceeded the size limit.");
    out.calls.push_back(std::move(*call));
  }

  Value blocks = Value::array();
  // Empties the blocks, so it has to come after the loop that reads the calls from them.
  for (auto& [key, block] : blocks_) blocks.push_back(std::move(block));
  switch (kind) {
    case ProviderKind::kOpenai:
      // Each output item becomes a message by itself, without a wrapping role object.
      for (Value& item : blocks) out.messages.push_back(std::move(item));
      break;
    case ProviderKind::kAnthropic:
    case ProviderKind::kGemini: {
      Value m = Value::object();
      m["role"] = kind == ProviderKind::kGemini ? "model" : "assistant";
      m[kind == ProviderKind::kGemini ? "parts" : "content"] = std::move(blocks);
      out.messages.push_back(std::move(m));
      break;
    }
    default: {
      Value m = Value::object();
      m["role"] = "assistant";
      m["content"] = text_;
      // For the kinds handled here the blocks hold only tool calls, because text and reasoning are
      // collected separately.
      if (!blocks.empty()) m["tool_calls"] = std::move(blocks);
      if (!reasoning_details_.empty()) m["reasoning_details"] = Value(reasoning_details_);
      // The same collected reasoning goes back under the name that each service's messages use.
      if (!reasoning_.empty()) m[kind == ProviderKind::kOllama ? "thinking" : "reasoning_content"] = reasoning_;
      out.messages.push_back(std::move(m));
      break;
    }
  }
  return out;
}

}  // namespace tovra::harness::native
