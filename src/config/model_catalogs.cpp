/*
 * Keeps one process-wide pointer to the model lookups. It starts as an empty implementation and is
 * swapped and read atomically, so a reader keeps the object it loaded even after a replacement.
 */
#include "config/model_catalogs.h"

#include <atomic>
#include <string>

#include "support/error.h"

namespace tovra::config {

namespace {

class EmptyCatalogs final : public ModelCatalogs {
 public:
  bool has_local_model(std::string_view) const override { return false; }
  void check_decision_model(std::string_view model_id) const override {
    throw Error("Unknown local decision model: " + std::string(model_id));
  }
};

std::shared_ptr<const ModelCatalogs>& slot() {
  static std::shared_ptr<const ModelCatalogs> catalogs = std::make_shared<EmptyCatalogs>();
  return catalogs;
}

}  // namespace

void set_model_catalogs(std::shared_ptr<const ModelCatalogs> catalogs) {
  // Null becomes a fresh empty object, which keeps the slot non-null for model_catalogs.
  if (!catalogs) catalogs = std::make_shared<EmptyCatalogs>();
  std::atomic_store(&slot(), std::move(catalogs));
}

std::shared_ptr<const ModelCatalogs> model_catalogs() { return std::atomic_load(&slot()); }

}  // namespace tovra::config
