/*
 * Defines the migrations and required tables of two separate state databases and opens each by
 * passing its pair to state::Database::open. The table lists are checked after the migrations have
 * run, so a table added to one list must be added to the other, or opening fails.
 */
#include "config/storage.h"

#include <array>
#include <string_view>

namespace tovra::config {

namespace {

// The index is the version a migration starts from, so new ones go at the end; files already past
// an entry don't run it again. The CHECK holds registry to one row, and deleting the default
// provider's row sets the default to NULL.
constexpr std::array<std::string_view, 2> kProviderMigrations = {
    R"sql(
    CREATE TABLE providers (id TEXT PRIMARY KEY NOT NULL, position INTEGER NOT NULL, payload TEXT NOT NULL CHECK(json_valid(payload)));
    CREATE TABLE registry (id INTEGER PRIMARY KEY CHECK(id = 1), default_connection_id TEXT REFERENCES providers(id) ON DELETE SET NULL);
    INSERT INTO registry VALUES (1, NULL);
    )sql",
    "CREATE TABLE provider_migrations (id TEXT PRIMARY KEY NOT NULL, payload TEXT NOT NULL "
    "CHECK(json_valid(payload)));",
};

const std::array<state::TableSchema, 3> kProviderSchema = {{
    {"providers", {"id", "position", "payload"}},
    {"registry", {"id", "default_connection_id"}},
    {"provider_migrations", {"id", "payload"}},
}};

// Versions count separately from the provider database's.
constexpr std::array<std::string_view, 2> kLocationMigrations = {
    "CREATE TABLE model_locations (model_id TEXT PRIMARY KEY NOT NULL, directory TEXT NOT NULL);",
    "CREATE TABLE model_storage (id INTEGER PRIMARY KEY CHECK(id = 1), directory TEXT NOT NULL);",
};

const std::array<state::TableSchema, 2> kLocationSchema = {{
    {"model_locations", {"model_id", "directory"}},
    {"model_storage", {"id", "directory"}},
}};

}  // namespace

state::Database TovraProviderStorage::open() const {
  return state::Database::open((folder_ / "providers.sqlite").string(), kProviderMigrations,
                               kProviderSchema);
}

state::Database TovraLocationStorage::open() const {
  return state::Database::open((folder_ / "model_locations.sqlite").string(), kLocationMigrations,
                               kLocationSchema);
}

}  // namespace tovra::config
