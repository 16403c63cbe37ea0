// One verified model copy, as a storage move makes it: the source verified,
// streamed into a copy target, synced, verified again and published.
//
//   model_copy_bench SOURCE_DIR TARGET_DIR FILE SHA256 SIZE
//
// Prints the number of progress events; exits 1 with the error otherwise.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "model_storage/copy.h"
#include "support/error.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s SOURCE_DIR TARGET_DIR FILE SHA256 SIZE\n", argv[0]);
    return 2;
  }
  const tovra::model_storage::Artifact artifact{"bench", argv[3], argv[4], std::strtoull(argv[5], nullptr, 10)};
  std::size_t events = 0;
  try {
    tovra::model_storage::copy_verified(argv[1], argv[2], artifact, 0, artifact.size,
                                        [&](tovra::json::Value) { ++events; });
  } catch (const tovra::Error& e) {
    std::fprintf(stderr, "%s\n", e.full_text().c_str());
    return 1;
  }
  std::printf("%zu\n", events);
  return 0;
}
