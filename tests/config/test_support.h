// Test doubles shared by the configuration tests.
#pragma once

#include "common/error_of.h"

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "config/keychain.h"
#include "support/error.h"
#include "support/uuid.h"

namespace tovra::config::test {

// Local ids the test catalogs know; installed by catalog_helper.cpp.
inline constexpr const char* kLocalModel = "qwen3-0.6b-q8";
inline constexpr const char* kDecisionModel = "mevaro-small-v1";

// A fixed, distinct connection id for each small number.
inline Uuid id_of(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return *Uuid::parse(text);
}

using tovra::test::error_of;

// An in-memory Keychain whose calls can be made to fail.
class FakeKeychain : public Keychain {
 public:
  std::optional<std::string> find(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (fail_find) throw Error("simulated read failure");
    auto it = items.find({std::string(service), std::string(account)});
    if (it == items.end()) return std::nullopt;
    return it->second;
  }
  void store(std::string_view service, std::string_view account, std::string_view data) override {
    std::lock_guard lock(mutex_);
    if (fail_store) throw Error("simulated save failure");
    items[{std::string(service), std::string(account)}] = std::string(data);
  }
  void remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (fail_remove) throw Error("simulated delete failure");
    items.erase({std::string(service), std::string(account)});
  }

  std::map<std::pair<std::string, std::string>, std::string> items;
  bool fail_find = false, fail_store = false, fail_remove = false;

 private:
  std::mutex mutex_;
};

}  // namespace tovra::config::test
