// The ten kinds of service a provider connection can reach.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "support/json.h"

namespace tovra::config {

// Declared in the order every listing of the names uses.
enum class ProviderKind {
  kOpenai,
  kOpenaiDecisions,
  kOpenaiCompatible,
  kOpenrouter,
  kAnthropic,
  kGemini,
  kOllama,
  kTovra,
  kQuov,
  kMevaro,
};

inline constexpr std::array<ProviderKind, 10> kAllProviderKinds = {
    ProviderKind::kOpenai,    ProviderKind::kOpenaiDecisions, ProviderKind::kOpenaiCompatible,
    ProviderKind::kOpenrouter, ProviderKind::kAnthropic,      ProviderKind::kGemini,
    ProviderKind::kOllama,    ProviderKind::kTovra,           ProviderKind::kQuov,
    ProviderKind::kMevaro,
};

// The kind's name, as in JSON and on the command line ("openai-compatible").
std::string_view name(ProviderKind kind) noexcept;

// The kind whose name equals `text` byte for byte, or nullopt.
std::optional<ProviderKind> provider_kind_from_name(std::string_view text) noexcept;

// True for "openai-decisions", "quov" and "mevaro".
bool is_decision_kind(ProviderKind kind) noexcept;

// True for the local kinds "tovra" and "mevaro".
bool is_local_kind(ProviderKind kind) noexcept;

// True for the kinds whose requests may go out without an API key:
// "openai-compatible", "ollama", "tovra" and "mevaro".
bool may_run_without_key(ProviderKind kind) noexcept;

// The kind's default endpoint without a trailing "/"; empty for
// "openai-compatible", "tovra" and "mevaro".
std::string_view default_endpoint(ProviderKind kind) noexcept;

// JSON: the name as a string.
json::Value to_json(ProviderKind kind);
// Reads the name as a string, or the object {"name": null}. Throws "unknown
// variant `x`, expected one of `openai`, ..." or the reader's type error;
// a value from a json::Document carries the position as well.
ProviderKind provider_kind_from_json(const json::Ref& value);
// The same, as the hook json::RecordReader finds for ProviderKind fields.
inline void decode(const json::Ref& value, ProviderKind& out) { out = provider_kind_from_json(value); }

}  // namespace tovra::config
