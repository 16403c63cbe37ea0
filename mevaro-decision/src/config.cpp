#include "mevaro_decision/config.h"

#include <exception>
#include <new>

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

// Returns the first field of `names` not marked in `seen`, in field order.
std::optional<std::string_view> first_missing(std::initializer_list<std::string_view> names,
                                              const std::vector<bool>& seen,
                                              const std::vector<bool>& required) {
  std::size_t k = 0;
  for (auto name : names) {
    if (required[k] && !seen[k]) return name;
    ++k;
  }
  return std::nullopt;
}

Result<layout::SpecialTokens> read_vesk_tokens(const Value& v) {
  layout::SpecialTokens t;
  std::vector<bool> seen;
  const auto names = {std::string_view("cls"), std::string_view("sep"), std::string_view("pad"),
                      std::string_view("mask"), std::string_view("mask_text")};
  auto r = strict_json::read_struct(
      v, "SpecialTokens", names,
      [&](std::size_t k, const Value& f) -> Result<void> {
        switch (k) {
          case 0: return assign(strict_json::read_u32(f), t.cls);
          case 1: return assign(strict_json::read_u32(f), t.sep);
          case 2: return assign(strict_json::read_u32(f), t.pad);
          case 3: return assign(strict_json::read_u32(f), t.mask);
          default: return assign(strict_json::read_string(f), t.mask_text);
        }
      },
      seen);
  if (!r.ok()) return std::move(r).error();
  if (auto m = first_missing(names, seen, std::vector<bool>(5, true))) {
    return strict_json::missing_field(*m, v);
  }
  return t;
}

Result<ruxa::RuxaTokens> read_ruxa_tokens(const Value& v) {
  ruxa::RuxaTokens t;
  std::vector<bool> seen;
  const auto names = {std::string_view("state"),       std::string_view("question"),
                      std::string_view("option_open"), std::string_view("option_close"),
                      std::string_view("decide"),      std::string_view("pad")};
  std::uint32_t* targets[] = {&t.state, &t.question, &t.option_open,
                              &t.option_close, &t.decide, &t.pad};
  auto r = strict_json::read_struct(
      v, "RuxaTokens", names,
      [&](std::size_t k, const Value& f) { return assign(strict_json::read_u32(f), *targets[k]); },
      seen);
  if (!r.ok()) return std::move(r).error();
  if (auto m = first_missing(names, seen, std::vector<bool>(6, true))) {
    return strict_json::missing_field(*m, v);
  }
  return t;
}

Result<VeskConfig> read_vesk(const Value& doc) {
  VeskConfig c;
  std::vector<bool> seen;
  const auto names = {std::string_view("engine"),       std::string_view("layout"),
                      std::string_view("special_tokens"), std::string_view("max_len"),
                      std::string_view("head_max_len"), std::string_view("min_markers")};
  auto r = strict_json::read_struct(
      doc, "DecisionConfig", names,
      [&](std::size_t k, const Value& f) -> Result<void> {
        switch (k) {
          case 0: return assign(strict_json::read_string(f), c.engine);
          case 1: return assign(strict_json::read_string(f), c.layout);
          case 2: return assign(read_vesk_tokens(f), c.vesk.special_tokens);
          case 3: return assign(strict_json::read_u64(f), c.vesk.max_len);
          case 4: return assign(strict_json::read_u64(f), c.vesk.head_max_len);
          default: return assign(strict_json::read_u64(f), c.min_markers);
        }
      },
      seen);
  if (!r.ok()) return std::move(r).error();
  if (auto m = first_missing(names, seen, {true, true, true, true, true, false})) {
    return strict_json::missing_field(*m, doc);
  }
  return c;
}

Result<RuxaConfig> read_ruxa(const Value& doc) {
  RuxaConfig c;
  std::vector<bool> seen;
  const auto names = {std::string_view("engine"),         std::string_view("layout"),
                      std::string_view("contract"),       std::string_view("max_state_tokens"),
                      std::string_view("max_row_tokens"), std::string_view("min_options"),
                      std::string_view("max_options"),    std::string_view("special_tokens"),
                      std::string_view("weights_in_memory")};
  auto r = strict_json::read_struct(
      doc, "DecisionConfig", names,
      [&](std::size_t k, const Value& f) -> Result<void> {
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
      },
      seen);
  if (!r.ok()) return std::move(r).error();
  if (auto m = first_missing(names, seen, {true, true, true, true, true, true, true, true, false})) {
    return strict_json::missing_field(*m, doc);
  }
  return c;
}

template <class T>
Result<T> guarded(std::string_view text, Result<T> (*read)(const Value&)) noexcept {
  try {
    auto doc = strict_json::parse(text);
    if (!doc.ok()) return std::move(doc).error();
    return read(*doc);
  } catch (const std::bad_alloc&) {
    return Error::invalid("out of memory");
  } catch (const std::exception& e) {
    return Error::invalid(e.what());
  }
}

std::string positioned(std::string message, strict_json::Position p) {
  return message + " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

Result<WeightsDtype> variant_named(const std::string& name, strict_json::Position at) {
  if (name == "fp32") return WeightsDtype::Fp32;
  if (name == "bf16") return WeightsDtype::Bf16;
  return Error::invalid(
      positioned("unknown variant `" + name + "`, expected `fp32` or `bf16`", at));
}

}  // namespace

Result<WeightsDtype> read_weights_dtype(const Value& v) noexcept {
  if (v.kind == Value::Kind::String) return variant_named(v.string, v.end);
  if (v.is_object()) {
    if (v.members.size() != 1) {
      return Error::invalid(positioned("invalid value: map, expected map with a single key", v.end));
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
  std::vector<bool> seen;
  auto r = strict_json::read_struct(
      v, "Contract", {"seq_multiple"},
      [&](std::size_t, const Value& f) { return assign(strict_json::read_u64(f), c.seq_multiple); },
      seen);
  if (!r.ok()) return std::move(r).error();
  if (!seen[0]) return strict_json::missing_field("seq_multiple", v);
  return c;
}

Result<VeskConfig> read_vesk_config(std::string_view text) noexcept {
  return guarded<VeskConfig>(text, read_vesk);
}

Result<RuxaConfig> read_ruxa_config(std::string_view text) noexcept {
  return guarded<RuxaConfig>(text, read_ruxa);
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
