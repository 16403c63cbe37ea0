// The command-line role: the root grammar of `tovra` and its dispatch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "cmdline/cmdline.h"

namespace tovra::main {

struct LocalModelsList { std::optional<std::string> model; };
struct LocalModelsInstall { std::string model; };
struct LocalModelsServe {
  uint16_t port = 11435;
  std::optional<std::string> model;
  bool managed = false;
};
using LocalModelsCommand = std::variant<LocalModelsList, LocalModelsInstall, LocalModelsServe>;

struct DecisionModelsList { std::optional<std::string> model; };
struct DecisionModelsInstall { std::string model; };
using DecisionModelsCommand = std::variant<DecisionModelsList, DecisionModelsInstall>;

struct LocalModels { LocalModelsCommand command; };
struct DecisionModels { DecisionModelsCommand command; };
struct Decide {
  std::string connection;
  std::string request = "-";
};
struct Providers {};
struct AddProvider {
  std::string name;
  std::string provider;  // one of the ten provider kind names, as matched
  std::optional<std::string> base_url;
  std::string model;
  bool api_key_stdin = false;
  bool default_ = false;
};
struct RemoveProvider { std::string connection; };
struct DefaultProvider { std::string connection; };
struct Models { std::optional<std::string> connection; };
struct Chat {
  std::optional<std::string> prompt;
  std::optional<std::string> connection;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> speed;
  std::optional<std::string> project;
  uint32_t max_turns = 24;
};

using Command = std::variant<LocalModels, DecisionModels, Decide, Providers, AddProvider, RemoveProvider,
                             DefaultProvider, Models, Chat>;

// The parsed root command line.
struct Cli {
  bool agent = false;
  std::optional<Command> command;

  // The root grammar with its nine subcommands.
  static cmdline::Command command_grammar();
  // Parses the process arguments; help, version and errors end the process.
  static Cli parse(int argc, char** argv);
  // The record for a successful match (used by parse and by tests).
  static Cli from_matches(const cmdline::Command& grammar, const std::string& bin, const cmdline::Matches& m);
};

// Parses the command line and runs the agent or one terminal command; the
// agent and the commands that read an API key (chat, models, decide,
// add-provider) first make the process not dumpable
// (rt::keep_memory_private). Returns on success; throws tovra::Error on a
// run-time failure. Help, version output and command-line errors end the
// process themselves (status 0 or 2).
void run_cli(int argc, char** argv);

}  // namespace tovra::main
