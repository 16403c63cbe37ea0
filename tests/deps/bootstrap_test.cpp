#include <gtest/gtest.h>

#include <fstream>

#include "common/run_command.h"
#include "common/temp_dir.h"

namespace {

// A tarball that does not match deps/npm.lock stops the bootstrap with a
// message naming both digests, and is removed so the next run fetches again.
TEST(Bootstrap, TarballWithTheWrongDigestStopsTheBuild) {
  tovra::test::TempDir cache;
  std::filesystem::create_directories(cache.path() / "tarballs");
  auto tarball = cache.path() / "tarballs" / "better-sqlite3-12.11.1.tgz";
  std::ofstream(tarball) << "not the package";

  auto r = tovra::test::run_command(
      {"/usr/bin/env", "TOVRA_DEPS_DIR=" + cache.path().string(), "bash", std::string(TOVRA_SOURCE_DIR) + "/scripts/bootstrap"});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find("bootstrap: error: SHA-256 mismatch for better-sqlite3@12.11.1: expected "
                          "ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835"),
            std::string::npos)
      << r.output;
  EXPECT_FALSE(std::filesystem::exists(tarball));
}

}  // namespace
