// The reviewed OpenAI models carried inside the executable: which reasoning
// efforts and speeds each accepts, and whether it is retired.
//
// The program's provider model catalog (a JSON document compiled in) holds
// more sections; only "reviewed_openai" is read. It is parsed and checked on
// the first lookup and then shared, read-only, by every thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace tovra::provider {

enum class OpenAIModelStatus { active, deprecated, retired };

// One reviewed model. Reads from an object by key (other keys skipped) or a
// 6-element array in declared order.
struct OpenAIModelMetadata {
  std::string displayName;
  std::vector<std::string> reasoningEfforts;  // of none, low, medium, high, xhigh, max
  std::vector<std::string> speeds;            // of standard, priority, flex
  OpenAIModelStatus status = OpenAIModelStatus::active;
  std::optional<std::string> defaultReasoning;  // the key is required, null allowed
  std::string defaultSpeed;
};

// The "reviewed_openai" section. Reads from an object by key (other keys
// skipped) or a 3-element array. In `models` a later repeat of a key
// replaces the earlier entry.
struct OpenAIModelCatalog {
  std::uint32_t schemaVersion = 0;
  std::uint64_t revision = 0;
  std::map<std::string, OpenAIModelMetadata, std::less<>> models;
};

// Readers from a parsed value. Throw tovra::Error in the JSON reader's
// wording ("missing field `defaultReasoning`", "duplicate field `speeds`",
// "unknown variant `preview`, expected one of `active`, `deprecated`,
// `retired`", "invalid type: ..., expected struct OpenAIModelMetadata").
OpenAIModelStatus read_openai_model_status(const json::Ref& value);
OpenAIModelMetadata read_openai_model_metadata(const json::Ref& value);
OpenAIModelCatalog read_openai_model_catalog(const json::Ref& value);
// The hook json::RecordReader finds for status fields.
inline void decode(const json::Ref& v, OpenAIModelStatus& out) { out = read_openai_model_status(v); }

// Parses a whole catalog document and returns its validated
// "reviewed_openai" section (a missing section reads as null). Throws the
// JSON reader's errors, "Unsupported or empty OpenAI model catalog" (schema
// version not 1, revision 0 or no models) or "Model defaults must be
// supported capabilities" (an empty name or speed list, an unknown effort or
// speed, a default speed or reasoning that the model does not offer, a
// default reasoning that is not null exactly when there are no efforts).
OpenAIModelCatalog openai_catalog(std::string_view document);

// The catalog compiled into the program, loaded on first use.
class BundledOpenAICatalog {
 public:
  // The parsed catalog. The first call parses and checks the embedded
  // document; callers arriving meanwhile wait, and every later call returns
  // the same object without parsing again. Thread-safe; the result lives
  // until the process ends. A document that does not load is a broken
  // build: every call throws "Invalid bundled OpenAI model catalog" with the
  // load error as cause.
  const OpenAIModelCatalog& get() const;
};

inline constexpr BundledOpenAICatalog OPENAI_CATALOG{};

// The bundled metadata of exactly `id` (byte for byte, case-sensitive), or
// null. The pointer stays valid for the life of the process. Throws only
// when the bundled catalog is broken (see BundledOpenAICatalog::get).
const OpenAIModelMetadata* openai_metadata(std::string_view id);

// The embedded catalog document, as compiled in.
std::string_view bundled_catalog_document() noexcept;

}  // namespace tovra::provider
