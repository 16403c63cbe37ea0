#include "main/provider_commands.h"

#include "config/provider_kind.h"
#include "main/agent_methods.h"
#include "provider/credential.h"
#include "provider/discovery.h"
#include "decision/local/model_store.h"
#include "local/models/store.h"
#include "rt/fd.h"
#include "rt/output.h"
#include "rt/terminal.h"
#include "support/json_write.h"
#include "support/text.h"

namespace tovra::main {

namespace {

// The standard output writer's failure, as the command's own.
[[noreturn]] void output_failed() {
  throw rt::stdout_writer().error().value_or(Error("Could not write the output."));
}

// Terminal JSON output: indented; on a terminal DEL and the C1 controls are
// escaped too.
json::Layout json_layout() { return {true, rt::is_terminal(1) ? json::Controls::all : json::Controls::c0}; }

void print_text_line(std::string_view text) {
  if (!rt::stdout_writer().write_line(text)) output_failed();
}

}  // namespace

void print_text(std::string_view text) {
  if (!rt::stdout_writer().write(text)) output_failed();
}

void print_json(const json::Value& value) { print_text_line(json::dump_pretty(value, json_layout().controls)); }

namespace {

const char* const kDecisionDefault = "Only an LLM provider can be the default chat provider.";

}  // namespace

std::string read_stdin() {
  std::string text;
  char buf[8192];
  while (size_t n = rt::read_some(0, buf)) text.append(buf, n);
  text::require_utf8(text);
  return text;
}

config::Registry add_provider(const config::Connection& connection, const std::optional<std::string>& api_key,
                              bool make_default) {
  return models_service().save(connection, api_key, make_default);
}

config::Registry remove_provider(const Uuid& id) { return models_service().remove(id); }

void cli_providers() { print_json(config::load().to_json()); }

namespace {

// A key typed at a terminal is not shown, and is read whole or not at all
// (rt::EchoOff::read_to_end); a pipe or a file is read as it is, any length.
std::string read_key() {
  rt::EchoOff unseen;
  if (!unseen.active()) return read_stdin();
  std::string key = unseen.read_to_end();
  text::require_utf8(key);
  return key;
}

}  // namespace

void cli_add_provider(const AddProvider& args) {
  std::optional<std::string> key;
  if (args.api_key_stdin) key = std::string(text::trim(read_key()));
  config::Connection connection;
  connection.id = Uuid::random_v4();
  connection.name = args.name;
  connection.provider = *config::provider_kind_from_name(args.provider);
  connection.stored_base_url = args.base_url;
  connection.model_id = args.model;
  print_json(add_provider(connection, key, args.default_).to_json());
}

void cli_remove_provider(const std::string& selector) { remove_provider(config::find(selector).id); }

void cli_default_provider(const std::string& selector) {
  auto connection = config::find(selector);
  if (config::is_decision_kind(connection.provider)) throw Error(kDecisionDefault);
  config::set_default(connection.id);
}

void cli_models(const std::optional<std::string>& selector) {
  auto connection = config::find(selector);
  connection.validate();
  std::optional<std::string> key;
  if (!config::is_local_kind(connection.provider)) key = provider::credential(connection, std::nullopt);
  provider::DiscoveryOptions options;
  options.local.chat = [] { return local::models::list(); };
  options.local.decision = [] {
    return decision::local::model_statuses(decision::local::ModelStore::configured(), std::nullopt);
  };
  // Written record by record: a listing near its bound is never a tree.
  std::string text;
  provider::write_json(text, provider::discover_models(connection, key, options), json_layout());
  print_text_line(text);
}

}  // namespace tovra::main
