// One provider migration of K new connections into an empty registry, timed
// from the call to its return (the database is made beforehand): prints the
// seconds. Every connection has its own endpoint and name, so each item is
// looked up by id, by target and by name and then added.
//
//   migrate_bench K
//
// Exits 1 with the error otherwise.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "config/credentials.h"
#include "config/migration/migration.h"
#include "config/registry.h"
#include "support/error.h"

namespace {

using namespace tovra;

Uuid id_of(unsigned n) {
  std::array<std::uint8_t, 16> bytes{};
  for (int i = 0; i < 4; ++i) bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  bytes[6] = 0x40;  // version 4
  bytes[8] = 0x80;  // RFC 4122 variant
  return Uuid(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s K\n", argv[0]);
    return 2;
  }
  const unsigned k = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
  char dir_template[] = "/tmp/tovra-migrate-bench-XXXXXX";
  if (!::mkdtemp(dir_template)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = dir_template;
  int status = 0;
  try {
    const config::RegistryStore store = config::RegistryStore::create(dir);
    (void)store.load();  // makes the database and its schema
    config::migration::MigrationRequest request;
    request.migration_id = "bench";
    for (unsigned i = 0; i < k; ++i) {
      config::Connection c{id_of(i + 1), "Provider " + std::to_string(i), config::ProviderKind::kOpenaiCompatible,
                           "https://host-" + std::to_string(i) + ".example/v1", "model"};
      request.providers.push_back({std::move(c), std::nullopt});
    }
    const config::CredentialStore destination("bench.tovra.migrate");
    const auto start = std::chrono::steady_clock::now();
    const auto result = store.migrate(std::move(request), destination);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (result.connection_ids.size() != k) throw Error("the migration mapped " +
                                                      std::to_string(result.connection_ids.size()) + " connections");
    std::printf("%.6f\n", elapsed.count());
  } catch (const Error& e) {
    std::fprintf(stderr, "%s\n", e.full_text().c_str());
    status = 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
