// A local engine: one installed chat model, loaded once on first use and
// then shared by every generation that uses the engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "local/models/store.h"
#include "local/native/native.h"
#include "rt/sync.h"

namespace tovra::local::inference {

class Engine {
 public:
  // The engine of catalog model `id` at its installed file in `store`, with
  // context 8192 and nothing loaded. Throws "Unknown Tovra local model: {id}"
  // or "{name} is not installed. Choose it in the chat model picker or open
  // Models → Local Models to download it.". Opens no file.
  static std::unique_ptr<Engine> create(const models::ModelStore& store, std::string_view id);
  // The engine of model `id` whose installed file the caller has found.
  static std::unique_ptr<Engine> at(std::string id, std::filesystem::path file) {
    return std::unique_ptr<Engine>(new Engine(std::move(id), std::move(file)));
  }

  const std::string& model_id() const noexcept { return id_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  uint64_t context() const noexcept { return context_; }
  // The context size of the first load; set it before that load.
  void set_context(uint64_t tokens) noexcept { context_ = tokens; }

  // The loaded model, loading it first if no call has yet succeeded. One
  // caller loads at a time; others wait (cancellably) and share its model.
  // The GGUF is opened under its shared lock, then loaded on a blocking
  // worker. Every failure is "Could not load the installed GGUF with
  // llama.cpp" over its cause (the file lock's error, "Invalid local context
  // size", "The local inference worker failed" or the shim's message), and
  // leaves the engine unloaded for the next attempt. A caller cancelled
  // while loading stops waiting at once; its load is then abandoned at the
  // shim's next test and the file closed. Thread-safe.
  std::shared_ptr<native::Model> model();

  // The model if it is loaded, else null; never loads.
  std::shared_ptr<native::Model> loaded() const;

 private:
  Engine(std::string id, std::filesystem::path path) : id_(std::move(id)), path_(std::move(path)) {}

  std::string id_;
  std::filesystem::path path_;
  uint64_t context_ = 8192;
  rt::OnceCell<std::shared_ptr<native::Model>> model_;
};

}  // namespace tovra::local::inference
