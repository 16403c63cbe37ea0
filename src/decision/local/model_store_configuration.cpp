#include "decision/local/model_store_configuration.h"

#include "decision/tagged.h"
#include "support/json_write.h"
#include "support/paths.h"
#include "support/text.h"

namespace tovra::decision::local {

ModelStoreConfiguration ModelStoreConfiguration::from_json(const json::Ref& value) {
  ModelStoreConfiguration c;
  json::RecordReader r("ModelStoreConfiguration", json::Unknown::Reject);
  r.field("directory", json::Need::Required, [&](const json::Ref& v) { c.directory = json::read_string(v); })
      .field("modelDirectories", json::Need::Default, [&](const json::Ref& v) {
        c.model_directories.clear();
        tagged::read_map(v, [&](std::string_view id, const json::Ref& dir) {
          c.model_directories.insert_or_assign(std::string(id), json::read_string(dir));
        });
      });
  r.read(value);
  return c;
}

ModelStoreConfiguration ModelStoreConfiguration::from_json_text(std::string_view text) {
  const json::Document doc(text);
  return from_json(doc.root());
}

json::Value ModelStoreConfiguration::to_value() const {
  json::Value out = json::Value::object();
  out["directory"] = paths::utf8_text(directory);
  // The ids of a map are unique: appended as they are, not through the
  // object's own lookup, which scans its members.
  json::Value::object_t dirs;
  dirs.reserve(model_directories.size());
  for (const auto& [id, dir] : model_directories) dirs.emplace_back(id, paths::utf8_text(dir));
  out["modelDirectories"] = std::move(dirs);
  return out;
}

void ModelStoreConfiguration::write(std::string& out) const { json::dump_to(out, to_value()); }

void require_absolute_directories(const ModelStoreConfiguration& config) {
  // On this system a path is absolute exactly when its first byte is "/".
  bool ok = config.directory.is_absolute();
  for (const auto& [id, dir] : config.model_directories) ok = ok && !text::is_blank(id) && dir.is_absolute();
  if (!ok) throw Error("Local decision models require absolute host-owned model directories.");
}

}  // namespace tovra::decision::local
