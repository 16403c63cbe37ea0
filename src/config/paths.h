// Where the system keeps its state, read afresh from the environment on every
// call. All functions are thread-safe as long as nobody changes the
// environment at the same time.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovra::config {

// The built-in Keychain service name; TOVRA_KEYCHAIN_SERVICE may only extend it.
inline constexpr std::string_view kDefaultKeychainService = "com.tovra.app";

// TOVRA_DATA_DIR unchanged (also when empty), else
// "$HOME/Library/Application Support/Tovra/Data", else that path relative to
// the working directory when HOME is unset. Never fails; need not exist.
std::filesystem::path data_dir();

// TOVRA_MODELS_DIR unchanged, else "$HOME/Models", else "Models".
std::filesystem::path default_models_dir();

// The current model folder: the storage folder saved in model_locations.sqlite
// of data_dir(), else default_models_dir(). Throws the errors of opening that
// database, or "The saved model storage folder is invalid. Choose a folder in
// Settings." when the chosen folder is not absolute.
std::filesystem::path models_dir();

// TOVRA_KEYCHAIN_SERVICE when it is the default followed by "." and at most
// 100 bytes of ASCII letters, digits, "." and "-" in all; otherwise, silently,
// the default. Never fails.
std::string keychain_service();

// True when `s` is 1 to `max_bytes` bytes, each an ASCII letter, digit, "."
// or "-": the bytes a Keychain service name of this system may hold.
bool is_service_name(std::string_view s, std::size_t max_bytes) noexcept;

}  // namespace tovra::config
