// Records of the one-time import of provider connections whose keys lie in
// other Keychain items. The operations are RegistryStore::migrate and
// RegistryStore::migration_result (config/registry.h).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/connection.h"

namespace tovra::config::migration {

// Where an imported connection's key is now: a Keychain item of another
// service, addressed by (service, account) as the credential store does.
struct CredentialSource {
  std::string service;
  Uuid account;
};

struct MigrationItem {
  Connection connection;
  std::optional<CredentialSource> credential_source;
};

struct MigrationRequest {
  std::string migration_id;
  std::vector<MigrationItem> providers;
  std::optional<Uuid> default_connection_id;

  // Object form (unknown keys ignored) or the array of its 3 fields; throws
  // the reader's errors ("missing field `providers`", "invalid length 2,
  // expected struct MigrationRequest with 3 elements", ...).
  static MigrationRequest from_json(const Json& value);
};

struct MigrationResult {
  // Requested connection id -> id of the registry connection standing for it.
  std::map<Uuid, Uuid> connection_ids;

  // {"connectionIds":{"<requested>":"<result>",...}}
  Json to_json() const;
  static MigrationResult from_json(const Json& value);
  // Parses stored text (duplicate keys refused) and reads it.
  static MigrationResult from_json_text(std::string_view text);
};

}  // namespace tovra::config::migration
