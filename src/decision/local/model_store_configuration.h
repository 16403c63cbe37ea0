// The copy of a local decision model store that travels between processes:
// the default model folder and the per-model folders that override it.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "support/json.h"

namespace tovra::decision::local {

// A plain value. Nothing here demands absolute folders; a store built from
// a configuration does (require_absolute_directories).
struct ModelStoreConfiguration {
  std::filesystem::path directory;
  std::map<std::string, std::filesystem::path> model_directories;  // by the bytes of the model id

  // Reads {"directory": text, "modelDirectories": {id: text}} ("directory"
  // required, "modelDirectories" optional, any other key refused with
  // "unknown field `x`, expected `directory` or `modelDirectories`") or the
  // array of the two values. A model id given twice keeps its later
  // folder. Throws tovra::Error with the reader's text.
  static ModelStoreConfiguration from_json(const json::Ref& value);
  static ModelStoreConfiguration from_json_text(std::string_view text);

  // Both keys always ("modelDirectories" as {} when there are none), ids in
  // byte order. Throws tovra::Error "path contains invalid UTF-8
  // characters" when a folder has no text form.
  json::Value to_value() const;
  void write(std::string& out) const;

  friend bool operator==(const ModelStoreConfiguration&, const ModelStoreConfiguration&) = default;
};

// Returns normally when the default folder and every per-model folder are
// absolute (not empty, first byte "/") and no per-model id is blank; else
// throws tovra::Error "Local decision models require absolute host-owned
// model directories." (no cause). Folders are not examined on disk.
void require_absolute_directories(const ModelStoreConfiguration& config);

inline void decode(const json::Ref& v, ModelStoreConfiguration& out) { out = ModelStoreConfiguration::from_json(v); }

}  // namespace tovra::decision::local
