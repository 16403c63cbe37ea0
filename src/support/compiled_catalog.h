// A model catalog compiled into the program: {"models":[...]}, parsed once on
// first use, with a replacement text for test builds and lookup by id.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/json.h"

namespace tovra::catalogs {

// Reads a catalog text: the record "Catalog" whose one required field
// "models" is a list read by the entry type's decode() (found by
// argument-dependent lookup). Throws tovra::Error with the reader's message.
template <class Catalog>
Catalog parse(std::string_view text) {
  const json::Document doc(text);
  Catalog c;
  json::RecordReader("Catalog")
      .field("models", json::Need::Required, c.models)
      .read(doc.root());
  return c;
}

// The compiled-in text of one catalog, read with parse(). `name` completes
// the stop message of a text that does not parse, a defect of the build: the
// process stops with "checked-in {name}: <reader's message>". Instantiate it
// where the entry type's decode() is visible.
template <class Catalog>
class Compiled {
 public:
  Compiled(std::string_view text, const char* name) : text_(text), name_(name) {}

  // The parsed catalog. The first call (from any thread) parses while
  // concurrent callers wait; the result lives as long as this object.
  const Catalog& get() {
    std::call_once(once_, [this] {
      try {
        parsed_.emplace(parse<Catalog>(replacement_ ? std::string_view(*replacement_) : text_));
      } catch (const Error& e) {
        std::fprintf(stderr, "checked-in %s: %s\n", name_, e.message().c_str());
        std::abort();
      }
    });
    return *parsed_;
  }

  // The first entry whose id equals `id` byte for byte, else throws
  // tovra::Error "{unknown}{id}".
  const auto& find(std::string_view id, std::string_view unknown) {
    for (const auto& m : get().models)
      if (m.id == id) return m;
    throw Error(std::string(unknown) + std::string(id));
  }

  // Parse `text` in place of the compiled-in one; no effect after the first
  // get().
  void replace_text(std::string text) { replacement_ = std::move(text); }

 private:
  std::string_view text_;
  const char* name_;
  std::optional<std::string> replacement_;
  std::once_flag once_;
  std::optional<Catalog> parsed_;
};

}  // namespace tovra::catalogs
