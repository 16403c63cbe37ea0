// Reading decision-config files ("{}.json"): the envelope every family
// shares, and the Vesk and Ruxa families' records. Reading is strict: a
// named key given twice fails, counts must be unsigned 64-bit integers and
// token ids unsigned 32-bit ones; keys that are not named are ignored.
//
// The readers take the file's text and never touch the file system; their
// failures are Error::Invalid with the JSON reader's message (position
// included), to which the runner adds the path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mevaro_decision/decider.h"
#include "mevaro_decision/decision.h"
#include "mevaro_decision/error.h"
#include "mevaro_decision/gliclass.h"
#include "mevaro_decision/layout.h"
#include "mevaro_decision/nli.h"
#include "mevaro_decision/qwen3guard.h"
#include "mevaro_decision/ruxa.h"
#include "mevaro_decision/sarn.h"
#include "mevaro_decision/strict_json.h"

namespace mevaro_decision::config {

// The precision of a model's weights in memory.
enum class WeightsDtype : std::uint8_t { Fp32, Bf16 };

// The graph contract's settings.
struct Contract {
  std::uint64_t seq_multiple = 0;
};

// The decision config of the "vesk-markers-v1" family.
struct VeskConfig {
  std::string engine;
  std::string layout;
  layout::VeskLayout vesk;
  std::uint64_t min_markers = 1;  // the fewest marker slots of a batch
};

// The decision config of the "ruxa-pointer-v1" family.
struct RuxaConfig {
  std::string engine;
  std::string layout;
  Contract contract;
  WeightsDtype weights_in_memory = WeightsDtype::Fp32;
  ruxa::RuxaLayout ruxa;
};

// The decision config of the "sarn-option-marker-v1" family.
struct SarnConfig {
  std::string engine;
  std::string layout;
  sarn::SarnLayout sarn;
  std::uint64_t min_markers = 1;  // as read; the runner raises 0 to 1
};

// The decision config of the "nli-pairs-v1" family.
struct NliConfig {
  std::string engine;
  std::string layout;
  nli::NliLayout nli;
};

// The decision config of the "gliclass-uni-v1" family.
struct GliclassConfig {
  std::string engine;
  std::string layout;
  gliclass::GliclassLayout gliclass;
  std::uint64_t min_markers = 1;
};

// The decision config of the "decision-endpoint-v1" family.
struct DecisionEndpointConfig {
  std::string engine;
  std::string layout;
  Contract contract;
  decision::DecisionLayout decision;
};

// The decision config of the "decider-slots-v1" family.
struct DeciderConfig {
  std::string engine;
  std::string layout;
  Contract contract;
  WeightsDtype weights_in_memory = WeightsDtype::Fp32;
  decider::DeciderLayout decider;
};

// The decision config of the "qwen3guard-gen-v1" family.
struct GuardFileConfig {
  std::string engine;
  std::string layout;
  qwen3guard::GuardConfig guard;
};

// Parses a decision-endpoint config: engine, layout, contract,
// prompt_version, max_row_tokens, min_options, max_options,
// max_score_levels, choice_null_description ("null" or "key") and pad, all
// required. Does not validate the values.
Result<DecisionEndpointConfig> read_decision_config(std::string_view text) noexcept;

// Parses a decider config: engine, layout, contract, max_ctx_tokens,
// max_options, min_options, max_levels, isolated_levels,
// isolated_row_temperature, index_arrays_min_len, neutralize_none,
// independent_rows, labels {narrow, strings, ids, open_ids} (also as an
// array) and special_tokens {pad}, all required, and weights_in_memory
// (default "fp32"). Does not validate the values.
Result<DeciderConfig> read_decider_config(std::string_view text) noexcept;

// Parses a guard config: engine, layout, preset_only, questions (any JSON
// value), templates {prompt_head, prompt_tail}, candidates {safety,
// category}, each {labels, ids}, max_len and special_tokens {pad}, all
// required; the nested records may also be arrays. Does not check them.
Result<GuardFileConfig> read_guard_config(std::string_view text) noexcept;

// Parses a Sarn config: engine, layout, max_len, special_tokens {cls, sep,
// mask, pad, mask_text, sep_text}, noul {row_order, default_true,
// default_false, zero_shot_prior {a, b}} (all required; the three records
// may also be arrays of their values) and min_markers (default 1). Does not
// validate the values.
Result<SarnConfig> read_sarn_config(std::string_view text) noexcept;

// Parses an NLI config: engine, layout, max_len, special_tokens {cls, sep,
// pad}, classes {entailment, not_entailment}, templates {choice
// {with_description, without_description}, score, noul_pair, noul_single},
// every key required, every nested record also as an array.
Result<NliConfig> read_nli_config(std::string_view text) noexcept;

// Parses a GLiClass config: engine, layout, max_len, special_tokens {cls,
// sep, pad, label, label_text, text_sep_text}, sanitize (a list of strings),
// all required, and min_markers (default 1).
Result<GliclassConfig> read_gliclass_config(std::string_view text) noexcept;

// Parses a Vesk config: engine, layout, special_tokens {cls, sep, pad, mask,
// mask_text}, max_len, head_max_len (all required) and min_markers
// (default 1).
Result<VeskConfig> read_vesk_config(std::string_view text) noexcept;

// Parses a Ruxa config: engine, layout, contract {seq_multiple},
// max_state_tokens, max_row_tokens, min_options, max_options, special_tokens
// {state, question, option_open, option_close, decide, pad} (all required)
// and weights_in_memory (default "fp32"). Does not validate the values.
Result<RuxaConfig> read_ruxa_config(std::string_view text) noexcept;

// Reads a weights_in_memory value: "fp32" or "bf16", or the enumeration's
// object form {"fp32": null}; anything else fails with
// "unknown variant `x`, expected `fp32` or `bf16`" or a type error.
Result<WeightsDtype> read_weights_dtype(const strict_json::Value& v) noexcept;

// Reads a contract object (seq_multiple required; other keys ignored).
Result<Contract> read_contract(const strict_json::Value& v) noexcept;

// The first check after reading: nullopt when engine is "onnx" and layout is
// `id`, else "unsupported engine/layout {engine}/{layout}; this engine serves
// onnx/{id}" ("this runner serves" when `runner_wording`, as the Vesk runner
// says). The message carries no path.
std::optional<std::string> check_engine_layout(std::string_view engine, std::string_view layout,
                                               std::string_view id,
                                               bool runner_wording = false) noexcept;

// The message of a contract whose seq_multiple is 0 (the runner adds the path).
inline constexpr std::string_view kSeqMultipleNotPositive = "contract.seq_multiple must be positive";

}  // namespace mevaro_decision::config
