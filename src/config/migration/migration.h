// Records of the one-time import of provider connections whose keys lie in
// other Keychain items. The operations are RegistryStore::migrate and
// RegistryStore::migration_result (config/registry.h).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/connection.h"
#include "support/json.h"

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
  // expected struct MigrationRequest with 3 elements", ...), with the
  // position and refusing repeated keys when `value` is in a json::Document.
  static MigrationRequest from_json(const json::Ref& value);
};

struct MigrationResult {
  // Requested connection id -> id of the registry connection standing for it.
  std::map<Uuid, Uuid> connection_ids;

  // {"connectionIds":{"<requested>":"<result>",...}}
  json::Value to_json() const;
  // Object form or the array of its 1 field; the map's keys and values are
  // UUID texts. Throws the reader's errors, as MigrationRequest::from_json.
  static MigrationResult from_json(const json::Ref& value);
  // Parses stored text as a json::Document and reads it as above.
  static MigrationResult from_json_text(std::string_view text);
};

// Readers of the nested records, found by json::RecordReader for fields of
// these types. Both forms of each record; throw the reader's errors.
void decode(const json::Ref& value, CredentialSource& out);
void decode(const json::Ref& value, MigrationItem& out);

}  // namespace tovra::config::migration
