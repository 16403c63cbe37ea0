#include "mevaro_decision/config.h"

namespace mevaro_decision::config {

namespace {

using strict_json::Value;

// Assigns a read value to `target`, or returns the read's error.
template <class T, class U>
Result<void> assign(Result<T> r, U& target) {
  if (!r.ok()) return std::move(r).error();
  target = std::move(r).value();
  return {};
}

Result<layout::SpecialTokens> read_vesk_tokens(const Value& v) {
  layout::SpecialTokens t;
  std::uint32_t* ids[] = {&t.cls, &t.sep, &t.pad, &t.mask};
  auto r = strict_json::read_struct(
      v, "SpecialTokens", {"cls", "sep", "pad", "mask", "mask_text"}, 5,
      [&](std::size_t k, const Value& f) -> Result<void> {
        if (k < 4) return assign(strict_json::read_u32(f), *ids[k]);
        return assign(strict_json::read_string(f), t.mask_text);
      });
  if (!r.ok()) return std::move(r).error();
  return t;
}

Result<ruxa::RuxaTokens> read_ruxa_tokens(const Value& v) {
  ruxa::RuxaTokens t;
  std::uint32_t* ids[] = {&t.state, &t.question, &t.option_open,
                          &t.option_close, &t.decide, &t.pad};
  auto r = strict_json::read_struct(
      v, "RuxaTokens", {"state", "question", "option_open", "option_close", "decide", "pad"}, 6,
      [&](std::size_t k, const Value& f) { return assign(strict_json::read_u32(f), *ids[k]); });
  if (!r.ok()) return std::move(r).error();
  return t;
}

Result<VeskConfig> read_vesk(const Value& doc) {
  VeskConfig c;
  // min_markers, the last field, is optional.
  auto r = strict_json::read_struct(
      doc, "DecisionConfig",
      {"engine", "layout", "special_tokens", "max_len", "head_max_len", "min_markers"}, 5,
      [&](std::size_t k, const Value& f) -> Result<void> {
        switch (k) {
          case 0: return assign(strict_json::read_string(f), c.engine);
          case 1: return assign(strict_json::read_string(f), c.layout);
          case 2: return assign(read_vesk_tokens(f), c.vesk.special_tokens);
          case 3: return assign(strict_json::read_u64(f), c.vesk.max_len);
          case 4: return assign(strict_json::read_u64(f), c.vesk.head_max_len);
          default: return assign(strict_json::read_u64(f), c.min_markers);
        }
      });
  if (!r.ok()) return std::move(r).error();
  return c;
}

Result<RuxaConfig> read_ruxa(const Value& doc) {
  RuxaConfig c;
  // weights_in_memory, the last field, is optional.
  auto r = strict_json::read_struct(
      doc, "DecisionConfig",
      {"engine", "layout", "contract", "max_state_tokens", "max_row_tokens", "min_options",
       "max_options", "special_tokens", "weights_in_memory"},
      8, [&](std::size_t k, const Value& f) -> Result<void> {
        switch (k) {
          case 0: return assign(strict_json::read_string(f), c.engine);
          case 1: return assign(strict_json::read_string(f), c.layout);
          case 2: return assign(read_contract(f), c.contract);
          case 3: return assign(strict_json::read_u64(f), c.ruxa.max_state_tokens);
          case 4: return assign(strict_json::read_u64(f), c.ruxa.max_row_tokens);
          case 5: return assign(strict_json::read_u64(f), c.ruxa.min_options);
          case 6: return assign(strict_json::read_u64(f), c.ruxa.max_options);
          case 7: return assign(read_ruxa_tokens(f), c.ruxa.special_tokens);
          default: return assign(read_weights_dtype(f), c.weights_in_memory);
        }
      });
  if (!r.ok()) return std::move(r).error();
  return c;
}

Result<WeightsDtype> variant_named(const std::string& name, strict_json::Position at) {
  if (name == "fp32") return WeightsDtype::Fp32;
  if (name == "bf16") return WeightsDtype::Bf16;
  return strict_json::at_position("unknown variant `" + name + "`, expected `fp32` or `bf16`", at);
}

}  // namespace

Result<WeightsDtype> read_weights_dtype(const Value& v) noexcept {
  if (v.kind == Value::Kind::String) return variant_named(v.string, v.end);
  if (v.is_object()) {
    if (v.members.size() != 1) {
      return strict_json::at_position("invalid value: map, expected map with a single key", v.end);
    }
    const auto& m = v.members.front();
    auto variant = variant_named(m.key, m.key_end);
    if (!variant.ok()) return variant;
    if (!m.value.is_null()) return strict_json::invalid_type(m.value, "unit variant");
    return variant;
  }
  return strict_json::invalid_type(v, "enum WeightsDtype");
}

Result<Contract> read_contract(const Value& v) noexcept {
  Contract c;
  auto r = strict_json::read_struct(
      v, "Contract", {"seq_multiple"}, 1,
      [&](std::size_t, const Value& f) {
        return assign(strict_json::read_u64(f), c.seq_multiple);
      });
  if (!r.ok()) return std::move(r).error();
  return c;
}

Result<VeskConfig> read_vesk_config(std::string_view text) noexcept {
  return strict_json::read_document<VeskConfig>(text, read_vesk);
}

Result<RuxaConfig> read_ruxa_config(std::string_view text) noexcept {
  return strict_json::read_document<RuxaConfig>(text, read_ruxa);
}

std::optional<std::string> check_engine_layout(std::string_view engine, std::string_view layout,
                                               std::string_view id, bool runner_wording) noexcept {
  if (engine == "onnx" && layout == id) return std::nullopt;
  std::string msg = "unsupported engine/layout ";
  msg += engine;
  msg += '/';
  msg += layout;
  msg += runner_wording ? "; this runner serves onnx/" : "; this engine serves onnx/";
  msg += id;
  return msg;
}

}  // namespace mevaro_decision::config
