/*
 * Merges a batch of provider connections into the registry once per migration identity and records
 * which registry connection each migrated id now stands for. A request is checked and merged item
 * by item, then the default is settled, keys are copied between Keychain services, and the
 * registry and mapping are written last. A repeated identity returns the recorded mapping without
 * doing any of this. The whole sequence runs as one in_transaction job, but the Keychain writes
 * are not part of the database.
 */
#include "config/migration/migration.h"

#include <set>
#include <unordered_map>
#include <unordered_set>

#include "config/paths.h"
#include "config/registry.h"
#include "support/json_write.h"
#include "support/text.h"
#include "json_core/keyed_hash.h"

namespace tovra::config::migration {

namespace {

void check_identity(std::string_view id) {
  if (text::is_blank(id) || id.size() > 200) {
    throw Error("A migration identity of at most 200 bytes is required.");
  }
}

std::optional<MigrationResult> read_migration(state::Database& db, std::string_view id) {
  state::Statement stmt = db.prepare("SELECT payload FROM provider_migrations WHERE id = ?1");
  stmt.bind(1, id);
  if (!stmt.step()) return std::nullopt;
  // A null payload becomes empty text, which is not JSON, so it is reported as an unreadable
  // mapping and not as a migration that never ran.
  std::string payload = stmt.column_text(0).value_or("");
  return with_context("Could not read the provider migration mapping.",
                      [&] { return MigrationResult::from_json_text(payload); });
}

// The working list of a migration with its three lookups (by id, the first
// by target, by ASCII-folded name) kept as indexes, so that each item costs
// the same however long the list is.
class ListedConnections {
 public:
  // Keeps a reference to the caller's list, so that list must outlive this object and change only
  // through append() while the indexes are in use.
  explicit ListedConnections(std::vector<Connection>& list) : list_(list) {
    for (size_t i = 0; i < list_.size(); ++i) index(i);
  }

  // The pointer is good only until the next append(), which may move the elements; the indexes
  // hold positions for the same reason.
  const Connection* with_id(const Uuid& id) const {
    const auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : &list_[it->second];
  }
  // The first listed connection with the same target as `c`.
  const Connection* with_target(const Connection& c) const {
    const auto it = by_target_.find(target_key(c));
    return it == by_target_.end() ? nullptr : &list_[it->second];
  }
  bool has_name(std::string_view name) const { return by_name_.contains(text::to_ascii_lowercase(name)); }

  void append(const Connection& c) {
    list_.push_back(c);
    index(list_.size() - 1);
  }

 private:
  // Equal exactly when Connection::has_same_target holds.
  static std::string target_key(const Connection& c) {
    // Has to change together with has_same_target. The kind's number comes first, so two kinds
    // sharing an endpoint get different keys.
    return std::to_string(static_cast<int>(c.provider)) + (is_local_kind(c.provider) ? ":model:" + c.model_id
                                                                                      : ":url:" + c.base_url());
  }

  // Earlier entries win, as a walk from the front would find them.
  void index(size_t i) {
    const Connection& c = list_[i];
    // emplace leaves an existing entry alone; assigning through operator[] would make the last
    // entry win.
    by_id_.emplace(c.id, i);
    by_target_.emplace(target_key(c), i);
    by_name_.insert(text::to_ascii_lowercase(c.name));
  }

  std::vector<Connection>& list_;
  std::unordered_map<Uuid, size_t> by_id_;
  // Keyed: the names and targets come from a file.
  std::unordered_map<std::string, size_t, json_core::KeyedHash, std::equal_to<>> by_target_;
  std::unordered_set<std::string, json_core::KeyedHash, std::equal_to<>> by_name_;
};

}  // namespace

void decode(const json::Ref& value, CredentialSource& out) {
  json::RecordReader("CredentialSource")
      .field("service", json::Need::Required, out.service)
      .field("account", json::Need::Required, out.account)
      .read(value);
}

void decode(const json::Ref& value, MigrationItem& out) {
  json::RecordReader("MigrationItem")
      .field("connection", json::Need::Required, out.connection)
      .field("credentialSource", json::Need::Option, out.credential_source)
      .read(value);
}

MigrationRequest MigrationRequest::from_json(const json::Ref& value) {
  MigrationRequest request;
  json::RecordReader("MigrationRequest")
      .field("migrationId", json::Need::Required, request.migration_id)
      .field("providers", json::Need::Required, request.providers)
      .field("defaultConnectionId", json::Need::Option, request.default_connection_id)
      .read(value);
  return request;
}

json::Value MigrationResult::to_json() const {
  json::Value ids = json::Value::object();
  for (const auto& [from, to] : connection_ids) ids[from.to_string()] = to.to_string();
  json::Value j = json::Value::object();
  j["connectionIds"] = std::move(ids);
  return j;
}

MigrationResult MigrationResult::from_json(const json::Ref& value) {
  MigrationResult result;
  json::RecordReader("MigrationResult")
      .field("connectionIds", json::Need::Required,
             [&](const json::Ref& map) {
               if (!map->is_object()) map.invalid_type("a map");
               // A repeated key here is a map entry, not a record field: the later one wins.
               for (const json::Member& m : map.members()) {
                 // Keys are compared as parsed ids, so two spellings of one UUID, such as upper
                 // and lower case, also fall on the same entry.
                 std::optional<Uuid> from = Uuid::parse(m.key);
                 if (!from) m.fail_key("UUID parsing failed: " + Uuid::parse_error(m.key));
                 decode(m.value, result.connection_ids[*from]);
               }
             })
      .read(value);
  return result;
}

MigrationResult MigrationResult::from_json_text(std::string_view text) {
  json::Document doc(text);
  return from_json(doc.root());
}

}  // namespace tovra::config::migration

namespace tovra::config {

using migration::MigrationRequest;
using migration::MigrationResult;

std::optional<MigrationResult> RegistryStore::migration_result(std::string_view migration_id) const {
  migration::check_identity(migration_id);
  // The job takes its own copy of the id, because the view may refer to text that is gone by the
  // time it runs.
  return in_transaction(storage_, [id = std::string(migration_id)](state::Database& d) {
    return migration::read_migration(d, id);
  });
}

MigrationResult RegistryStore::migrate(MigrationRequest request, const CredentialStore& destination) const {
  migration::check_identity(request.migration_id);
  // The job owns the request and the store: it may outlive a caller that
  // stopped waiting.
  return in_transaction(storage_, [request = std::move(request), destination](state::Database& d) {
    // Comes before the providers are looked at, so a repeat succeeds even if its items would no
    // longer pass the checks below.
    if (auto recorded = migration::read_migration(d, request.migration_id)) return *recorded;
    Registry registry = read_registry(d);
    // Taken before the merge, because the list below grows in place and could no longer tell old
    // connections from new ones.
    std::set<Uuid> pre_existing;
    for (const auto& c : registry.connections) pre_existing.insert(c.id);

    MigrationResult result;
    std::set<Uuid> seen;
    migration::ListedConnections listed(registry.connections);
    for (const auto& item : request.providers) {
      const Connection& c = item.connection;
      c.validate();
      // The lookup by id would not catch this: a second item with the same id and target would
      // pass as already listed.
      if (!seen.insert(c.id).second) throw Error("Duplicate provider identity in migration.");
      // Local kinds have no provider key to copy, so a credential source on one is refused.
      if (item.credential_source &&
          (is_local_kind(c.provider) || !is_service_name(item.credential_source->service, 200))) {
        throw Error("Invalid provider credential reference.");
      }
      Uuid stands_for = c.id;
      if (const Connection* same_id = listed.with_id(c.id)) {
        // On a match the listed connection stays as it is; the item's name and model are not
        // copied over.
        if (!same_id->has_same_target(c)) {
          throw Error("A migrated provider identity is already used by a different endpoint.");
        }
      } else if (const Connection* same_target = listed.with_target(c)) {
        stands_for = same_target->id;
      } else {
        // Only a new connection can clash by name, and ASCII case is ignored, so "Work" collides
        // with "work".
        if (listed.has_name(c.name)) {
          throw Error("A different provider named " + c.name + " already exists. Rename it before migrating.");
        }
        listed.append(c);
      }
      result.connection_ids[c.id] = stands_for;
    }

    if (request.default_connection_id) {
      const Uuid& wanted = *request.default_connection_id;
      // The wanted id is one from the request, so it must go through the mapping before the
      // registry is searched.
      auto mapped = result.connection_ids.find(wanted);
      if (mapped == result.connection_ids.end()) throw Error("The migration default provider is missing.");
      Uuid target = mapped->second;
      Connection* chosen = registry.find_connection(target);
      // Checked even when the registry already has a default and the request's choice will not be
      // used.
      if (!chosen || is_decision_kind(chosen->provider)) {
        throw Error("Only an LLM provider can be the migrated default.");
      }
      if (!registry.default_connection_id) {
        registry.default_connection_id = target;
        // A connection added by this run may carry the model of another item that shares its
        // target. If A has model m1, B has m2 and B is the wanted default, A is the one listed and
        // its model becomes m2. A connection from before the run keeps its model.
        if (!pre_existing.count(target)) {
          for (const auto& item : request.providers) {
            if (item.connection.id == wanted) chosen->model_id = item.connection.model_id;
          }
        }
      }
    }
    if (!registry.default_connection_id) {
      // Falls back to the first non-decision connection in list order, older ones included; with
      // none, the default stays unset.
      for (const auto& c : registry.connections) {
        if (!is_decision_kind(c.provider)) {
          registry.default_connection_id = c.id;
          break;
        }
      }
    }

    for (const auto& item : request.providers) {
      if (!item.credential_source) continue;
      // The merge loop gave every item an entry, so at() finds one.
      const Uuid& target = result.connection_ids.at(item.connection.id);
      // A key already in the destination wins, so when several items map to one target, the first
      // key copied stays.
      if (destination.key(target)) continue;
      CredentialStore source = destination.for_service(item.credential_source->service);
      // A source without a key is skipped and does not fail the migration.
      if (auto key = source.key(item.credential_source->account)) destination.set_key(target, *key);
    }

    // Written after the keys, so a Keychain error throws before the identity is recorded and the
    // migration can run again; keys copied by then are found in the destination and skipped.
    write_registry(d, registry);
    d.prepare("INSERT INTO provider_migrations VALUES (?1, ?2)")
        .bind(1, request.migration_id)
        .bind(2, json::dump(result.to_json()))
        .run();
    return result;
  });
}

}  // namespace tovra::config
