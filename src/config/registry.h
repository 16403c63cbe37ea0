// The saved provider connections, their order and the default chat
// connection, kept row by row in providers.sqlite.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/connection.h"
#include "config/credentials.h"
#include "config/model_locations/model_locations.h"
#include "config/storage.h"

namespace tovra::config {

namespace migration {
struct MigrationRequest;
struct MigrationResult;
}  // namespace migration

struct Registry {
  unsigned version = 1;
  std::vector<Connection> connections;
  std::optional<Uuid> default_connection_id;
  // Empty when read from the database; the models service fills it.
  ModelDirectories model_directories;

  // The listed connection with `id`, or null; valid until `connections`
  // changes.
  const Connection* find_connection(const Uuid& id) const;
  Connection* find_connection(const Uuid& id);

  // {"version","connections","defaultConnectionId","modelDirectories"}.
  json::Value to_json() const;
};

// Reads and changes the registry, each operation in its own immediate
// transaction on a fresh connection, so operations in several processes are
// serialised by SQLite (each waits up to 5 seconds for the write lock).
// Copies share the storage handle; any thread may call. After a failure the
// database holds what it held before; only the Keychain steps named below
// take effect regardless.
class RegistryStore {
 public:
  explicit RegistryStore(std::shared_ptr<const ProviderStorage> storage) : storage_(std::move(storage)) {}
  // A store over providers.sqlite in `data_folder`.
  static RegistryStore create(std::filesystem::path data_folder);

  Registry load() const;

  // The first connection whose id equals `selector` read as a UUID or whose
  // name equals it exactly; the default without a selector. Throws "No
  // provider selected. Add a connection in Models." when nothing matches.
  Connection find(const std::optional<std::string>& selector) const;

  // Adds `connection`, or replaces the one with its id in place. A non-blank
  // `api_key` is stored trimmed before the rows are written (and stays stored
  // if the save then fails); a blank one counts as no new key. Throws the
  // name, target, key and default rules' sentences, and the errors of the
  // database and the credential store.
  Registry save(const Connection& connection, const std::optional<std::string>& api_key,
                const CredentialStore& credentials, bool require_key, bool make_default) const;

  // Removes the connection and (for remote kinds) its key; the key is gone
  // even if writing the rows then fails. Throws "Provider not found.".
  Registry remove(const Uuid& id, const CredentialStore& credentials) const;

  // Throws "Provider not found." or "Only an LLM provider can be the default
  // chat provider.".
  Registry set_default(const Uuid& id) const;

  // The recorded result of `migration_id`, or nullopt when none is recorded.
  std::optional<migration::MigrationResult> migration_result(std::string_view migration_id) const;

  // Merges the request's connections into the registry and copies their keys
  // into `destination`, at most once per migration id: a repeated id returns
  // the recorded result and changes nothing.
  migration::MigrationResult migrate(migration::MigrationRequest request, const CredentialStore& destination) const;

  const std::shared_ptr<const ProviderStorage>& storage() const noexcept { return storage_; }

 private:
  std::shared_ptr<const ProviderStorage> storage_;
};

// The registry inside an open transaction; no transaction of its own.
// Throws the reader's errors of a stored payload (with its position), the
// UUID parser's text for a bad default id, validation errors of stored rows,
// or "Invalid provider identity in state database." for a row whose id
// differs from its payload's.
Registry read_registry(state::Database& db);
// Rewrites every row from `registry`; no transaction of its own. Throws "The
// default chat provider must be an LLM connection." or a validation error
// before anything is written.
void write_registry(state::Database& db, const Registry& registry);

// The registry of the data folder of config::data_dir().
Registry load();
// As RegistryStore::find, but nothing selected throws "No provider selected.
// Add a connection in Tovra’s Providers screen.".
Connection find(const std::optional<std::string>& selector);
// Sets the default without checks of its own; write_registry refuses an id
// that is not listed or a decision connection.
Registry set_default(const Uuid& id);

}  // namespace tovra::config
