// The strict JSON reader behind the model's own files (decision config,
// calibration): a document tree that keeps repeated keys and the position of
// every value, so that typed readers can refuse a named key given twice and
// report failures in the wording of a serde-style reader
// ("missing field `max_len` at line 3 column 1").
//
// All functions are pure and thread-safe; none throws.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mevaro_decision/error.h"

namespace mevaro_decision::strict_json {

// Deepest nesting of arrays and objects accepted; one more level fails with
// "recursion limit exceeded".
inline constexpr std::size_t kMaxDepth = 127;

// A place in the text: 1-based line, and the count of bytes of that line
// before the place.
struct Position {
  std::uint64_t line = 1;
  std::uint64_t column = 0;
};

struct Member;

// One parsed JSON value. Integers that fit are kept as unsigned (non-negative)
// or signed (negative) 64-bit integers, every other number as a double.
struct Value {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0.0;
  std::string string;
  std::vector<Value> items;     // array elements
  std::vector<Member> members;  // object members in document order, repeats kept
  Position start;               // at the value's first character
  Position end;                 // just past the value's last character

  bool is_object() const noexcept { return kind == Kind::Object; }
  bool is_array() const noexcept { return kind == Kind::Array; }
  bool is_null() const noexcept { return kind == Kind::Null; }
  bool is_number() const noexcept {
    return kind == Kind::Unsigned || kind == Kind::Signed || kind == Kind::Float;
  }
  // The number as a double (integers converted). Only for numbers.
  double as_double() const noexcept;
};

struct Member {
  std::string key;
  Position key_end;  // just past the key's closing quote
  Value value;
};

// Parses one whole document: one JSON value, optionally surrounded by
// whitespace. Refuses invalid UTF-8 ("stream did not contain valid UTF-8"),
// a leading byte-order mark, nesting beyond kMaxDepth and numbers beyond the
// double range. Failures are Error::Invalid with the reader's message and
// " at line L column C".
Result<Value> parse(std::string_view text) noexcept;

// Converts to an nlohmann value; of repeated keys the last value wins, at
// the place of the first (as Python's json module reads them).
nlohmann::ordered_json to_json(const Value& v) noexcept;

// Returns Error::Invalid holding `message` followed by " at line L column C",
// the form every failure of the typed readers takes.
Error at_position(std::string message, Position p) noexcept;

// The message for a value of the wrong kind: "invalid type: string \"x\",
// expected {expected} at line L column C".
Error invalid_type(const Value& v, std::string_view expected) noexcept;

// "missing field `{name}`" at the end of the object `obj`.
Error missing_field(std::string_view name, const Value& obj) noexcept;

// Reads an unsigned count; refuses negatives ("invalid value: integer `-1`,
// expected u64"), floats and every other kind.
Result<std::uint64_t> read_u64(const Value& v) noexcept;

// Reads a token id: an unsigned integer that fits in 32 bits.
Result<std::uint32_t> read_u32(const Value& v) noexcept;

// Reads a JSON string.
Result<std::string> read_string(const Value& v) noexcept;

// Reads a number (integer or float) as a double.
Result<double> read_f64(const Value& v) noexcept;

// Reads the members of `obj` as the fields of a record named `name`
// (shown as "struct {name}" when `obj` is not an object). Members are
// visited in document order: a member whose key is one of `fields` is passed
// to `on_field` with the field's index, a key given a second time fails with
// "duplicate field `{key}`", and other keys are skipped. The first failure,
// of either kind, ends the walk. Afterwards the first `required` fields must
// all have been given: the first absent one, in field order, fails as
// missing_field.
Result<void> read_struct(const Value& obj, std::string_view name,
                         std::initializer_list<std::string_view> fields, std::size_t required,
                         const std::function<Result<void>(std::size_t, const Value&)>& on_field)
    noexcept;

// As read_struct, and also accepts the record written as an array of its
// field values in field order (as a serde-style reader does): every field
// is then required; a short array fails with "invalid length {n}, expected
// struct {name} with {N} elements" and a long one with "trailing
// characters" at its first extra element.
Result<void> read_record(const Value& v, std::string_view name,
                         std::initializer_list<std::string_view> fields, std::size_t required,
                         const std::function<Result<void>(std::size_t, const Value&)>& on_field)
    noexcept;

// Reads an array of JSON strings ("invalid type: ..., expected a sequence"
// otherwise).
Result<std::vector<std::string>> read_string_list(const Value& v) noexcept;

// Reads an array of token ids (read_u32 for each element).
Result<std::vector<std::uint32_t>> read_u32_list(const Value& v) noexcept;

// Reads a JSON boolean ("invalid type: ..., expected a boolean" otherwise).
Result<bool> read_bool(const Value& v) noexcept;

// Reads a value of an enumeration without data named `name` whose variants
// are `variants` (at least one): the variant's name as a string, or the
// object with that single key and a null value. Returns the variant's index.
// An unknown name fails with "unknown variant `x`, expected `a` or `b`"
// (one of `a`, `b`, `c` for more).
Result<std::size_t> read_unit_variant(const Value& v, std::string_view name,
                                      std::initializer_list<std::string_view> variants) noexcept;

// Parses `text` and returns `read(document)`: the parse failure, or what
// `read` (a callable taking const Value& and returning Result<T>) returns.
// An exception from either step becomes Error::Invalid with its message, so
// a typed reader built on this never throws.
template <class T, class Read>
Result<T> read_document(std::string_view text, Read&& read) noexcept {
  try {
    auto doc = parse(text);
    if (!doc.ok()) return std::move(doc).error();
    return read(*doc);
  } catch (const std::bad_alloc&) {
    return Error::invalid("out of memory");
  } catch (const std::exception& e) {
    return Error::invalid(e.what());
  }
}

}  // namespace mevaro_decision::strict_json
