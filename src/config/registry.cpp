/*
 * Loads, checks and changes the list of provider connections and its default, kept in SQLite as
 * one JSON payload per connection plus one registry row. Each change runs as a single
 * in_transaction job that reads the whole registry, edits it in memory and writes all of it back.
 * read_registry and write_registry both validate every connection, and write_registry also refuses
 * a default that is not a listed chat connection. API keys are handed to the CredentialStore and
 * not written to these tables by the code here.
 */
#include "config/registry.h"

#include <utility>

#include "config/paths.h"
#include "support/json_write.h"
#include "support/text.h"

namespace tovra::config {

namespace {

// Picks a replacement default: the first connection in list order that is not a decision kind.
// nullopt means that no chat connection is left, and the registry then has no default.
std::optional<Uuid> first_llm(const std::vector<Connection>& list, const Uuid* except = nullptr) {
  for (const auto& c : list) {
    if (except && c.id == *except) continue;
    if (!is_decision_kind(c.provider)) return c.id;
  }
  return std::nullopt;
}

std::optional<Connection> select(const Registry& registry, const std::optional<std::string>& selector) {
  if (selector) {
    std::optional<Uuid> as_id = Uuid::parse(*selector);
    for (const auto& c : registry.connections) {
      // The first connection that fits by id or by name wins. Text that is no UUID is compared as
      // a name only, and the case of letters counts, unlike in the duplicate check of save.
      if ((as_id && c.id == *as_id) || c.name == *selector) return c;
    }
    return std::nullopt;
  }
  if (registry.default_connection_id) {
    if (const Connection* c = registry.find_connection(*registry.default_connection_id)) return *c;
  }
  return std::nullopt;
}

}  // namespace

// The pointer refers into the connections vector, so adding or erasing connections can invalidate
// it.
const Connection* Registry::find_connection(const Uuid& id) const {
  for (const auto& c : connections) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

Connection* Registry::find_connection(const Uuid& id) {
  return const_cast<Connection*>(std::as_const(*this).find_connection(id));
}

json::Value Registry::to_json() const {
  json::Value j = json::Value::object();
  j["version"] = version;
  json::Value list = json::Value::array();
  for (const auto& c : connections) list.push_back(c.to_json());
  j["connections"] = std::move(list);
  j["defaultConnectionId"] =
      default_connection_id ? json::Value(default_connection_id->to_string()) : json::Value(nullptr);
  json::Value dirs = json::Value::object();
  for (const auto& [id, folder] : model_directories) dirs[id] = folder.string();
  j["modelDirectories"] = std::move(dirs);
  return j;
}

Registry read_registry(state::Database& db) {
  std::vector<std::pair<std::string, std::string>> rows;
  {
    state::Statement stmt = db.prepare("SELECT id, payload FROM providers ORDER BY position");
    while (stmt.step()) rows.emplace_back(stmt.column_text(0).value_or(""), stmt.column_text(1).value_or(""));
  }
  Registry registry;
  for (const auto& [id, payload] : rows) {
    Connection c = Connection::from_json_text(payload);
    // The id column repeats the id inside the payload. They are compared as text, so the column
    // must hold the exact spelling that Uuid::to_string gives.
    if (c.id.to_string() != id) throw Error("Invalid provider identity in state database.");
    c.validate();
    registry.connections.push_back(std::move(c));
  }
  state::Statement stmt = db.prepare("SELECT default_connection_id FROM registry WHERE id = 1");
  // The row with id 1 must exist even when there is no default, which is a NULL column in it.
  // write_registry only updates this row and does not create it.
  if (!stmt.step()) throw state::SqliteError("Query returned no rows", 0);
  if (auto text = stmt.column_text(0)) {
    auto id = Uuid::parse(*text);
    if (!id) throw Error(Uuid::parse_error(*text));
    registry.default_connection_id = *id;
  }
  return registry;
}

void write_registry(state::Database& db, const Registry& registry) {
  // Checked before the DELETE, so a bad default is refused before any row is touched. A list with
  // only decision connections must therefore have no default.
  if (registry.default_connection_id) {
    const Connection* c = registry.find_connection(*registry.default_connection_id);
    if (!c || is_decision_kind(c->provider)) throw Error("The default chat provider must be an LLM connection.");
  }
  // The table is rewritten whole, with positions 0, 1, 2 and so on, so the order of the vector
  // becomes the stored order. Callers need an open transaction: a connection that fails validation
  // after the DELETE would otherwise leave the table partly filled.
  db.execute_batch("DELETE FROM providers");
  std::int64_t position = 0;
  for (const auto& c : registry.connections) {
    c.validate();
    db.prepare("INSERT INTO providers VALUES (?1, ?2, ?3)")
        .bind(1, c.id.to_string())
        .bind(2, position++)
        .bind(3, json::dump(c.to_json()))
        .run();
  }
  state::Statement stmt = db.prepare("UPDATE registry SET default_connection_id = ?1 WHERE id = 1");
  if (registry.default_connection_id) {
    stmt.bind(1, registry.default_connection_id->to_string());
  } else {
    stmt.bind_null(1);
  }
  stmt.run();
}

RegistryStore RegistryStore::create(std::filesystem::path data_folder) {
  return RegistryStore(std::make_shared<TovraProviderStorage>(std::move(data_folder)));
}

Registry RegistryStore::load() const {
  return in_transaction(storage_, [](state::Database& db) { return read_registry(db); });
}

Connection RegistryStore::find(const std::optional<std::string>& selector) const {
  auto found = select(load(), selector);
  if (!found) throw Error("No provider selected. Add a connection in Models.");
  return *found;
}

Registry RegistryStore::save(const Connection& connection, const std::optional<std::string>& api_key,
                             const CredentialStore& credentials, bool require_key, bool make_default) const {
  // The job owns copies: it may outlive a caller that stopped waiting.
  return in_transaction(storage_, [connection, api_key, credentials, require_key,
                                   make_default](state::Database& db) {
    Registry registry = read_registry(db);
    for (const auto& other : registry.connections) {
      // The connection's own id is left out, so saving it again does not clash with its earlier
      // entry. "Work" and "work" on two ids do clash.
      if (other.id != connection.id && text::eq_ignore_ascii_case(other.name, connection.name)) {
        throw Error("A connection with that name already exists.");
      }
    }
    for (const auto& other : registry.connections) {
      if (other.id != connection.id && other.has_same_target(connection)) {
        if (is_local_kind(connection.provider)) {
          throw Error("This local model already exists as " + other.name + ". Edit that provider instead.");
        }
        throw Error("This provider and endpoint already exists as " + other.name + ". Edit that provider instead.");
      }
    }
    // The key is stored trimmed, so only a key that is not blank replaces the
    // old one; a blank one must not carry the old key to a new endpoint.
    bool has_new_key = api_key && !text::is_blank(*api_key);
    if (const Connection* old = registry.find_connection(connection.id)) {
      // A mere rename is not a move and needs no new key.
      bool moved = old->provider != connection.provider || old->base_url() != connection.base_url();
      if (moved && !has_new_key && credentials.key(connection.id)) {
        throw Error("Enter a key again when changing the provider or endpoint.");
      }
    }
    // The clash and move checks come first, so a refusal there leaves the stored key as it was. An
    // absent api_key skips this step, while a blank one is passed on as empty text.
    if (api_key) credentials.set_key(connection.id, text::trim(*api_key));
    // Runs after set_key, so a key given in this same call counts.
    if (require_key && !may_run_without_key(connection.provider) && !credentials.key(connection.id)) {
      throw Error("This provider requires an API key.");
    }
    if (make_default) {
      registry.default_connection_id = connection.id;
    } else if (!registry.default_connection_id && !is_decision_kind(connection.provider)) {
      registry.default_connection_id = connection.id;
    }
    // A default changed into a decision kind has to give up its place, or write_registry would
    // throw. The list still holds the old entry, hence the excluded id: with chat connections A
    // and B and A as default, saving A as "quov" makes B the default.
    if (registry.default_connection_id == connection.id && is_decision_kind(connection.provider)) {
      registry.default_connection_id = first_llm(registry.connections, &connection.id);
    }
    if (Connection* listed = registry.find_connection(connection.id)) {
      *listed = connection;
    } else {
      registry.connections.push_back(connection);
    }
    write_registry(db, registry);
    return registry;
  });
}

Registry RegistryStore::remove(const Uuid& id, const CredentialStore& credentials) const {
  return in_transaction(storage_, [id, credentials](state::Database& db) {
    Registry registry = read_registry(db);
    const Connection* found = registry.find_connection(id);
    if (!found) throw Error("Provider not found.");
    // Must come before erase_if, which makes the found pointer unusable. If deleting the key
    // throws, the registry has not been rewritten.
    if (!is_local_kind(found->provider)) credentials.delete_key(id);
    std::erase_if(registry.connections, [&](const Connection& c) { return c.id == id; });
    // The removed connection is already out of the list, so first_llm needs no exception here.
    if (registry.default_connection_id == id) registry.default_connection_id = first_llm(registry.connections);
    write_registry(db, registry);
    return registry;
  });
}

Registry RegistryStore::set_default(const Uuid& id) const {
  return in_transaction(storage_, [id](state::Database& db) {
    Registry registry = read_registry(db);
    const Connection* found = registry.find_connection(id);
    if (!found) throw Error("Provider not found.");
    // write_registry would refuse this as well; checking here tells an unknown id from a decision
    // connection in the message.
    if (is_decision_kind(found->provider)) throw Error("Only an LLM provider can be the default chat provider.");
    registry.default_connection_id = id;
    write_registry(db, registry);
    return registry;
  });
}

Registry load() { return RegistryStore::create(data_dir()).load(); }

Connection find(const std::optional<std::string>& selector) {
  auto found = select(load(), selector);
  if (!found) throw Error("No provider selected. Add a connection in Tovra\u2019s Providers screen.");
  return *found;
}

// Leaves the checks to write_registry, so an unknown id and a decision connection both end in its
// error about the default chat provider.
Registry set_default(const Uuid& id) {
  RegistryStore store = RegistryStore::create(data_dir());
  return in_transaction(store.storage(), [id](state::Database& db) {
    Registry registry = read_registry(db);
    registry.default_connection_id = id;
    write_registry(db, registry);
    return registry;
  });
}

}  // namespace tovra::config
