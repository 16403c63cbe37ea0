// How a store reaches its state database: one fresh Database per operation.
#pragma once

#include <filesystem>
#include <memory>

#include "config/state/database.h"

namespace tovra::config {

// Opens one state database. Implementations are immutable and may be shared
// between threads; each open() returns a new, independent connection.
class ProviderStorage {
 public:
  virtual ~ProviderStorage() = default;
  // A freshly opened Database, or throws the error of Database::open.
  virtual state::Database open() const = 0;
};

// "providers.sqlite" in a folder, with the registry's migrations and schema.
class TovraProviderStorage final : public ProviderStorage {
 public:
  explicit TovraProviderStorage(std::filesystem::path folder) : folder_(std::move(folder)) {}
  state::Database open() const override;

 private:
  std::filesystem::path folder_;
};

// "model_locations.sqlite" in a folder, with the model locations' migrations
// and schema.
class TovraLocationStorage final : public ProviderStorage {
 public:
  explicit TovraLocationStorage(std::filesystem::path folder) : folder_(std::move(folder)) {}
  state::Database open() const override;

 private:
  std::filesystem::path folder_;
};

}  // namespace tovra::config
