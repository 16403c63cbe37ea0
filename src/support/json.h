// The strict JSON reader for everything that comes from outside the process.
//
// Parsing refuses what the app's peers refuse: a leading byte order mark,
// nesting deeper than kMaxDepth, invalid UTF-8 inside strings, anything but
// space, tab, CR and LF after the value. Error texts name the kind of fault
// and its place (" at line L column C") and never quote the input, which may
// hold a secret.
//
// Records are read with RecordReader, which accepts the object form and the
// positional array form, and reports missing, duplicate and unknown fields
// and wrongly typed values in the wording the app and the tests expect
// ("missing field `id`", "invalid type: string \"x\", expected u32").
// Reading from a Document (parsed text) adds the position to those errors
// and sees keys given twice; reading from a plain Value (already parsed, so
// duplicates are gone) adds no position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace json_core {
class KeyIndex;
}

namespace tovra::json {

using Value = nlohmann::ordered_json;

// Arrays and objects nest at most this deep; one more level fails with
// "recursion limit exceeded".
inline constexpr int kMaxDepth = 127;

// Parses one JSON text into a value. A key given twice keeps its first
// position and its last value. Integers stay integers (unsigned when not
// negative); a number with a fraction or exponent, "-0", and integers beyond
// 64 bits are floats. Throws tovra::Error on any fault, e.g.
// "expected value at line 1 column 1", "trailing characters at line 1 column 5".
Value parse(std::string_view text);

// Finds and sets the members of one object by key in about constant time
// each, where Value's own find() and operator[] look through every member:
// merging members one by one into an object that grows stays linear. The
// index serves the one object it is used with. Members may be added to that
// object meanwhile by other means (they are indexed on the next call), but
// none removed or reordered.
class MemberIndex {
 public:
  MemberIndex();
  MemberIndex(MemberIndex&&) noexcept;
  MemberIndex& operator=(MemberIndex&&) noexcept;
  ~MemberIndex();

  // The member `key` of `object` (an object), or null when it has none.
  Value* find(Value& object, std::string_view key);
  // The member `key` of `object` (an object); a new key is added last, as
  // null, as operator[] adds it.
  Value& slot(Value& object, std::string_view key);

 private:
  std::unique_ptr<json_core::KeyIndex> keys_;
  std::size_t indexed_ = 0;  // members of the object the keys hold
};

class Ref;
struct Member;

// A parsed text that remembers where each value stood and every key given
// twice, so that records read from it report positions and duplicates.
// Not copyable; Refs into a Document are valid while it lives and is not
// moved. Thread-safe for concurrent readers.
class Document {
 public:
  // Parses `text` (copied) with the rules of parse(). Throws tovra::Error.
  explicit Document(std::string_view text);
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document();

  // The parsed value (duplicates collapsed as parse() does).
  const Value& value() const { return root_; }
  // The whole text as a Ref, for readers.
  Ref root() const;

  // " at line L column C" for the byte index `index`, counted as the app's
  // peers count: lines from 1, the column is the number of bytes between
  // the start of the line and `index`.
  std::string suffix_at(std::size_t index) const;

  struct MemberInfo;
  struct ContainerInfo;

 private:
  friend class Ref;
  const ContainerInfo* info(const Value& container) const;

  std::string text_;
  Value root_;
  std::size_t root_start_ = 0, root_end_ = 0;
  std::unordered_map<const void*, std::unique_ptr<ContainerInfo>> info_;
};

// A value being read, plus (when it came from a Document) where it stood in
// the text. Cheap to copy; does not own anything.
class Ref {
 public:
  // A value without position: errors carry no " at line …" suffix.
  Ref(const Value& v) : v_(&v) {}  // NOLINT: implicit on purpose

  const Value& value() const { return *v_; }
  const Value* operator->() const { return v_; }
  bool has_position() const { return doc_ != nullptr; }

  // Elements of an array, in order. at() requires i < size().
  std::size_t size() const;
  Ref at(std::size_t i) const;

  // The members of an object in text order (requires value().is_object()).
  // For a Document every occurrence of a repeated key is listed with its own
  // value; for a plain Value there are no repeats.
  std::vector<Member> members() const;
  // The member `key` (its last occurrence), or nothing.
  std::optional<Ref> find(std::string_view key) const;

  // Throw Error(msg) with the position after this value.
  [[noreturn]] void fail(std::string msg) const;
  // "invalid type: <found>, expected <expected>" (for an array or object the
  // position is its first byte, as the app's peers report it).
  [[noreturn]] void invalid_type(std::string_view expected) const;
  // "invalid value: <found>, expected <expected>".
  [[noreturn]] void invalid_value(std::string_view expected) const;

  // Throws Error(msg) positioned at byte `index` of the text (no position
  // for a plain value).
  [[noreturn]] void fail_at(std::string msg, std::size_t index) const;
  std::size_t start() const { return start_; }
  std::size_t end() const { return end_; }

 private:
  friend class Document;
  friend class RecordReader;
  friend struct Member;
  Ref(const Value* v, const Document* doc, std::size_t start, std::size_t end)
      : v_(v), doc_(doc), start_(start), end_(end) {}
  const Document::ContainerInfo* info() const;

  const Value* v_;
  const Document* doc_ = nullptr;
  std::size_t start_ = 0, end_ = 0;
};

// One member of an object as written, duplicates included.
struct Member {
  std::string_view key;
  Ref value;
  // Throws Error(msg) with the position just after the key (and the white
  // space behind it), where a key-level fault is reported.
  [[noreturn]] void fail_key(std::string msg) const;
  // Same, but the position directly after the key's closing quote.
  [[noreturn]] void fail_key_end(std::string msg) const;

  const Document* doc = nullptr;
  std::size_t key_end = 0, colon = 0;
};

// How a value is described in "invalid type" messages: string "x",
// integer `7`, floating point `1.5`, boolean `true`, null, sequence, map.
std::string describe(const Value& v);

// "`a`" for one name, "`a` or `b`" for two, "one of `a`, `b`, `c`" for more.
std::string one_of(std::span<const std::string_view> names);

// Typed readers. Each throws tovra::Error in the wording above: integers
// must be written as integers (1.0 and 1e3 are floats) and within range
// ("invalid value: integer `-1`, expected u32"); a float reader accepts any
// number.
std::string read_string(const Ref& v);  // expected "a string"
bool read_bool(const Ref& v);           // expected "a boolean"
std::uint8_t read_u8(const Ref& v);
std::uint16_t read_u16(const Ref& v);
std::uint32_t read_u32(const Ref& v);
std::uint64_t read_u64(const Ref& v);
std::int32_t read_i32(const Ref& v);
std::int64_t read_i64(const Ref& v);
double read_f64(const Ref& v);

// A unit enum written as its name, or as an object whose only key is the
// name and whose value is null. Returns the index into `names`; an unknown
// name fails with "unknown variant `x`, expected one of `a`, `b`".
std::size_t read_variant(const Ref& v, std::span<const std::string_view> names);

// decode(ref, out) reads `out` from a value; the overloads below cover the
// scalar types, optional (null gives nothing), vector (expected "a
// sequence") and Value itself. Record types add their own decode() in their
// namespace; RecordReader::field finds it by argument-dependent lookup.
inline void decode(const Ref& v, std::string& out) { out = read_string(v); }
inline void decode(const Ref& v, bool& out) { out = read_bool(v); }
inline void decode(const Ref& v, std::uint8_t& out) { out = read_u8(v); }
inline void decode(const Ref& v, std::uint16_t& out) { out = read_u16(v); }
inline void decode(const Ref& v, std::uint32_t& out) { out = read_u32(v); }
inline void decode(const Ref& v, std::uint64_t& out) { out = read_u64(v); }
inline void decode(const Ref& v, std::int32_t& out) { out = read_i32(v); }
inline void decode(const Ref& v, std::int64_t& out) { out = read_i64(v); }
inline void decode(const Ref& v, double& out) { out = read_f64(v); }
inline void decode(const Ref& v, Value& out) { out = v.value(); }

template <class T>
void decode(const Ref& v, std::optional<T>& out) {
  if (v->is_null()) {
    out.reset();
    return;
  }
  T value{};
  decode(v, value);
  out = std::move(value);
}

template <class T>
void decode(const Ref& v, std::vector<T>& out) {
  if (!v->is_array()) v.invalid_type("a sequence");
  out.clear();
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    T value{};
    decode(v.at(i), value);
    out.push_back(std::move(value));
  }
}

// Whether a field may be left out.
enum class Need {
  Required,  // missing from an object: "missing field `x`"; from an array: too short
  Default,   // may be missing in both forms; the target keeps its value
  Option,    // may be missing from an object; an array must still hold it
};

// What a record does with keys it does not declare.
enum class Unknown { Ignore, Reject };

// Reads one record type, in the object form or the positional array form
// (fields in declaration order). Declare the fields once, then read():
//
//   Connection c;
//   json::RecordReader r("Connection");
//   r.field("id", json::Need::Required, c.id)
//    .field("name", json::Need::Required, c.name)
//    .field("baseUrl", json::Need::Default, c.base_url);
//   r.read(ref);
//
// Object members are handled in text order: an undeclared key is skipped
// (or, with Unknown::Reject, fails with "unknown field `x`, expected ..."),
// a declared key seen again fails with "duplicate field `x`", and each
// value is read by its field's reader as it comes. After the members, the
// first missing Required field fails with "missing field `x`". An array
// shorter than needed fails with "invalid length N, expected struct Name
// with M elements"; a longer one fails too. Any other value fails with
// "invalid type: ..., expected struct Name". The reader holds references to
// its targets; it is not thread-safe.
class RecordReader {
 public:
  explicit RecordReader(std::string name, Unknown unknown = Unknown::Ignore);

  // Declares the next field; `reader` is called with the field's value.
  RecordReader& field(std::string key, Need need, std::function<void(const Ref&)> reader);

  // Declares the next field read with decode(ref, out).
  template <class T>
  RecordReader& field(std::string key, Need need, T& out) {
    return field(std::move(key), need, [&out](const Ref& v) { decode(v, out); });
  }

  // Reads `value` into the bound targets. Throws tovra::Error.
  void read(const Ref& value) const;

  // "struct Name", the expected part of the record's type errors.
  std::string expected() const { return "struct " + name_; }

 private:
  struct Field {
    std::string key;
    Need need;
    std::function<void(const Ref&)> reader;
  };
  void read_object(const Ref& value) const;
  void read_array(const Ref& value) const;

  std::string name_;
  Unknown unknown_;
  std::vector<Field> fields_;
};

}  // namespace tovra::json
