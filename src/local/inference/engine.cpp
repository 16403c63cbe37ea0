/*
 * Locates an installed model's file and loads it on demand through the native layer. model() does
 * the load inside the once-cell, and loaded() only looks into that cell.
 */
#include "local/inference/engine.h"

#include <limits>

#include "model_storage/locks.h"
#include "rt/offload.h"

namespace tovra::local::inference {

std::unique_ptr<Engine> Engine::create(const models::ModelStore& store, std::string_view id) {
  return at(std::string(id), models::installed_path(store, id));
}

std::shared_ptr<native::Model> Engine::loaded() const {
  const auto* m = model_.get();
  return m ? *m : nullptr;
}

std::shared_ptr<native::Model> Engine::model() {
  return model_.get_or_init([this] {
    return with_context("Could not load the installed GGUF with llama.cpp", [this] {
      model_storage::Lock file = model_storage::use_file(path_);
      std::string path = path_.string();
      // A C string ends at its first NUL, so such a path would name a different file.
      if (path.find('\0') != std::string::npos) throw Error("The model path contains a NUL byte.");
      // Tested before the narrowing cast: 1 to 2147483647 fit in int32_t unchanged.
      if (context_ < 1 || context_ > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        throw Error("Invalid local context size");
      }
      const auto n_ctx = static_cast<int32_t>(context_);
      native::Cancellation cancellation;
      auto flag = cancellation.flag();
      // The worker owns the file from here: it keeps it with the model, or
      // closes it when loading fails or is abandoned.
      auto shared_file = std::make_shared<model_storage::Lock>(std::move(file));
      try {
        // Captures copies because the worker can outlive this call when the caller is cancelled.
        return rt::offload([path, shared_file, n_ctx, flag] {
          return native::load_blocking(path, std::move(*shared_file), n_ctx, true, flag);
        });
      } catch (const Error&) {
        // An Error passes with its own message as the cause; other standard exceptions get the
        // general one below.
        throw;
      } catch (const std::exception&) {
        throw Error("The local inference worker failed");
      }
    });
  });
}

}  // namespace tovra::local::inference
