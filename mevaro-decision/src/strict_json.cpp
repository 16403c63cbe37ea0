/*
 * Parses JSON text into a tree of Value nodes that remember where they start and end, then reads
 * typed values out of that tree with serde-style messages that carry a position. parse checks the
 * encoding and lets json_core::read drive Builder, which places each event in the tree. The read_
 * functions work on finished nodes: read_record and read_struct hand each field to a callback,
 * which can use the scalar and list readers on it. Type errors go through invalid_type and
 * at_position, so their wording and position rules are kept in one place. to_json drops the
 * positions and gives a plain ordered_json.
 */
#include "mevaro_decision/strict_json.h"

#include <exception>
#include <new>

#include <json_core/reader.h>

#include "mevaro_decision/pyjson.h"

namespace mevaro_decision::strict_json {

namespace {

// The readers' rules where this library's wording differs from the app's.
constexpr json_core::Rules kRules{
    .hex_digit_by_digit = true, .pair_checked_ahead = true, .eof_after_comma_ends_object = true};

Position position(const json_core::Mark& m) { return Position{m.line, m.column()}; }

// Builds the tree from the core's events. Only the innermost open container
// grows, so pointers to the open ones stay valid.
class Builder {
 public:
  Value root;

  void null_value(const json_core::Mark& start, const json_core::Mark& end) {
    at(start, end).kind = Value::Kind::Null;
  }
  void boolean(bool b, const json_core::Mark& start, const json_core::Mark& end) {
    Value& v = at(start, end);
    v.kind = Value::Kind::Bool;
    v.boolean = b;
  }
  void number(const json_core::Number& n, const json_core::Mark& start, const json_core::Mark& end) {
    Value& v = at(start, end);
    switch (n.kind) {
      case json_core::Number::Kind::Unsigned:
        v.kind = Value::Kind::Unsigned;
        v.unsigned_value = n.unsigned_value;
        return;
      case json_core::Number::Kind::Signed:
        v.kind = Value::Kind::Signed;
        v.signed_value = n.signed_value;
        return;
      case json_core::Number::Kind::Float:
        // Only a zero with the integral flag is turned into an integer; another zero stays a Float
        // and would be refused by read_u64.
        if (n.integral && n.float_value == 0.0) {
          // "-0" reads as the integer 0.
          v.kind = Value::Kind::Unsigned;
          v.unsigned_value = 0;
          return;
        }
        v.kind = Value::Kind::Float;
        v.float_value = n.float_value;
        return;
    }
  }
  void string(std::string_view s, const json_core::Mark& start, const json_core::Mark& end) {
    Value& v = at(start, end);
    v.kind = Value::Kind::String;
    // Copies the characters, so the node does not depend on how long the reader keeps its view.
    v.string.assign(s);
  }
  void begin_array(const json_core::Mark& start) { open(start).kind = Value::Kind::Array; }
  void end_array(const json_core::Mark& end) { close(end); }
  void begin_object(const json_core::Mark& start) { open(start).kind = Value::Kind::Object; }
  void key(std::string_view k, const json_core::Mark& key_end, std::size_t) {
    // Adds the member with a default value, which the next value event fills through next(). A
    // repeated key gets a member of its own; read_struct relies on this to report duplicates.
    Member& m = open_.back()->members.emplace_back();
    m.key.assign(k);
    m.key_end = position(key_end);
  }
  void end_object(const json_core::Mark& end) { close(end); }

 private:
  // The place of the next value: the root, the next element, or the value
  // of the member whose key came last.
  Value& next() {
    if (open_.empty()) return root;
    Value& parent = *open_.back();
    if (parent.kind == Value::Kind::Array) return parent.items.emplace_back();
    // An object must have received key() before its value, otherwise there is no last member to
    // fill.
    return parent.members.back().value;
  }
  Value& at(const json_core::Mark& start, const json_core::Mark& end) {
    Value& v = next();
    v.start = position(start);
    v.end = position(end);
    return v;
  }
  // Sets only the start, as the end is not known until close(). The container stays on the stack
  // in between, and the values that follow go into it.
  Value& open(const json_core::Mark& start) {
    Value& v = next();
    v.start = position(start);
    open_.push_back(&v);
    return v;
  }
  // Must match the latest open(): it ends the innermost container, and its parent receives the
  // next value.
  void close(const json_core::Mark& end) {
    open_.back()->end = position(end);
    open_.pop_back();
  }

  // The open containers, outermost first. When it is empty, the next value is the root.
  std::vector<Value*> open_;
};

// The serde-style description of what was found.
std::string unexpected(const Value& v) {
  // Scalars are named with their value, such as integer `5`, while containers are named by kind
  // only.
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Unsigned: return "integer `" + std::to_string(v.unsigned_value) + "`";
    case Value::Kind::Signed: return "integer `" + std::to_string(v.signed_value) + "`";
    case Value::Kind::Float: return "floating point `" + pyjson::float_repr_upto(17, v.float_value) + "`";
    case Value::Kind::String: return "string " + pyjson::quoted(v.string);
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "null";
}

// Scalars are reported at their end; containers at their opening bracket,
// before it is consumed.
Position report_position(const Value& v) {
  if (v.kind == Value::Kind::Array || v.kind == Value::Kind::Object) return v.start;
  return v.end;
}

}  // namespace

// Integers beyond 2^53 may be rounded. A value that is not a number gives 0.0, which looks like a
// real zero, so callers check is_number() first, as read_f64 does.
double Value::as_double() const noexcept {
  switch (kind) {
    case Kind::Unsigned: return static_cast<double>(unsigned_value);
    case Kind::Signed: return static_cast<double>(signed_value);
    case Kind::Float: return float_value;
    default: return 0.0;
  }
}

Result<Value> parse(std::string_view text) noexcept {
  try {
    // Checked before reading starts, so this error has no line or column.
    if (!json_core::is_utf8(text)) return Error::invalid("stream did not contain valid UTF-8");
    Builder builder;
    if (const auto failure = json_core::read(text, builder, kRules)) return Error::invalid(failure->message(text));
    // root is a member, not a local variable, so without std::move the whole tree would be copied.
    return std::move(builder.root);
  } catch (const std::bad_alloc&) {
    return Error::invalid("out of memory");
  } catch (const std::exception& e) {
    return Error::invalid(e.what());
  }
}

// For a repeated key the last value wins but the first place is kept: {"a": 1, "b": 2, "a": 3}
// becomes {"a": 3, "b": 2}.
nlohmann::ordered_json to_json(const Value& v) noexcept {
  using Json = nlohmann::ordered_json;
  switch (v.kind) {
    case Value::Kind::Null: return Json();
    case Value::Kind::Bool: return Json(v.boolean);
    case Value::Kind::Unsigned: return Json(v.unsigned_value);
    case Value::Kind::Signed: return Json(v.signed_value);
    case Value::Kind::Float: return Json(v.float_value);
    case Value::Kind::String: return Json(v.string);
    case Value::Kind::Array: {
      Json out = Json::array();
      for (const auto& item : v.items) out.push_back(to_json(item));  // depth is bounded
      return out;
    }
    case Value::Kind::Object: {
      // A repeated key is found through the index, not by the object's own
      // lookup, which scans its members: a huge object stays linear.
      Json out(Json::value_t::object);
      // Works on the object's underlying sequence, so members can be appended and reached by index
      // without a key lookup.
      auto& members = out.get_ref<Json::object_t&>();
      members.reserve(v.members.size());
      json_core::KeyIndex keys;
      for (const auto& m : v.members) {
        // The index asks for a stored key by its number, and the lambda reads it from `members`.
        // Numbers given to `keys` must therefore stay equal to positions in `members`.
        const auto at = keys.find(m.key, members.size(), [&](std::size_t i) -> std::string_view {
          return (members.begin() + static_cast<std::ptrdiff_t>(i))->first;
        });
        if (at) {
          (members.begin() + static_cast<std::ptrdiff_t>(*at))->second = to_json(m.value);
        } else {
          members.emplace_back(m.key, to_json(m.value));
          // Called after the append, so size() - 1 is the place of the new member.
          keys.added(m.key, members.size() - 1);
        }
      }
      return out;
    }
  }
  return Json();
}

Error at_position(std::string message, Position p) noexcept {
  message += json_core::position_suffix(p.line, p.column);
  return Error::invalid(std::move(message));
}

// For `true` where a number is wanted, the message is "invalid type: boolean `true`, expected u64"
// followed by the position.
Error invalid_type(const Value& v, std::string_view expected) noexcept {
  std::string msg = "invalid type: " + unexpected(v) + ", expected ";
  msg += expected;
  return at_position(std::move(msg), report_position(v));
}

// Reported at the end of the object, since only there is it certain that the field does not come.
Error missing_field(std::string_view name, const Value& obj) noexcept {
  std::string msg = "missing field `";
  msg += name;
  msg += '`';
  return at_position(std::move(msg), obj.end);
}

// A Signed number has the right type but not the right range, so it gets "invalid value". A Float
// gets "invalid type", even when it has no fraction.
Result<std::uint64_t> read_u64(const Value& v) noexcept {
  if (v.kind == Value::Kind::Unsigned) return v.unsigned_value;
  if (v.kind == Value::Kind::Signed) {
    return at_position("invalid value: " + unexpected(v) + ", expected u64", v.end);
  }
  return invalid_type(v, "u64");
}

// 4294967295 is the largest value accepted; 4294967296 is an "invalid value", not a wrong type.
Result<std::uint32_t> read_u32(const Value& v) noexcept {
  if (v.kind == Value::Kind::Unsigned && v.unsigned_value <= 0xFFFFFFFFull) {
    return static_cast<std::uint32_t>(v.unsigned_value);
  }
  if (v.kind == Value::Kind::Unsigned || v.kind == Value::Kind::Signed) {
    return at_position("invalid value: " + unexpected(v) + ", expected u32", v.end);
  }
  return invalid_type(v, "u32");
}

Result<std::string> read_string(const Value& v) noexcept {
  if (v.kind == Value::Kind::String) return v.string;
  return invalid_type(v, "a string");
}

// Integers are accepted too and converted by as_double.
Result<double> read_f64(const Value& v) noexcept {
  if (v.is_number()) return v.as_double();
  return invalid_type(v, "f64");
}

// The first `required` names in `fields` must be present and the rest may be missing: with fields
// a, b, c and required 2, only c is optional. on_field gets the index of the name in `fields` and
// is called in the order of the text, so it must not expect earlier fields to be set already.
Result<void> read_struct(const Value& obj, std::string_view name,
                         std::initializer_list<std::string_view> fields, std::size_t required,
                         const std::function<Result<void>(std::size_t, const Value&)>& on_field)
    noexcept {
  if (!obj.is_object()) return invalid_type(obj, "struct " + std::string(name));
  std::vector<bool> seen(fields.size(), false);
  for (const auto& m : obj.members) {
    std::size_t index = 0;
    bool named = false;
    for (auto f : fields) {
      if (f == m.key) {
        named = true;
        break;
      }
      ++index;
    }
    // Unknown keys are skipped, also when they are repeated.
    if (!named) continue;
    // Tested before the callback runs, so a second value never replaces the first.
    if (seen[index]) {
      return at_position("duplicate field `" + m.key + "`", m.key_end);
    }
    seen[index] = true;
    // The first failure ends the reading; fields already handed over stay with the caller.
    if (auto r = on_field(index, m.value); !r.ok()) return r;
  }
  std::size_t index = 0;
  for (auto f : fields) {
    // When several required fields are missing, the first one in `fields` order is named.
    if (index < required && !seen[index]) return missing_field(f, obj);
    ++index;
  }
  return {};
}

// Accepts an object, or an array that holds the values in `fields` order. The array form needs
// exactly one element per field; `required` applies to the object form only.
Result<void> read_record(const Value& v, std::string_view name,
                         std::initializer_list<std::string_view> fields, std::size_t required,
                         const std::function<Result<void>(std::size_t, const Value&)>& on_field)
    noexcept {
  if (!v.is_array()) return read_struct(v, name, fields, required, on_field);
  const std::size_t n = fields.size();
  // Elements are read before the length is checked, so a bad element is reported ahead of a wrong
  // length. Surplus elements are not passed to on_field.
  for (std::size_t i = 0; i < v.items.size() && i < n; ++i) {
    if (auto r = on_field(i, v.items[i]); !r.ok()) return r;
  }
  if (v.items.size() < n) {
    // Reported where the closing bracket stands.
    Position at = v.end;
    // `end` lies just behind the bracket, so go back one column, but not below zero, where the
    // count would wrap.
    if (at.column > 0) --at.column;
    return at_position("invalid length " + std::to_string(v.items.size()) + ", expected struct " +
                           std::string(name) + " with " + std::to_string(n) + " elements",
                       at);
  }
  if (v.items.size() > n) {
    // The first surplus element is where reading should have stopped. `start` lies before its
    // first character, so one column is added to count that character.
    Position at = v.items[n].start;
    ++at.column;
    return at_position("trailing characters", at);
  }
  return {};
}

// The first item that is not a string ends the list, and the error carries that item's position,
// not the list's.
Result<std::vector<std::string>> read_string_list(const Value& v) noexcept {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto s = read_string(item);
    if (!s.ok()) return std::move(s).error();
    out.push_back(std::move(s).value());
  }
  return out;
}

// Each item has to pass read_u32, so one number out of range refuses the whole list.
Result<std::vector<std::uint32_t>> read_u32_list(const Value& v) noexcept {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::uint32_t> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto id = read_u32(item);
    if (!id.ok()) return std::move(id).error();
    out.push_back(*id);
  }
  return out;
}

Result<bool> read_bool(const Value& v) noexcept {
  if (v.kind == Value::Kind::Bool) return v.boolean;
  return invalid_type(v, "a boolean");
}

namespace {

// Returns the place of the name in `variants`, so callers depend on the order of that list. The
// comparison is exact, including case.
Result<std::size_t> variant_index(const std::string& found, Position at,
                                  std::initializer_list<std::string_view> variants) {
  std::size_t i = 0;
  for (auto name : variants) {
    if (found == name) return i;
    ++i;
  }
  std::string msg = "unknown variant `" + found + "`, expected ";
  // Two names read "`a` or `b`"; other counts read "one of `a`, `b`, `c`".
  if (variants.size() == 2) {
    msg += "`" + std::string(*variants.begin()) + "` or `" + std::string(*(variants.begin() + 1)) + "`";
  } else {
    msg += "one of ";
    bool first = true;
    for (auto name : variants) {
      if (!first) msg += ", ";
      first = false;
      msg += "`" + std::string(name) + "`";
    }
  }
  return at_position(std::move(msg), at);
}

}  // namespace

// A variant can be written as "x" or as {"x": null}. `name` is used only in the message for a
// value that is neither a string nor an object.
Result<std::size_t> read_unit_variant(const Value& v, std::string_view name,
                                      std::initializer_list<std::string_view> variants) noexcept {
  try {
    if (v.kind == Value::Kind::String) return variant_index(v.string, v.end, variants);
    if (v.is_object()) {
      if (v.members.size() != 1) {
        return at_position("invalid value: map, expected map with a single key", v.end);
      }
      const auto& m = v.members.front();
      // The name is checked before the value, so an unknown variant is reported even if its value
      // is wrong too.
      auto index = variant_index(m.key, m.key_end, variants);
      if (!index.ok()) return index;
      if (!m.value.is_null()) return invalid_type(m.value, "unit variant");
      return index;
    }
    return invalid_type(v, "enum " + std::string(name));
  } catch (const std::bad_alloc&) {
    return Error::invalid("out of memory");
  }
}

}  // namespace mevaro_decision::strict_json
