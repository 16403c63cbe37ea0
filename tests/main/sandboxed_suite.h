// A suite of tests that run the real executable with a private Secret
// Service (one for the suite) and data, models and home folders of each
// test's own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/secret_service.h"
#include "common/temp_dir.h"

namespace tovra::test {

class SandboxedSuite : public ::testing::Test {
 protected:
  // `keychain_service`: the credential-store service the executable uses.
  explicit SandboxedSuite(std::string keychain_service) : keychain_service_(std::move(keychain_service)) {}

  static void SetUpTestSuite() { sandbox() = std::make_unique<SecretServiceSandbox>(); }
  static void TearDownTestSuite() { sandbox().reset(); }

  // The environment of the executable: this test's folders and the service.
  std::vector<std::string> env() const {
    return {"TOVRA_DATA_DIR=" + (dir_ / "data").string(), "TOVRA_MODELS_DIR=" + (dir_ / "models").string(),
            "HOME=" + dir_.path().string(), "TOVRA_KEYCHAIN_SERVICE=" + keychain_service_};
  }

  TempDir dir_;

 private:
  static std::unique_ptr<SecretServiceSandbox>& sandbox() {
    static std::unique_ptr<SecretServiceSandbox> running;
    return running;
  }

  std::string keychain_service_;
};

}  // namespace tovra::test
