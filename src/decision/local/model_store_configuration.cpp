#include "decision/local/model_store_configuration.h"

#include "support/json_write.h"
#include "support/text.h"

namespace tovra::decision::local {

namespace {

const std::string& path_text(const std::filesystem::path& p) {
  if (!text::is_utf8(p.native())) throw Error("path contains invalid UTF-8 characters");
  return p.native();
}

bool is_absolute(const std::filesystem::path& p) { return !p.native().empty() && p.native().front() == '/'; }

}  // namespace

ModelStoreConfiguration ModelStoreConfiguration::from_json(const json::Ref& value) {
  ModelStoreConfiguration c;
  json::RecordReader r("ModelStoreConfiguration", json::Unknown::Reject);
  r.field("directory", json::Need::Required, [&](const json::Ref& v) { c.directory = json::read_string(v); })
      .field("modelDirectories", json::Need::Default, [&](const json::Ref& v) {
        if (!v->is_object()) v.invalid_type("a map");
        c.model_directories.clear();
        for (const auto& member : v.members())
          c.model_directories.insert_or_assign(std::string(member.key), json::read_string(member.value));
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
  out["directory"] = path_text(directory);
  json::Value dirs = json::Value::object();
  for (const auto& [id, dir] : model_directories) dirs[id] = path_text(dir);
  out["modelDirectories"] = std::move(dirs);
  return out;
}

void ModelStoreConfiguration::write(std::string& out) const { json::dump_to(out, to_value()); }

void require_absolute_directories(const ModelStoreConfiguration& config) {
  bool ok = is_absolute(config.directory);
  for (const auto& [id, dir] : config.model_directories) ok = ok && !text::is_blank(id) && is_absolute(dir);
  if (!ok) throw Error("Local decision models require absolute host-owned model directories.");
}

}  // namespace tovra::decision::local
