/*
 * Works out the data folder, the model folder and the Keychain service name from environment
 * variables, with fixed fallbacks. models_dir builds on the other two folder functions: the data
 * folder locates the database that is asked first, and the default models folder is used when
 * nothing is saved there.
 */
#include "config/paths.h"

#include <cstdlib>

#include "config/model_locations/model_locations.h"

namespace tovra::config {

namespace {

std::filesystem::path from_env_or_home(const char* variable, const char* under_home) {
  if (const char* value = std::getenv(variable)) return std::filesystem::path(value);
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / under_home;
  return std::filesystem::path(under_home);
}

}  // namespace

std::filesystem::path data_dir() {
  return from_env_or_home("TOVRA_DATA_DIR", "Library/Application Support/Tovra/Data");
}

std::filesystem::path default_models_dir() { return from_env_or_home("TOVRA_MODELS_DIR", "Models"); }

std::filesystem::path models_dir() {
  return model_locations::storage_directory(data_dir(), default_models_dir());
}

std::string keychain_service() {
  std::string fallback(kDefaultKeychainService);
  const char* value = std::getenv("TOVRA_KEYCHAIN_SERVICE");
  if (!value) return fallback;
  std::string_view text(value);
  // The prefix includes the dot: "com.tovra.app.dev" is accepted, while "com.tovra.appdev" gives
  // the default.
  if (!text.starts_with(fallback + ".") || !is_service_name(text, 100)) return fallback;
  return std::string(text);
}

bool is_service_name(std::string_view s, std::size_t max_bytes) noexcept {
  if (s.empty() || s.size() > max_bytes) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace tovra::config
