// The real catalogs behind config::ModelCatalogs.
#include <memory>
#include <string>

#include "config/model_catalogs.h"
#include "decision/local/catalog.h"
#include "local/models/catalog.h"
#include "models_service/models_service.h"

namespace tovra::models_service {

namespace {

class Catalogs final : public config::ModelCatalogs {
 public:
  bool has_local_model(std::string_view id) const override {
    for (const auto& m : local::models::catalog())
      if (m.id == id) return true;
    return false;
  }
  // The result is dropped and nothing is returned, so an exception from manifest() is the only way
  // a bad id can be reported.
  void check_decision_model(std::string_view id) const override { (void)decision::local::manifest(id); }
  std::vector<config::CatalogArtifact> artifacts() const override {
    std::vector<config::CatalogArtifact> all;
    for (const auto& m : local::models::catalog()) all.push_back({m.id, m.file, m.sha256, m.size});
    // A decision model yields one artifact per file, all with the same id: three files give three
    // entries, which info() in inventory.cpp still counts as one model.
    for (const auto& m : decision::local::catalog())
      for (const auto& f : m.files) all.push_back({m.id, f.file, f.sha256, f.size});
    return all;
  }
};

}  // namespace

void install_catalogs() { config::set_model_catalogs(std::make_shared<Catalogs>()); }

}  // namespace tovra::models_service
