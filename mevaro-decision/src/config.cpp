/*
 * Reads the JSON text of a decision config into a typed struct, with one public function per
 * layout. Each passes its text to strict_json::read_document together with a private reader, which
 * names its fields in a list and acts on the index that read_struct or read_record hands back.
 * assign() stores a read value or passes its error on, so the first failure ends the walk and the
 * partly filled struct is dropped. The readers check presence, kinds and integer ranges; engine
 * and layout are stored as read, and check_engine_layout compares such a pair in a separate call.
 */
#include "mevaro_decision/config.h"

namespace mevaro_decision::config {

namespace {

using strict_json::Value;

// Assigns a read value to `target`, or returns the read's error.
template <class T, class U>
Result<void> assign(Result<T> r, U& target) {
  // On failure the target is left untouched and the error moves into a Result<void>. T and U are
  // deduced separately, so the target's type need only be assignable from the value read.
  if (!r.ok()) return std::move(r).error();
  target = std::move(r).value();
  return {};
}

Result<layout::SpecialTokens> read_vesk_tokens(const Value& v) {
  layout::SpecialTokens t;
  // Entries follow the field list below, not the order of keys in the file: index 2 is pad and
  // index 3 is mask. The sarn tokens have these two the other way round, so the tables are not
  // interchangeable.
  std::uint32_t* ids[] = {&t.cls, &t.sep, &t.pad, &t.mask};
  auto r = strict_json::read_struct(
      v, "SpecialTokens", {"cls", "sep", "pad", "mask", "mask_text"}, 5,
      [&](std::size_t k, const Value& f) -> Result<void> {
        // Only the first four fields are ids; testing k first keeps ids[k] within its four entries
        // and leaves index 4 for mask_text.
        if (k < 4) return assign(strict_json::read_u32(f), *ids[k]);
        return assign(strict_json::read_string(f), t.mask_text);
      });
  if (!r.ok()) return std::move(r).error();
  return t;
}

Result<ruxa::RuxaTokens> read_ruxa_tokens(const Value& v) {
  ruxa::RuxaTokens t;
  // Six pointers for six fields, each in the place its name has in the list. Swapping two would
  // store ids under the wrong token without any error, as all share one type.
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
        // The case numbers are positions in the name list, so a name inserted in the middle shifts
        // the later cases. A new required field must stand before min_markers and raise the count
        // of 5, because read_struct demands only the first names up to that count.
        switch (k) {
          case 0: return assign(strict_json::read_string(f), c.engine);
          case 1: return assign(strict_json::read_string(f), c.layout);
          case 2: return assign(read_vesk_tokens(f), c.vesk.special_tokens);
          case 3: return assign(strict_json::read_u64(f), c.vesk.max_len);
          case 4: return assign(strict_json::read_u64(f), c.vesk.head_max_len);
          // Reached only for min_markers. A missing key leaves the struct's default, while an
          // explicit null is refused as a wrong kind.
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
        // The limits and tokens go into the nested c.ruxa, while engine, layout, contract and
        // weights_in_memory sit on the config itself.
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

Result<sarn::SarnTokens> read_sarn_tokens(const Value& v) {
  sarn::SarnTokens t;
  std::uint32_t* ids[] = {&t.cls, &t.sep, &t.mask, &t.pad};
  // read_record also takes the array form, in this order: cls, sep, mask, pad, mask_text,
  // sep_text. The list is therefore part of the file format: reordering it would change what an
  // array means even where keyed objects still read the same.
  auto r = strict_json::read_record(
      v, "SarnTokens", {"cls", "sep", "mask", "pad", "mask_text", "sep_text"}, 6,
      [&](std::size_t k, const Value& f) -> Result<void> {
        if (k < 4) return assign(strict_json::read_u32(f), *ids[k]);
        // Both branches are members of one type, so the conditional yields a reference and assign
        // writes into t itself, not into a copy.
        return assign(strict_json::read_string(f), k == 4 ? t.mask_text : t.sep_text);
      });
  if (!r.ok()) return std::move(r).error();
  return t;
}

Result<sarn::ZeroShotPrior> read_prior(const Value& v) {
  sarn::ZeroShotPrior p;
  // Both {"a": 0.5, "b": -1} and [0.5, -1] give a = 0.5 and b = -1; read_f64 turns the integer
  // into a double.
  auto r = strict_json::read_record(v, "ZeroShotPrior", {"a", "b"}, 2, [&](std::size_t k, const Value& f) {
    return assign(strict_json::read_f64(f), k == 0 ? p.a : p.b);
  });
  if (!r.ok()) return std::move(r).error();
  return p;
}

Result<sarn::NoulConfig> read_noul(const Value& v) {
  sarn::NoulConfig n;
  auto r = strict_json::read_record(
      v, "NoulConfig", {"row_order", "default_true", "default_false", "zero_shot_prior"}, 4,
      [&](std::size_t k, const Value& f) -> Result<void> {
        switch (k) {
          // Any list of strings passes here; SarnLayout::validate is what demands exactly "true",
          // "false".
          case 0: return assign(strict_json::read_string_list(f), n.row_order);
          case 1: return assign(strict_json::read_string(f), n.default_true);
          case 2: return assign(strict_json::read_string(f), n.default_false);
          default: return assign(read_prior(f), n.zero_shot_prior);
        }
      });
  if (!r.ok()) return std::move(r).error();
  return n;
}

Result<SarnConfig> read_sarn(const Value& doc) {
  SarnConfig c;
  // Five of the six names are required, so min_markers may be absent. Unlike the nested sarn
  // records, the config itself must be an object, since read_struct does not take the array form.
  auto r = strict_json::read_struct(
      doc, "DecisionConfig", {"engine", "layout", "max_len", "special_tokens", "noul", "min_markers"}, 5,
      [&](std::size_t k, const Value& f) -> Result<void> {
        switch (k) {
          case 0: return assign(strict_json::read_string(f), c.engine);
          case 1: return assign(strict_json::read_string(f), c.layout);
          // Small values pass at this point; the lower bound of 8 belongs to SarnLayout::validate.
          case 2: return assign(strict_json::read_u64(f), c.sarn.max_len);
          case 3: return assign(read_sarn_tokens(f), c.sarn.special_tokens);
          case 4: return assign(read_noul(f), c.sarn.noul);
          default: return assign(strict_json::read_u64(f), c.min_markers);
        }
      });
  if (!r.ok()) return std::move(r).error();
  return c;
}

// Fills c in place through l, which refers to c.nli, and the lambdas write through the same
// reference. The returned layout is a copy of which read_nli uses only the success or the error.
// After a failure c may be partly filled, and read_nli then discards it.
Result<nli::NliLayout> read_nli_fields(const Value& doc, NliConfig& c) {
  nli::NliLayout& l = c.nli;
  auto tokens = [&](const Value& v) -> Result<void> {
    // The callback may capture this local table by reference because read_record calls it before
    // returning.
    std::uint32_t* ids[] = {&l.special_tokens.cls, &l.special_tokens.sep, &l.special_tokens.pad};
    return strict_json::read_record(v, "PairTokens", {"cls", "sep", "pad"}, 3, [&](std::size_t k, const Value& f) {
      return assign(strict_json::read_u32(f), *ids[k]);
    });
  };
  auto classes = [&](const Value& v) -> Result<void> {
    std::uint64_t* cols[] = {&l.classes.entailment, &l.classes.not_entailment};
    return strict_json::read_record(v, "Classes", {"entailment", "not_entailment"}, 2,
                                    [&](std::size_t k, const Value& f) {
                                      return assign(strict_json::read_u64(f), *cols[k]);
                                    });
  };
  auto choice = [&](const Value& v) -> Result<void> {
    // Both templates are plain strings, so a swapped pair would raise no error: index 0 must stay
    // with_description.
    std::string* t[] = {&l.templates.choice.with_description, &l.templates.choice.without_description};
    return strict_json::read_record(v, "ChoiceTemplates", {"with_description", "without_description"}, 2,
                                    [&](std::size_t k, const Value& f) {
                                      return assign(strict_json::read_string(f), *t[k]);
                                    });
  };
  auto templates = [&](const Value& v) -> Result<void> {
    // Slot 0 is null because choice is itself a record, read by the lambda above; the placeholder
    // keeps the other three at their field indices. The test for k == 0 must therefore come before
    // t[k] is dereferenced.
    std::string* t[] = {nullptr, &l.templates.score, &l.templates.noul_pair, &l.templates.noul_single};
    return strict_json::read_record(v, "Templates", {"choice", "score", "noul_pair", "noul_single"}, 4,
                                    [&](std::size_t k, const Value& f) -> Result<void> {
                                      if (k == 0) return choice(f);
                                      return assign(strict_json::read_string(f), *t[k]);
                                    });
  };
  auto r = strict_json::read_struct(
      doc, "DecisionConfig", {"engine", "layout", "max_len", "special_tokens", "classes", "templates"}, 6,
      [&](std::size_t k, const Value& f) -> Result<void> {
        switch (k) {
          case 0: return assign(strict_json::read_string(f), c.engine);
          case 1: return assign(strict_json::read_string(f), c.layout);
          case 2: return assign(strict_json::read_u64(f), l.max_len);
          case 3: return tokens(f);
          case 4: return classes(f);
          // All six fields are required, so default stands for templates here and not for an
          // optional last field as in read_vesk or read_sarn.
          default: return templates(f);
        }
      });
  if (!r.ok()) return std::move(r).error();
  return l;
}

Result<NliConfig> read_nli(const Value& doc) {
  NliConfig c;
  auto r = read_nli_fields(doc, c);
  if (!r.ok()) return std::move(r).error();
  return c;
}

Result<gliclass::GliclassTokens> read_gliclass_tokens(const Value& v) {
  gliclass::GliclassTokens t;
  std::uint32_t* ids[] = {&t.cls, &t.sep, &t.pad, &t.label};
  // Only the object form is accepted, so the order of these names binds the id table and the
  // conditional below but not the file.
  auto r = strict_json::read_struct(
      v, "GliclassTokens", {"cls", "sep", "pad", "label", "label_text", "text_sep_text"}, 6,
      [&](std::size_t k, const Value& f) -> Result<void> {
        if (k < 4) return assign(strict_json::read_u32(f), *ids[k]);
        return assign(strict_json::read_string(f), k == 4 ? t.label_text : t.text_sep_text);
      });
  if (!r.ok()) return std::move(r).error();
  return t;
}

Result<GliclassConfig> read_gliclass(const Value& doc) {
  GliclassConfig c;
  auto r = strict_json::read_struct(
      doc, "DecisionConfig", {"engine", "layout", "max_len", "special_tokens", "sanitize", "min_markers"}, 5,
      [&](std::size_t k, const Value& f) -> Result<void> {
        switch (k) {
          case 0: return assign(strict_json::read_string(f), c.engine);
          case 1: return assign(strict_json::read_string(f), c.layout);
          case 2: return assign(strict_json::read_u64(f), c.gliclass.max_len);
          case 3: return assign(read_gliclass_tokens(f), c.gliclass.special_tokens);
          case 4: return assign(strict_json::read_string_list(f), c.gliclass.sanitize_texts);
          default: return assign(strict_json::read_u64(f), c.min_markers);
        }
      });
  if (!r.ok()) return std::move(r).error();
  return c;
}

Result<DecisionEndpointConfig> read_decision(const Value& doc) {
  DecisionEndpointConfig c;
  // A reference into c, so what is set through l is part of the returned config; a copy would lose
  // it.
  decision::DecisionLayout& l = c.decision;
  auto r = strict_json::read_struct(
      doc, "DecisionConfig",
      {"engine", "layout", "contract", "prompt_version", "max_row_tokens", "min_options", "max_options",
       "max_score_levels", "choice_null_description", "pad"},
      10, [&](std::size_t k, const Value& f) -> Result<void> {
        switch (k) {
          case 0: return assign(strict_json::read_string(f), c.engine);
          case 1: return assign(strict_json::read_string(f), c.layout);
          case 2: return assign(read_contract(f), c.contract);
          case 3: return assign(strict_json::read_string(f), l.prompt_version);
          case 4: return assign(strict_json::read_u64(f), l.max_row_tokens);
          case 5: return assign(strict_json::read_u64(f), l.min_options);
          case 6: return assign(strict_json::read_u64(f), l.max_options);
          case 7: return assign(strict_json::read_u64(f), l.max_score_levels);
          // The setting is the string "null" or "key", or an object such as {"key": null}; a bare
          // JSON null is refused. Index 0 is "null" by the order of the variant list. The braces
          // give v its own scope, without which the jump to default would cross its initialization
          // and not compile.
          case 8: {
            auto v = strict_json::read_unit_variant(f, "NullDescription", {"null", "key"});
            if (!v.ok()) return std::move(v).error();
            l.choice_null_description = *v == 0 ? decision::NullDescription::Null : decision::NullDescription::Key;
            return {};
          }
          default: return assign(strict_json::read_u32(f), l.pad);
        }
      });
  if (!r.ok()) return std::move(r).error();
  return c;
}

// Writes straight into the caller's labels and returns only success or failure; read_decider drops
// its whole config when this fails, so half-read labels do not get out.
Result<void> read_labels(const Value& v, decider::Labels& l) {
  return strict_json::read_record(v, "Labels", {"narrow", "strings", "ids", "open_ids"}, 4,
                                  [&](std::size_t k, const Value& f) -> Result<void> {
                                    switch (k) {
                                      case 0: return assign(strict_json::read_u64(f), l.narrow);
                                      case 1: return assign(strict_json::read_string_list(f), l.strings);
                                      case 2: return assign(strict_json::read_u32_list(f), l.ids);
                                      default: return assign(strict_json::read_u32_list(f), l.open_ids);
                                    }
                                  });
}

Result<DeciderConfig> read_decider(const Value& doc) {
  DeciderConfig c;
  decider::DeciderLayout& l = c.decider;
  // weights_in_memory, the last field, is optional.
  auto r = strict_json::read_struct(
      doc, "DecisionConfig",
      {"engine", "layout", "contract", "max_ctx_tokens", "max_options", "min_options", "max_levels",
       "isolated_levels", "isolated_row_temperature", "index_arrays_min_len", "neutralize_none", "independent_rows",
       "labels", "special_tokens", "weights_in_memory"},
      14, [&](std::size_t k, const Value& f) -> Result<void> {
        switch (k) {
          case 0: return assign(strict_json::read_string(f), c.engine);
          case 1: return assign(strict_json::read_string(f), c.layout);
          case 2: return assign(read_contract(f), c.contract);
          case 3: return assign(strict_json::read_u64(f), l.max_ctx_tokens);
          case 4: return assign(strict_json::read_u64(f), l.max_options);
          case 5: return assign(strict_json::read_u64(f), l.min_options);
          case 6: return assign(strict_json::read_u64(f), l.max_levels);
          // Only a JSON true or false is accepted for the switches; 0 and 1 are refused as a wrong
          // kind.
          case 7: return assign(strict_json::read_bool(f), l.isolated_levels);
          // read_f64 also accepts an integer, so 1 in the file becomes 1.0.
          case 8: return assign(strict_json::read_f64(f), l.isolated_row_temperature);
          case 9: return assign(strict_json::read_u64(f), l.index_arrays_min_len);
          case 10: return assign(strict_json::read_bool(f), l.neutralize_none);
          case 11: return assign(strict_json::read_bool(f), l.independent_rows);
          case 12: return read_labels(f, l.labels);
          case 13:
            // The object has a single known field, so the index can only be 0 and goes unnamed.
            // Keys other than pad are skipped, not refused.
            return strict_json::read_struct(f, "DeciderTokens", {"pad"}, 1, [&](std::size_t, const Value& p) {
              return assign(strict_json::read_u32(p), l.special_tokens.pad);
            });
          default: return assign(read_weights_dtype(f), c.weights_in_memory);
        }
      });
  if (!r.ok()) return std::move(r).error();
  return c;
}

Result<void> read_candidate_set(const Value& v, qwen3guard::CandidateSet& set) {
  // The array form [["x", "y"], [5, 6]] gives the labels x, y and the ids 5, 6, the same as the
  // keyed object.
  return strict_json::read_record(v, "CandidateSet", {"labels", "ids"}, 2,
                                  [&](std::size_t k, const Value& f) -> Result<void> {
                                    if (k == 0) return assign(strict_json::read_string_list(f), set.labels);
                                    return assign(strict_json::read_u32_list(f), set.ids);
                                  });
}

Result<GuardFileConfig> read_guard(const Value& doc) {
  GuardFileConfig c;
  qwen3guard::GuardConfig& g = c.guard;
  auto templates = [&](const Value& v) {
    return strict_json::read_record(v, "Templates", {"prompt_head", "prompt_tail"}, 2,
                                    [&](std::size_t k, const Value& f) {
                                      return assign(strict_json::read_string(f),
                                                    k == 0 ? g.templates.prompt_head : g.templates.prompt_tail);
                                    });
  };
  auto candidates = [&](const Value& v) {
    return strict_json::read_record(v, "Candidates", {"safety", "category"}, 2, [&](std::size_t k, const Value& f) {
      // Both sets share one reader and the index picks the destination, so safety has to stay
      // first in the name list and in the array form.
      return read_candidate_set(f, k == 0 ? g.candidates.safety : g.candidates.category);
    });
  };
  auto r = strict_json::read_struct(
      doc, "DecisionConfig",
      {"engine", "layout", "preset_only", "questions", "templates", "candidates", "max_len", "special_tokens"}, 8,
      [&](std::size_t k, const Value& f) -> Result<void> {
        switch (k) {
          case 0: return assign(strict_json::read_string(f), c.engine);
          case 1: return assign(strict_json::read_string(f), c.layout);
          case 2: return assign(strict_json::read_bool(f), g.preset_only);
          // Kept as JSON, whatever its kind. Inside it a repeated key takes its last value under
          // to_json, whereas a repeated field of the config itself is an error. The conversion
          // returns no Result, hence the plain success.
          case 3: g.questions = strict_json::to_json(f); return {};
          case 4: return templates(f);
          case 5: return candidates(f);
          case 6: return assign(strict_json::read_u64(f), g.max_len);
          default:
            // Takes {"pad": 0} and also [0], whereas the pad object in read_decider must be keyed.
            return strict_json::read_record(f, "GuardTokens", {"pad"}, 1, [&](std::size_t, const Value& p) {
              return assign(strict_json::read_u32(p), g.special_tokens.pad);
            });
        }
      });
  if (!r.ok()) return std::move(r).error();
  return c;
}

}  // namespace

Result<DecisionEndpointConfig> read_decision_config(std::string_view text) noexcept {
  // read_document turns exceptions from parsing or from the reader into Error::Invalid, which the
  // noexcept on these entry points relies on: an exception leaving one of them would end the
  // process.
  return strict_json::read_document<DecisionEndpointConfig>(text, read_decision);
}

Result<DeciderConfig> read_decider_config(std::string_view text) noexcept {
  return strict_json::read_document<DeciderConfig>(text, read_decider);
}

Result<GuardFileConfig> read_guard_config(std::string_view text) noexcept {
  return strict_json::read_document<GuardFileConfig>(text, read_guard);
}

Result<WeightsDtype> read_weights_dtype(const Value& v) noexcept {
  // The order of the names fixes the mapping below: fp32 is index 0 and bf16 index 1. An unknown
  // name returns as an error first, so the conditional sees only these two.
  auto index = strict_json::read_unit_variant(v, "WeightsDtype", {"fp32", "bf16"});
  if (!index.ok()) return std::move(index).error();
  return *index == 0 ? WeightsDtype::Fp32 : WeightsDtype::Bf16;
}

Result<Contract> read_contract(const Value& v) noexcept {
  Contract c;
  // Shared by the ruxa, decision and decider readers. seq_multiple must be given as an unsigned
  // 64-bit integer, zero included; other keys are skipped.
  auto r = strict_json::read_struct(
      v, "Contract", {"seq_multiple"}, 1,
      [&](std::size_t, const Value& f) {
        return assign(strict_json::read_u64(f), c.seq_multiple);
      });
  if (!r.ok()) return std::move(r).error();
  return c;
}

Result<SarnConfig> read_sarn_config(std::string_view text) noexcept {
  return strict_json::read_document<SarnConfig>(text, read_sarn);
}

Result<NliConfig> read_nli_config(std::string_view text) noexcept {
  return strict_json::read_document<NliConfig>(text, read_nli);
}

Result<GliclassConfig> read_gliclass_config(std::string_view text) noexcept {
  return strict_json::read_document<GliclassConfig>(text, read_gliclass);
}

Result<VeskConfig> read_vesk_config(std::string_view text) noexcept {
  return strict_json::read_document<VeskConfig>(text, read_vesk);
}

Result<RuxaConfig> read_ruxa_config(std::string_view text) noexcept {
  return strict_json::read_document<RuxaConfig>(text, read_ruxa);
}

std::optional<std::string> check_engine_layout(std::string_view engine, std::string_view layout,
                                               std::string_view id, bool runner_wording) noexcept {
  // No value means the pair is served; a value is the error text. Both comparisons are exact, so
  // "ONNX" does not match.
  if (engine == "onnx" && layout == id) return std::nullopt;
  std::string msg = "unsupported engine/layout ";
  msg += engine;
  msg += '/';
  msg += layout;
  // With engine "a", layout "b", id "c" and runner_wording set, the text is "unsupported
  // engine/layout a/b; this runner serves onnx/c". The flag changes only the word "runner" to
  // "engine".
  msg += runner_wording ? "; this runner serves onnx/" : "; this engine serves onnx/";
  msg += id;
  return msg;
}

}  // namespace mevaro_decision::config
