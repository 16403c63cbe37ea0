// The two embedded model catalogs as connection validation sees them. The
// catalogs themselves live in the local-model and decision subsystems, which
// install their lookup here at start-up; this folder cannot depend on them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::config {

// One file of one catalog model, as the model storage sees it.
struct CatalogArtifact {
  std::string model_id;
  std::string file;  // name inside the model's folder
  std::string sha256;
  std::uint64_t size = 0;

  friend bool operator==(const CatalogArtifact&, const CatalogArtifact&) = default;
};

class ModelCatalogs {
 public:
  virtual ~ModelCatalogs() = default;
  // True when `model_id` equals, byte for byte, the id of a local chat model.
  virtual bool has_local_model(std::string_view model_id) const = 0;
  // Returns normally when `model_id` names a decision model; otherwise
  // throws the catalog's own error ("Unknown local decision model: {}").
  virtual void check_decision_model(std::string_view model_id) const = 0;
  // Every file of both catalogs: chat models in catalog order, then each
  // decision model's files in order. The empty catalogs have none.
  virtual std::vector<CatalogArtifact> artifacts() const { return {}; }
};

// Installs the catalogs that Connection::validate consults; null restores
// the empty catalogs, under which every non-empty local model id is unknown.
// Call before other threads validate connections; reads are thread-safe.
void set_model_catalogs(std::shared_ptr<const ModelCatalogs> catalogs);

// The installed catalogs (never null).
std::shared_ptr<const ModelCatalogs> model_catalogs();

}  // namespace tovra::config
