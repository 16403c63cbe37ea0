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

bool is_service_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-';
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
  if (text.size() > 100 || !text.starts_with(fallback + ".")) return fallback;
  for (char c : text) {
    if (!is_service_byte(c)) return fallback;
  }
  return std::string(text);
}

}  // namespace tovra::config
