// Installs small model catalogs for every configuration test executable.
#include <string>

#include "config/model_catalogs.h"
#include "support/error.h"
#include "test_support.h"

namespace tovra::config::test {
namespace {

// Knows exactly one id of each sort and compares it byte for byte, so another letter case is
// already unknown.
class TestCatalogs final : public ModelCatalogs {
 public:
  bool has_local_model(std::string_view id) const override { return id == kLocalModel; }
  void check_decision_model(std::string_view id) const override {
    if (id != kDecisionModel) throw Error("Unknown local decision model: " + std::string(id));
  }
};

// Its initialiser installs the catalogs as a side effect, so no test has to do it.
const bool installed = [] {
  set_model_catalogs(std::make_shared<TestCatalogs>());
  return true;
}();

}  // namespace
}  // namespace tovra::config::test
