// The terminal commands that list and edit saved provider connections.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/connection.h"
#include "config/registry.h"
#include "main/cli.h"
#include "support/json.h"

namespace tovra::main {

// `tovra providers`: the registry as pretty JSON, model folders left out.
void cli_providers();
// `tovra add-provider`: saves a new connection (key from standard input
// with --api-key-stdin) and prints the registry.
void cli_add_provider(const AddProvider& args);
// `tovra remove-provider CONNECTION`: removes it and its key; prints nothing.
void cli_remove_provider(const std::string& selector);
// `tovra default-provider CONNECTION`: makes a chat connection the default.
void cli_default_provider(const std::string& selector);
// `tovra models [--connection C]`: the models the connection offers.
void cli_models(const std::optional<std::string>& selector);

// Saves through a models service built from the environment, with the
// key requirement of the app's own save.
config::Registry add_provider(const config::Connection& connection, const std::optional<std::string>& api_key,
                              bool make_default);
// Removes through a models service built from the environment.
config::Registry remove_provider(const Uuid& id);

// All of standard input, which must be UTF-8 text.
std::string read_stdin();

// Writes `value` pretty-printed, then a newline, to standard output; on a
// terminal DEL and the C1 controls are escaped too (json::Controls::all). A
// document that cannot be written in full fails with the system's text.
void print_json(const json::Value& value);

// Writes `text` as it is to standard output, failing as print_json does.
void print_text(std::string_view text);

}  // namespace tovra::main
