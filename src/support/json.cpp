#include "support/json.h"

#include <cstdio>
#include <limits>

#include <json_core/reader.h>
#include <utf8proc.h>

#include "support/json_write.h"
#include "support/text.h"

namespace tovra::json {

static_assert(kMaxDepth == json_core::kMaxDepth);

struct Document::MemberInfo {
  std::string key;
  std::size_t key_end = 0;  // just after the closing quote
  std::size_t colon = 0;    // after the white space behind the key
  std::size_t start = 0, end = 0;
  std::size_t index = 0;          // position of the key in the parsed object
  std::unique_ptr<Value> shadow;  // value of an occurrence that a later one replaced
};

struct Document::ContainerInfo {
  std::vector<MemberInfo> members;                          // objects, in text order
  std::vector<std::pair<std::size_t, std::size_t>> elements;  // arrays: start, end
};

namespace {

// Builds values straight from the core's events: strings from its views,
// containers in place. Members are gathered in one shared list and moved
// into their object at its end. The object's own vector holds pairs with a
// const key, which it copies (not moves) when it grows; a copy would give
// nested containers new addresses, and the Document keys its records by
// those addresses (arrays and objects keep theirs when their Value moves).
// A key given twice keeps its first place and its last value; for a
// Document the value it replaced is kept as that occurrence's shadow.
using InfoMap = std::unordered_map<const void*, std::unique_ptr<Document::ContainerInfo>>;

struct Frame {
  Value array;               // an array being filled
  std::size_t base = 0;      // an object: its first member in the shared list
  std::size_t slot = 0;      // an object: the place of the member being read
  std::size_t start = 0;     // where the container began
  bool object = false;
  bool repeat = false;       // the key of the member being read came before
  std::string key;           // ... and that key, when it is new
  json_core::KeyIndex keys;  // an object's keys so far
};

// What a Document records of each open container besides.
struct DocumentFrame {
  std::unique_ptr<Document::ContainerInfo> info;
  std::vector<std::size_t> latest;  // objects, per place: its latest MemberInfo
  std::string key;                  // of the member being read
  std::size_t key_end = 0, colon = 0;
};

// The lists a builder works in, kept per thread between texts so that
// reading many small texts does not allocate them again and again.
struct Scratch {
  std::vector<Frame> frames;
  std::vector<std::pair<std::string, Value>> members;
  void reset() {
    frames.clear();
    members.clear();
    // A huge text must not keep its memory for the life of the thread.
    if (members.capacity() > 4096) std::vector<std::pair<std::string, Value>>().swap(members);
  }
};

template <bool kDocument>
class Builder {
 public:
  Builder(Scratch& scratch, InfoMap* info) : frames_(scratch.frames), members_(scratch.members), info_(info) {}

  Value root;
  std::size_t root_start = 0, root_end = 0;

  void null_value(const json_core::Mark& start, const json_core::Mark& end) {
    place(start.index, end.index, nullptr);
  }
  void boolean(bool b, const json_core::Mark& start, const json_core::Mark& end) { place(start.index, end.index, b); }
  void number(const json_core::Number& n, const json_core::Mark& start, const json_core::Mark& end) {
    switch (n.kind) {
      case json_core::Number::Kind::Unsigned: place(start.index, end.index, n.unsigned_value); return;
      case json_core::Number::Kind::Signed: place(start.index, end.index, n.signed_value); return;
      case json_core::Number::Kind::Float: place(start.index, end.index, n.float_value); return;
    }
  }
  void string(std::string_view s, const json_core::Mark& start, const json_core::Mark& end) {
    place(start.index, end.index, s);
  }
  void begin_array(const json_core::Mark& start) { push(start, false).array = Value(Value::value_t::array); }
  void end_array(const json_core::Mark& end) {
    Frame& f = frames_.back();
    Value v = std::move(f.array);
    const std::size_t start = f.start;
    if constexpr (kDocument) record(v.template get_ptr<const Value::array_t*>());
    frames_.pop_back();
    place(start, end.index, std::move(v));
  }
  void begin_object(const json_core::Mark& start) { push(start, true).base = members_.size(); }
  void key(std::string_view k, const json_core::Mark& key_end, std::size_t colon) {
    Frame& f = frames_.back();
    const std::size_t count = members_.size() - f.base;
    const auto existing = f.keys.find(k, count, [&](std::size_t i) -> std::string_view {
      return members_[f.base + i].first;
    });
    f.repeat = existing.has_value();
    f.slot = existing ? *existing : count;
    // A new member is added with its value, so that the value is built in place.
    if (!existing) f.key.assign(k);
    if constexpr (kDocument) {
      DocumentFrame& d = doc_frames_.back();
      d.key = std::string(k);
      d.key_end = key_end.index;
      d.colon = colon;
    }
  }
  void end_object(const json_core::Mark& end) {
    Frame& f = frames_.back();
    Value v(Value::value_t::object);  // (Value::object() goes through an initializer list)
    auto& object = static_cast<Value::object_t::Container&>(v.get_ref<Value::object_t&>());
    object.reserve(members_.size() - f.base);
    for (std::size_t i = f.base; i < members_.size(); ++i)
      object.emplace_back(std::move(members_[i].first), std::move(members_[i].second));
    members_.resize(f.base);
    const std::size_t start = f.start;
    if constexpr (kDocument) record(v.get_ptr<const Value::object_t*>());
    frames_.pop_back();
    place(start, end.index, std::move(v));
  }

 private:
  Frame& push(const json_core::Mark& start, bool object) {
    Frame& f = frames_.emplace_back();
    f.start = start.index;
    f.object = object;
    if constexpr (kDocument) doc_frames_.emplace_back().info = std::make_unique<Document::ContainerInfo>();
    return f;
  }

  void record(const void* container) {
    (*info_)[container] = std::move(doc_frames_.back().info);
    doc_frames_.pop_back();
  }

  // Puts the value made of `arg` where it belongs: the root, the end of the
  // open array, or the member whose key came last.
  template <class Arg>
  void place(std::size_t start, std::size_t end, Arg&& arg) {
    if (frames_.empty()) {
      root = Value(std::forward<Arg>(arg));
      root_start = start;
      root_end = end;
      return;
    }
    Frame& f = frames_.back();
    if (!f.object) {
      f.array.get_ref<Value::array_t&>().emplace_back(std::forward<Arg>(arg));
      if constexpr (kDocument) doc_frames_.back().info->elements.emplace_back(start, end);
      return;
    }
    if constexpr (kDocument) {
      DocumentFrame& d = doc_frames_.back();
      auto& members = d.info->members;
      if (f.repeat) {
        members[d.latest[f.slot]].shadow = std::make_unique<Value>(std::move(members_[f.base + f.slot].second));
      } else {
        d.latest.push_back(0);
      }
      d.latest[f.slot] = members.size();
      members.push_back({std::move(d.key), d.key_end, d.colon, start, end, f.slot, nullptr});
    }
    if (f.repeat) {
      members_[f.base + f.slot].second = Value(std::forward<Arg>(arg));
    } else {
      members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(f.key)),
                            std::forward_as_tuple(std::forward<Arg>(arg)));
      f.keys.added(members_.back().first, f.slot);
    }
  }

  std::vector<Frame>& frames_;
  std::vector<std::pair<std::string, Value>>& members_;
  InfoMap* info_;
  std::vector<DocumentFrame> doc_frames_;
};

struct Built {
  Value root;
  std::size_t start = 0, end = 0;
};

// One per thread for both kinds of build (a build never starts another).
Scratch& thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

// Reads `text` into a value; a Document passes where to keep its records.
template <bool kDocument>
Built build(std::string_view text, InfoMap* info) {
  Scratch& scratch = thread_scratch();
  struct Reset {
    Scratch& s;
    ~Reset() { s.reset(); }
  } reset{scratch};
  Builder<kDocument> builder(scratch, info);
  if (const auto failure = json_core::read(text, builder)) throw Error(failure->message(text));
  return Built{std::move(builder.root), builder.root_start, builder.root_end};
}

}  // namespace

Value parse(std::string_view text) { return std::move(build<false>(text, nullptr).root); }

MemberIndex::MemberIndex() : keys_(std::make_unique<json_core::KeyIndex>()) {}
MemberIndex::MemberIndex(MemberIndex&&) noexcept = default;
MemberIndex& MemberIndex::operator=(MemberIndex&&) noexcept = default;
MemberIndex::~MemberIndex() = default;

Value* MemberIndex::find(Value& object, std::string_view key) {
  auto& members = static_cast<Value::object_t::Container&>(object.get_ref<Value::object_t&>());
  for (; indexed_ < members.size(); ++indexed_) keys_->added(members[indexed_].first, indexed_);
  const auto place =
      keys_->find(key, members.size(), [&](std::size_t i) -> std::string_view { return members[i].first; });
  return place ? &members[*place].second : nullptr;
}

Value& MemberIndex::slot(Value& object, std::string_view key) {
  if (Value* found = find(object, key)) return *found;
  auto& members = static_cast<Value::object_t::Container&>(object.get_ref<Value::object_t&>());
  members.emplace_back(std::string(key), nullptr);
  keys_->added(members.back().first, indexed_++);
  return members.back().second;
}

// ---- Document ----

Document::Document(std::string_view text) : text_(text) {
  auto built = build<true>(text_, &info_);
  root_ = std::move(built.root);
  root_start_ = built.start;
  root_end_ = built.end;
}

Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

Ref Document::root() const { return Ref(&root_, this, root_start_, root_end_); }

std::string Document::suffix_at(std::size_t index) const { return json_core::position_suffix(text_, index); }

const Document::ContainerInfo* Document::info(const Value& container) const {
  const void* key = nullptr;
  if (container.is_object()) key = container.get_ptr<const Value::object_t*>();
  else if (container.is_array()) key = container.get_ptr<const Value::array_t*>();
  auto it = info_.find(key);
  return it == info_.end() ? nullptr : it->second.get();
}

// ---- Ref ----

const Document::ContainerInfo* Ref::info() const { return doc_ ? doc_->info(*v_) : nullptr; }

std::size_t Ref::size() const { return v_->is_array() || v_->is_object() ? v_->size() : 0; }

Ref Ref::at(std::size_t i) const {
  const Value& element = (*v_)[i];
  if (const auto* inf = info()) return Ref(&element, doc_, inf->elements[i].first, inf->elements[i].second);
  return Ref(element);
}

std::vector<Member> Ref::members() const {
  std::vector<Member> out;
  if (const auto* inf = info()) {
    const auto& parsed = static_cast<const Value::object_t::Container&>(v_->get_ref<const Value::object_t&>());
    out.reserve(inf->members.size());
    for (const auto& m : inf->members) {
      const Value* value = m.shadow ? m.shadow.get() : &parsed[m.index].second;
      out.push_back(Member{m.key, Ref(value, doc_, m.start, m.end), doc_, m.key_end, m.colon});
    }
    return out;
  }
  out.reserve(v_->size());
  for (auto it = v_->begin(); it != v_->end(); ++it) out.push_back(Member{it.key(), Ref(it.value())});
  return out;
}

std::optional<Ref> Ref::find(std::string_view key) const {
  if (!v_->is_object()) return std::nullopt;
  if (const auto* inf = info()) {
    const auto& parsed = static_cast<const Value::object_t::Container&>(v_->get_ref<const Value::object_t&>());
    for (auto it = inf->members.rbegin(); it != inf->members.rend(); ++it)
      if (it->key == key) return Ref(&parsed[it->index].second, doc_, it->start, it->end);
    return std::nullopt;
  }
  auto it = v_->find(key);
  if (it == v_->end()) return std::nullopt;
  return Ref(*it);
}

void Ref::fail_at(std::string msg, std::size_t index) const {
  if (doc_) msg += doc_->suffix_at(index);
  throw Error(std::move(msg));
}

void Ref::fail(std::string msg) const { fail_at(std::move(msg), end_); }

void Ref::invalid_type(std::string_view expected) const {
  const bool container = v_->is_array() || v_->is_object();
  fail_at("invalid type: " + describe(*v_) + ", expected " + std::string(expected), container ? start_ : end_);
}

void Ref::invalid_value(std::string_view expected) const {
  fail("invalid value: " + describe(*v_) + ", expected " + std::string(expected));
}

void Member::fail_key(std::string msg) const {
  if (doc) msg += doc->suffix_at(colon);
  throw Error(std::move(msg));
}

void Member::fail_key_end(std::string msg) const {
  if (doc) msg += doc->suffix_at(key_end);
  throw Error(std::move(msg));
}

// ---- descriptions ----

namespace {

// A string as Rust's Debug writes it: quotes, backslash escapes for the
// usual controls, \u{..} for other unprintable characters.
std::string debug_string(std::string_view raw) {
  const std::string s = text::utf8_lossy(raw);
  std::string out = "\"";
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = utf8proc_ssize_t(s.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) break;  // cannot happen after utf8_lossy
    switch (c) {
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default: {
        const auto cat = utf8proc_category(c);
        const bool hidden =
            cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF || cat == UTF8PROC_CATEGORY_CS ||
            cat == UTF8PROC_CATEGORY_CO || cat == UTF8PROC_CATEGORY_CN || cat == UTF8PROC_CATEGORY_ZL ||
            cat == UTF8PROC_CATEGORY_ZP || cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME ||
            (cat == UTF8PROC_CATEGORY_ZS && c != ' ');
        if (hidden) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", unsigned(c));
          out += buf;
        } else {
          out.append(reinterpret_cast<const char*>(p), std::size_t(n));
        }
      }
    }
    p += n;
    left -= n;
  }
  out += '"';
  return out;
}

}  // namespace

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Value::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Value::value_t::number_float: return "floating point `" + format_f64(v.get<double>()) + "`";
    case Value::value_t::string: return "string " + debug_string(v.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "byte array";
  }
}

std::string one_of(std::span<const std::string_view> names) {
  const auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.empty()) return "";
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

// ---- typed readers ----

namespace {

template <class Int>
Int read_int(const Ref& v, const char* name) {
  const Value& x = v.value();
  if (x.is_number_unsigned() || (x.is_number_integer() && x.get<std::int64_t>() >= 0)) {
    const std::uint64_t u = x.is_number_unsigned() ? x.get<std::uint64_t>() : std::uint64_t(x.get<std::int64_t>());
    if (u > std::uint64_t(std::numeric_limits<Int>::max())) v.invalid_value(name);
    return Int(u);
  }
  if (x.is_number_integer()) {
    const std::int64_t i = x.get<std::int64_t>();
    if (!std::numeric_limits<Int>::is_signed || i < std::int64_t(std::numeric_limits<Int>::min()))
      v.invalid_value(name);
    return Int(i);
  }
  v.invalid_type(name);
}

}  // namespace

std::string read_string(const Ref& v) {
  if (!v->is_string()) v.invalid_type("a string");
  return v->get<std::string>();
}

bool read_bool(const Ref& v) {
  if (!v->is_boolean()) v.invalid_type("a boolean");
  return v->get<bool>();
}

std::uint8_t read_u8(const Ref& v) { return read_int<std::uint8_t>(v, "u8"); }
std::uint16_t read_u16(const Ref& v) { return read_int<std::uint16_t>(v, "u16"); }
std::uint32_t read_u32(const Ref& v) { return read_int<std::uint32_t>(v, "u32"); }
std::uint64_t read_u64(const Ref& v) { return read_int<std::uint64_t>(v, "u64"); }
std::int32_t read_i32(const Ref& v) { return read_int<std::int32_t>(v, "i32"); }
std::int64_t read_i64(const Ref& v) { return read_int<std::int64_t>(v, "i64"); }

double read_f64(const Ref& v) {
  if (!v->is_number()) v.invalid_type("f64");
  return v->get<double>();
}

std::size_t read_variant(const Ref& v, std::span<const std::string_view> names) {
  const auto lookup = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return std::nullopt;
  };
  const auto unknown = [&](std::string_view name) {
    if (names.empty()) return "unknown variant `" + std::string(name) + "`, there are no variants";
    return "unknown variant `" + std::string(name) + "`, expected " + one_of(names);
  };
  if (v->is_string()) {
    const auto& name = v->get_ref<const std::string&>();
    if (auto i = lookup(name)) return *i;
    v.fail(unknown(name));
  }
  if (v->is_object()) {
    const auto members = v.members();
    if (members.empty()) {
      if (v.has_position()) v.fail_at("expected value", v.end());
      v.invalid_value("map with a single key");
    }
    // A parsed value is checked as a whole first, a text as it is read: the
    // same input gives the same message as the app's peers in both cases.
    if (!v.has_position() && members.size() > 1) v.invalid_value("map with a single key");
    const auto& first = members[0];
    const auto index = lookup(first.key);
    if (!index) first.fail_key_end(unknown(first.key));
    if (!first.value->is_null()) first.value.invalid_type("unit");
    if (members.size() > 1) v.fail_at("expected value", first.value.end());
    return *index;
  }
  if (v.has_position()) v.fail_at("expected value", v.start() + 1);
  v.invalid_type("string or map");
}

// ---- RecordReader ----

RecordReader::RecordReader(std::string name, Unknown unknown) : name_(std::move(name)), unknown_(unknown) {}

RecordReader& RecordReader::field(std::string key, Need need, std::function<void(const Ref&)> reader) {
  fields_.push_back(Field{std::move(key), need, std::move(reader)});
  return *this;
}

void RecordReader::read(const Ref& value) const {
  if (value->is_object()) return read_object(value);
  if (value->is_array()) return read_array(value);
  value.invalid_type(expected());
}

void RecordReader::read_object(const Ref& value) const {
  std::vector<bool> seen(fields_.size(), false);
  for (const auto& member : value.members()) {
    std::size_t i = 0;
    while (i < fields_.size() && fields_[i].key != member.key) ++i;
    if (i == fields_.size()) {
      if (unknown_ == Unknown::Ignore) continue;
      std::vector<std::string_view> names;
      for (const auto& f : fields_) names.push_back(f.key);
      const std::string field = "unknown field `" + std::string(member.key) + "`";
      member.fail_key(names.empty() ? field + ", there are no fields" : field + ", expected " + one_of(names));
    }
    if (seen[i]) member.fail_key("duplicate field `" + fields_[i].key + "`");
    seen[i] = true;
    fields_[i].reader(member.value);
  }
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (!seen[i] && fields_[i].need == Need::Required) value.fail("missing field `" + fields_[i].key + "`");
}

void RecordReader::read_array(const Ref& value) const {
  const std::size_t n = value.size();
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i < n) {
      fields_[i].reader(value.at(i));
      continue;
    }
    if (fields_[i].need == Need::Default) continue;
    const std::size_t m = fields_.size();
    value.fail("invalid length " + std::to_string(i) + ", expected struct " + name_ + " with " + std::to_string(m) +
               (m == 1 ? " element" : " elements"));
  }
  if (n > fields_.size()) {
    if (value.has_position()) value.fail_at("trailing characters", value.at(fields_.size()).start() + 1);
    throw Error("invalid length " + std::to_string(n) + ", expected fewer elements in array");
  }
}

}  // namespace tovra::json
