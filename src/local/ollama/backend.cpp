#include "local/engines.h"
#include "local/ollama/generation.h"
#include "support/error.h"

namespace tovra::local::ollama {

const Backend& default_backend() {
  static const Backend backend{
      [](std::string_view) { return false; },
      [](std::string_view) {},
      [](const models::ModelStore&, std::string_view, const std::vector<Message>&, rt::Sender<std::string>, uint64_t,
         uint64_t, bool) -> GenerationSummary { throw Error("Local inference is not available in this build."); },
      [](const models::ModelStore&, std::string_view) { throw Error("Local inference is not available in this build."); },
      [](std::string_view) {},
      [] { local::shutdown(); },
  };
  return backend;
}

}  // namespace tovra::local::ollama
