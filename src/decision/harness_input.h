// The one input line of a one-shot decision-harness child: the request, the
// backend that is to answer it, the API key of a hosted backend and the
// model store of a local one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "decision/local/model_store_configuration.h"
#include "decision/request.h"
#include "support/json.h"

namespace tovra::decision {

// Which backend answers, tagged by "kind".
struct HarnessBackend {
  // The hosted Quov service; no endpoint means its default one.
  struct Quov {
    std::optional<std::string> endpoint;
    friend bool operator==(const Quov&, const Quov&) = default;
  };
  // The hosted OpenAI Decisions service; no endpoint means its default one.
  struct Openai {
    std::optional<std::string> endpoint;
    friend bool operator==(const Openai&, const Openai&) = default;
  };
  // A local decision model.
  struct Mevaro {
    friend bool operator==(const Mevaro&, const Mevaro&) = default;
  };

  std::variant<Quov, Openai, Mevaro> kind;

  // Reads {"kind":"quov"|"openai", "endpoint": text or null} (other keys
  // refused) or {"kind":"mevaro"} (other keys skipped), or the array form
  // with the kind first. Throws tovra::Error with the reader's text.
  static HarnessBackend from_json(const json::Ref& value);

  // {"kind":"quov","endpoint":...} and the like, endpoint null when none;
  // {"kind":"mevaro"}.
  json::Value to_value() const;

  friend bool operator==(const HarnessBackend&, const HarnessBackend&) = default;
};

struct HarnessInput {
  DecisionRequest request;
  HarnessBackend backend;
  std::optional<std::string> api_key;
  std::optional<local::ModelStoreConfiguration> model_store;

  // Reads the object form (request and backend required; apiKey and
  // modelStore missing or null meaning none; any other key refused) or the
  // array of 3 or 4 values. Throws tovra::Error with the reader's text.
  static HarnessInput from_json(const json::Ref& value);
  // Parses `text` (white space after the value, such as the line's newline,
  // allowed) and reads it as above; a repeated key is refused.
  static HarnessInput from_json_text(std::string_view text);

  // Returns normally when the input may be evaluated, else throws
  // tovra::Error: the request's own validate() error; for a local backend
  // "Local decision models do not use an API key." (any key, also an empty
  // one), "Local decisions require an explicit modelStore." or the model
  // store's error for a configuration that does not open; for a hosted
  // backend "Remote decisions do not use a local modelStore.". Whether a
  // hosted backend has a key is left to building it.
  void validate() const;

  // {"request":...,"backend":...,"apiKey":...} followed by "modelStore" only
  // when there is one; apiKey null when none. Throws tovra::Error "path
  // contains invalid UTF-8 characters" for a model folder with no text form.
  void write(std::string& out) const;
  std::string to_json() const;

  friend bool operator==(const HarnessInput&, const HarnessInput&) = default;
};

// How validate() checks that a model-store configuration opens as a local
// decision model store: it throws the store's error and keeps nothing. The
// default, require_absolute_directories, is the rule every store built from
// a configuration obeys; the model store installs its own opener through
// set_model_store_check(). Both calls are thread-safe; pass nullptr to
// restore the default.
using ModelStoreCheck = void (*)(const local::ModelStoreConfiguration&);
void set_model_store_check(ModelStoreCheck check) noexcept;
ModelStoreCheck model_store_check() noexcept;

inline void decode(const json::Ref& v, HarnessBackend& out) { out = HarnessBackend::from_json(v); }
inline void decode(const json::Ref& v, HarnessInput& out) { out = HarnessInput::from_json(v); }

}  // namespace tovra::decision
