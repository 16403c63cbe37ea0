/*
 * Converts provider kinds to and from their names and answers questions about a kind. The
 * conversions share one name table indexed by the numeric value of the enum, while the predicates
 * and default endpoints are written out per kind.
 */
#include "config/provider_kind.h"

namespace tovra::config {

namespace {

// Must keep the order of ProviderKind: "gemini" is at index 5 because kGemini has the value 5.
// Swapping two entries would still compile but would make stored names read back as other kinds.
constexpr std::array<std::string_view, 10> kNames = {
    "openai", "openai-decisions", "openai-compatible", "openrouter", "anthropic",
    "gemini", "ollama",           "tovra",             "quov",       "mevaro",
};

}  // namespace

std::string_view name(ProviderKind kind) noexcept { return kNames[static_cast<std::size_t>(kind)]; }

std::optional<ProviderKind> provider_kind_from_name(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == text) return static_cast<ProviderKind>(i);
  }
  return std::nullopt;
}

bool is_decision_kind(ProviderKind kind) noexcept {
  return kind == ProviderKind::kOpenaiDecisions || kind == ProviderKind::kQuov || kind == ProviderKind::kMevaro;
}

bool is_local_kind(ProviderKind kind) noexcept {
  return kind == ProviderKind::kTovra || kind == ProviderKind::kMevaro;
}

bool may_run_without_key(ProviderKind kind) noexcept {
  // Takes in is_local_kind, so a kind added there may also run without a key.
  return kind == ProviderKind::kOpenaiCompatible || kind == ProviderKind::kOllama || is_local_kind(kind);
}

std::string_view default_endpoint(ProviderKind kind) noexcept {
  switch (kind) {
    case ProviderKind::kOpenai:
    case ProviderKind::kOpenaiDecisions:
      return "https://api.openai.com/v1";
    case ProviderKind::kOpenrouter:
      return "https://openrouter.ai/api/v1";
    case ProviderKind::kAnthropic:
      return "https://api.anthropic.com/v1";
    case ProviderKind::kGemini:
      return "https://generativelanguage.googleapis.com/v1beta";
    case ProviderKind::kOllama:
      return "http://localhost:11434";
    case ProviderKind::kQuov:
      return "https://api.velquist.com/v1/unoform";
    case ProviderKind::kOpenaiCompatible:
    case ProviderKind::kTovra:
    case ProviderKind::kMevaro:
      return "";
  }
  // Reached only by a value outside the enumerators, since the switch names each of them.
  return "";
}

json::Value to_json(ProviderKind kind) { return std::string(name(kind)); }

ProviderKind provider_kind_from_json(const json::Ref& value) {
  // The result is used as an index into kNames, as in provider_kind_from_name.
  return static_cast<ProviderKind>(json::read_variant(value, kNames));
}

}  // namespace tovra::config
