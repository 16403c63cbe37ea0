/*
 * Builds progress events as JSON objects and hands them to a sink. File events go out with their
 * own counts, while those of a decision model are shifted by the bytes of the files already
 * handled and measured against the manifest size.
 */
#include "models_service/progress.h"

#include "rt/output.h"
#include "support/json_write.h"

namespace tovra::models_service {

namespace {

json::Value file_event(std::uint64_t downloaded, std::uint64_t total, std::string_view status) {
  json::Value e = json::Value::object();
  e["type"] = "progress";
  e["downloaded"] = downloaded;
  e["total"] = total;
  e["status"] = status;
  return e;
}

json::Value model_event(std::string_view status, std::uint64_t downloaded, std::uint64_t total) {
  json::Value e = json::Value::object();
  e["type"] = "progress";
  e["status"] = status;
  e["downloaded"] = downloaded;
  e["total"] = total;
  return e;
}

}  // namespace

ProgressSink terminal_progress() {
  return [](json::Value event) { (void)rt::stdout_writer().write_line(json::dump(event)); };
}

void report_progress(const ProgressSink& sink, std::uint64_t downloaded, std::uint64_t total, std::string_view status) {
  sink(file_event(downloaded, total, status));
}

void report_model_progress(const ModelProgress& context, std::uint64_t downloaded, std::uint64_t total,
                           std::string_view status) {
  // The model event is read back from the file event, so both stay one shape.
  const json::Value file = file_event(downloaded, total, status);
  const json::Value& s = file["status"];
  std::string_view model_status = "checking";
  // A view into `file`, not a copy, so `file` has to stay alive until the model event is built.
  if (s.is_string() && s.get_ref<const std::string&>() != "ready") model_status = s.get_ref<const std::string&>();
  const json::Value& d = file["downloaded"];
  const std::uint64_t file_downloaded = d.is_number_unsigned() ? d.get<std::uint64_t>() : 0;
  // The file's own total is dropped here: with a base of 100, 30 bytes of the current file and a
  // manifest size of 400, the sink gets 130 of 400.
  context.sink(model_event(model_status, context.base + file_downloaded, context.manifest.size));
}

json::Value model_ready_event(const decision::local::Manifest& manifest) {
  return model_event("ready", manifest.size, manifest.size);
}

}  // namespace tovra::models_service
