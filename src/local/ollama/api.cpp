/*
 * Describes installed models for the tag list and formats the UTC times used in answers.
 * installed_tags() filters status entries and passes each one left to tag(), which looks its id up
 * in the catalog and takes the description from there. Nothing is cached: each tag gets a new
 * timestamp, and models() reads the folder locations again.
 */
#include "local/ollama/api.h"

#include <time.h>

#include <cstdio>

#include "local/models/catalog.h"
#include "support/error.h"

namespace tovra::local::ollama {

namespace {

// A member of an object that is present and not null.
const json::Value* present(const json::Value& v, const char* key) {
  // Non-objects, absent members and nulls all give nullptr. The pointer refers into `v`, so it is
  // good only while `v` lives unchanged.
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

models::ModelStore RuntimeStorage::models() const {
  return models::ModelStore(storage_folder).with_model_directories(locations.load());
}

std::optional<json::Value> tag(const json::Value& status) {
  const json::Value* id = present(status, "id");
  // The type is tested first because get_ref below needs a string.
  if (!id || !id->is_string()) return std::nullopt;
  const models::Manifest* entry = nullptr;
  for (const auto& m : models::catalog())
    if (m.id == id->get_ref<const std::string&>()) {
      entry = &m;
      break;
    }
  if (!entry) return std::nullopt;
  json::Value details = json::Value::object();
  details["format"] = "gguf";
  details["family"] = entry->architecture;
  details["families"] = json::Value::array({entry->architecture});
  details["parameter_size"] = entry->name;
  details["quantization_level"] = "Q4_K_M";
  json::Value t = json::Value::object();
  t["name"] = entry->id;
  t["model"] = entry->id;
  // The time of this call, not the time of the model file.
  t["modified_at"] = timestamp();
  t["size"] = entry->size;
  t["digest"] = "sha256:" + entry->sha256;
  t["details"] = std::move(details);
  return t;
}

std::vector<json::Value> installed_tags(const json::Value& statuses, const std::optional<std::string>& restriction) {
  std::vector<json::Value> tags;
  if (!statuses.is_array()) return tags;
  for (const auto& status : statuses) {
    const json::Value* installed = present(status, "installed");
    // Only JSON true counts as installed; a missing or null member is skipped.
    if (!installed || *installed != json::Value(true)) continue;
    if (restriction) {
      const json::Value* id = present(status, "id");
      if (!id || *id != json::Value(*restriction)) continue;
    }
    if (auto t = tag(status)) tags.push_back(std::move(*t));
  }
  return tags;
}

std::string timestamp_at(int64_t seconds, uint32_t nanos) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm utc {};
  gmtime_r(&t, &utc);
  char out[64];
  // tm_year counts from 1900 and tm_mon from 0.
  int n = std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                        utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  std::string text(out, static_cast<size_t>(n));
  if (nanos != 0) {
    // Picks the shortest of 3, 6 or 9 digits that loses nothing: 250000000 gives ".250", 1500000
    // gives ".001500" and 5 gives ".000000005". `nanos` must be below one billion to fit these
    // widths.
    if (nanos % 1'000'000 == 0) n = std::snprintf(out, sizeof out, ".%03u", nanos / 1'000'000);
    else if (nanos % 1'000 == 0) n = std::snprintf(out, sizeof out, ".%06u", nanos / 1'000);
    else n = std::snprintf(out, sizeof out, ".%09u", nanos);
    text.append(out, static_cast<size_t>(n));
  }
  return text + "+00:00";
}

std::string timestamp() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return timestamp_at(now.tv_sec, static_cast<uint32_t>(now.tv_nsec));
}

}  // namespace tovra::local::ollama
