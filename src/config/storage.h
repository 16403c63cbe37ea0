// How a store reaches its state database: one fresh Database per operation.
//
// This is the state databases' one blocking boundary. The data folder may
// sit on a disk that stops answering, and SQLite's file calls cannot be
// cancelled, so every store operation runs as one job on a blocking worker
// (rt::offload, in the data folder's lane) through with_database: the
// caller waits cancellably, and a cancelled caller leaves at once. Its job
// goes on alone: opening, reading and a transaction up to its commit honour
// the job's scope, which is stopped as the caller leaves, so an abandoned
// write rolls back (unless its COMMIT had begun), and the job ends when the
// disk answers. A transaction never commits half.
#pragma once

#include <filesystem>
#include <memory>
#include <type_traits>
#include <utility>

#include "config/state/database.h"
#include "rt/offload.h"

namespace tovra::config {

// Opens one state database. Implementations are immutable and may be shared
// between threads; each open() returns a new, independent connection.
class ProviderStorage {
 public:
  virtual ~ProviderStorage() = default;
  // A freshly opened Database, or throws the error of Database::open. Blocks
  // in the file system: call it inside with_database.
  virtual state::Database open() const = 0;
  // The folder that holds the database; its jobs share that folder's lane.
  virtual const std::filesystem::path& folder() const = 0;
};

// Runs fn(db) with a freshly opened Database of `storage` as one job on a
// blocking worker, and returns what fn returns (or throws what the open or fn
// threw). The job owns `storage` and `fn`: capture by value. The wait is
// cancellable (throws rt::Cancelled); see the top of this file for what then
// happens to the job.
template <class Fn>
auto with_database(std::shared_ptr<const ProviderStorage> storage, Fn fn) {
  const rt::Lane lane = rt::Lane::of(storage->folder().native());
  return rt::offload(lane, [storage = std::move(storage), fn = std::move(fn)]() mutable {
    state::Database db = storage->open();
    return fn(db);
  });
}

// with_database, with fn(db) run inside one immediate transaction
// (Database::immediate_transaction).
template <class Fn>
auto in_transaction(std::shared_ptr<const ProviderStorage> storage, Fn fn) {
  return with_database(std::move(storage),
                       [fn = std::move(fn)](state::Database& db) mutable { return db.immediate_transaction(fn); });
}

// "providers.sqlite" in a folder, with the registry's migrations and schema.
class TovraProviderStorage final : public ProviderStorage {
 public:
  explicit TovraProviderStorage(std::filesystem::path folder) : folder_(std::move(folder)) {}
  state::Database open() const override;
  const std::filesystem::path& folder() const override { return folder_; }

 private:
  std::filesystem::path folder_;
};

// "model_locations.sqlite" in a folder, with the model locations' migrations
// and schema.
class TovraLocationStorage final : public ProviderStorage {
 public:
  explicit TovraLocationStorage(std::filesystem::path folder) : folder_(std::move(folder)) {}
  state::Database open() const override;
  const std::filesystem::path& folder() const override { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace tovra::config
