/*
 * Describes the command line as data, converts a match into typed records and runs the chosen one.
 * run_cli calls Cli::parse, which builds the grammar, lets cmdline match the arguments and passes
 * the result to from_matches; run_cli then visits the resulting variant to pick the command
 * function. Argument ids are plain strings shared by command_grammar and from_matches, so renaming
 * one means changing both. Defaults and ranges are set in the grammar, and the conversion relies
 * on them. A new command needs a grammar entry, a record in the Command variant, a branch in
 * from_matches and one in the visit.
 */
#include "main/cli.h"

#include "config/provider_kind.h"
#include "main/agent.h"
#include "main/chat_command.h"
#include "main/decisions.h"
#include "main/model_commands.h"
#include "main/provider_commands.h"
#include "rt/output.h"
#include "rt/process.h"
#include "support/error.h"

namespace tovra::main {

namespace {

using cmdline::Arg;

// The names of the provider kinds, in the order they are matched and listed.
std::vector<std::string> provider_names() {
  // Built from kAllProviderKinds, so a kind added to that list is accepted by add-provider without
  // a change here.
  std::vector<std::string> names;
  for (config::ProviderKind kind : config::kAllProviderKinds) names.emplace_back(config::name(kind));
  return names;
}

// This helper and the four below take the argument by value and return the changed copy, so calls
// nest: with_default(checked(option, 0, 65535), "11435") yields one argument carrying both the
// check and the default.
Arg required(Arg a) {
  a.required = true;
  return a;
}

Arg with_default(Arg a, std::string value) {
  a.default_value = std::move(value);
  return a;
}

Arg hidden(Arg a) {
  a.hidden = true;
  return a;
}

Arg one_of(Arg a, std::vector<std::string> values) {
  a.possible_values = std::move(values);
  return a;
}

Arg checked(Arg a, uint64_t min, uint64_t max) {
  a.check = cmdline::integer_in(min, max);
  return a;
}

// Ends the process the way the parser does, for a value the grammar should
// have guaranteed.
[[noreturn]] void missing(const cmdline::Command& grammar, const std::string& bin, const std::string& id) {
  cmdline::fail(grammar, bin, "the following required argument was not provided: " + id);
}

// For arguments that are required or have a default in the grammar. missing never returns, so no
// path runs off the end. Callers copy or convert the returned reference at once, so the records do
// not depend on the matches.
const std::string& need(const cmdline::Command& grammar, const std::string& bin, const cmdline::Matches& m,
                        const std::string& id) {
  if (auto v = m.value(id)) return *v;
  missing(grammar, bin, id);
}

// For arguments without a default: absence is kept in the record, and the command itself picks the
// fallback, as cli_chat does for the model.
std::optional<std::string> maybe(const cmdline::Matches& m, const std::string& id) {
  if (auto v = m.value(id)) return *v;
  return std::nullopt;
}

}  // namespace

cmdline::Command Cli::command_grammar() {
  auto root = cmdline::program("Tovra native chat agent and CLI");
  root.args = {hidden(cmdline::flag("agent", "Run the private newline-delimited JSON transport used by Tovra.app"))};

  auto local_models = cmdline::command("local-models", "List or explicitly download Tovra's built-in local models");
  // A group without its inner subcommand is rejected by the parser. The root does not set this, so
  // a bare `tovra` still parses and run_cli can answer it with the help text.
  local_models.subcommand_required = true;
  local_models.subcommands = {
      cmdline::command("list", "Show the pinned catalog and file-presence installation status", {cmdline::positional("model")}),
      cmdline::command("install", "Download and verify a model; progress is newline-delimited JSON",
          {required(cmdline::positional("model"))}),
      cmdline::command("serve", "Serve installed models through an Ollama-compatible API on loopback",
          {with_default(checked(cmdline::option("port"), 0, 65535), "11435"),
           cmdline::option("model", "Restrict this listener to one installed model"),
           hidden(cmdline::flag("managed", "Private app supervision over stdin/stdout"))}),
  };

  auto decision_models = cmdline::command("decision-models", "Install or inspect local decision models (no daemon)");
  decision_models.subcommand_required = true;
  decision_models.subcommands = {
      cmdline::command("list", "", {cmdline::positional("model")}),
      cmdline::command("install", "", {required(cmdline::positional("model"))}),
  };

  root.subcommands = {
      local_models,
      decision_models,
      cmdline::command("decide", "Evaluate typed decision questions from a JSON file, or stdin with \"-\"",
          {required(cmdline::option("connection")), with_default(cmdline::positional("request"), "-")}),
      cmdline::command("providers", "List saved provider connections (never prints keys)"),
      cmdline::command("add-provider", "Add a provider. Read a key from stdin with --api-key-stdin",
          {required(cmdline::option("name")), required(one_of(cmdline::option("provider"), provider_names())),
           cmdline::option("base_url"), with_default(cmdline::option("model"), ""), cmdline::flag("api_key_stdin"),
           cmdline::flag("default")}),
      cmdline::command("remove-provider", "Remove a provider connection and its saved key",
          {required(cmdline::positional("connection"))}),
      cmdline::command("default-provider", "Set the default provider connection", {required(cmdline::positional("connection"))}),
      cmdline::command("models", "Discover models for a connection (uses the default when omitted)",
          {cmdline::option("connection")}),
      cmdline::command("chat", "Send a prompt; output streams to stdout. With no prompt, read stdin",
          {cmdline::positional("prompt"), cmdline::option("connection"), cmdline::option("model"),
           one_of(cmdline::option("effort"), {"low", "medium", "high"}),
           one_of(cmdline::option("speed"), {"standard", "priority", "flex"}),
           cmdline::option("project", "Attach a folder for file actions (local processes run with your user permissions)"),
           with_default(checked(cmdline::option("max_turns"), 1, 40), "24")}),
  };
  return root;
}

Cli Cli::from_matches(const cmdline::Command& g, const std::string& bin, const cmdline::Matches& m) {
  Cli cli;
  cli.agent = m.flag("agent");
  // Leaves command empty, which is valid: run_cli then starts the agent if the flag is set, or
  // prints the help.
  if (m.subcommand.empty() || !m.sub) return cli;
  const auto& s = *m.sub;
  const std::string& name = m.subcommand;
  // Guards the dereference of s.sub for the two command groups. The grammar already requires the
  // inner subcommand, so this fails only if the grammar and this function disagree.
  auto nested = [&]() -> const cmdline::Matches& {
    if (s.subcommand.empty() || !s.sub) cmdline::fail(g, bin, "a subcommand is required but one was not provided");
    return *s.sub;
  };
  // The inner name is in s.subcommand and its arguments are in n: for `local-models install X`,
  // s.subcommand is "install" and n holds "model" as X. The port's narrowing to 16 bits loses
  // nothing because the grammar checks it against 0 to 65535; with a wider range, 65536 would wrap
  // to 0.
  if (name == "local-models") {
    const auto& n = nested();
    if (s.subcommand == "list") cli.command = LocalModels{LocalModelsList{maybe(n, "model")}};
    else if (s.subcommand == "install") cli.command = LocalModels{LocalModelsInstall{need(g, bin, n, "model")}};
    else if (s.subcommand == "serve")
      cli.command = LocalModels{LocalModelsServe{static_cast<uint16_t>(std::stoul(need(g, bin, n, "port"))),
                                                 maybe(n, "model"), n.flag("managed")}};
    else cmdline::fail(g, bin, "the subcommand '" + s.subcommand + "' wasn't recognized");
  } else if (name == "decision-models") {
    const auto& n = nested();
    if (s.subcommand == "list") cli.command = DecisionModels{DecisionModelsList{maybe(n, "model")}};
    else if (s.subcommand == "install") cli.command = DecisionModels{DecisionModelsInstall{need(g, bin, n, "model")}};
    else cmdline::fail(g, bin, "the subcommand '" + s.subcommand + "' wasn't recognized");
  } else if (name == "decide") {
    // The request can be read with need although the user may omit it, since the grammar supplies
    // "-", which cli_decide takes as standard input.
    cli.command = Decide{need(g, bin, s, "connection"), need(g, bin, s, "request")};
  } else if (name == "providers") {
    cli.command = Providers{};
  } else if (name == "add-provider") {
    // Filled by position, so the order must match the fields of AddProvider. Neighbours share
    // types (name and provider, the two flags), and swapping them would still compile.
    cli.command = AddProvider{need(g, bin, s, "name"),  need(g, bin, s, "provider"), maybe(s, "base_url"),
                              need(g, bin, s, "model"), s.flag("api_key_stdin"),     s.flag("default")};
  } else if (name == "remove-provider") {
    cli.command = RemoveProvider{need(g, bin, s, "connection")};
  } else if (name == "default-provider") {
    cli.command = DefaultProvider{need(g, bin, s, "connection")};
  } else if (name == "models") {
    cli.command = Models{maybe(s, "connection")};
  } else if (name == "chat") {
    // Also positional: the first six fields are all optional strings, so only their order ties
    // each to its argument. The turn count is checked against 1 to 40 by the grammar and is 24
    // when omitted, so std::stoul gets a number.
    cli.command = Chat{maybe(s, "prompt"), maybe(s, "connection"), maybe(s, "model"), maybe(s, "effort"),
                       maybe(s, "speed"),  maybe(s, "project"),
                       static_cast<uint32_t>(std::stoul(need(g, bin, s, "max_turns")))};
  }
  // A subcommand name that no branch above handles arrives here with command still empty, and
  // run_cli would print the help for it.
  return cli;
}

Cli Cli::parse(int argc, char** argv) {
  auto grammar = command_grammar();
  auto matches = cmdline::parse(grammar, argc, argv);
  // The same grammar goes along so that a failure found during conversion is reported in the
  // parser's way.
  return from_matches(grammar, cmdline::program_name(argc, argv), matches);
}

namespace {

void write_stdout(const std::string& text) {
  auto& out = rt::stdout_writer();
  // Uses the writer's own error when it recorded one and a general message otherwise; both get the
  // same context.
  if (!out.write(text)) throw out.error().value_or(Error("The output is closed.")).context("Could not write the help");
}

// The agent and the commands that read an API key: from the credential
// store (chat, models, decide) or from standard input (add-provider).
bool holds_keys(const Cli& cli) {
  // True whatever subcommand came along, because the agent is what will run. A new command that
  // reads a key must be added to the list below.
  if (cli.agent) return true;
  if (!cli.command) return false;
  return std::holds_alternative<Chat>(*cli.command) || std::holds_alternative<Models>(*cli.command) ||
         std::holds_alternative<Decide>(*cli.command) || std::holds_alternative<AddProvider>(*cli.command);
}

}  // namespace

void run_cli(int argc, char** argv) {
  Cli cli = Cli::parse(argc, argv);
  // Has to come before the dispatch, since the agent and the commands read their keys once they
  // run.
  if (holds_keys(cli)) rt::keep_memory_private();
  // The agent flag comes first: a subcommand given with it was checked by the
  // parse but is not run.
  if (cli.agent) return run_agent();
  if (!cli.command) {
    // parse does not hand back its grammar, so it is built again for the help text.
    write_stdout(cmdline::help_text(Cli::command_grammar(), cmdline::program_name(argc, argv)) + "\n");
    return;
  }
  // The lambda is compiled once per record type, and if constexpr drops the other branches; that
  // is why command.connection may appear although some records have no such field. A record type
  // without a branch still compiles and throws when it is run.
  std::visit(
      [](const auto& command) {
        using T = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<T, Providers>) cli_providers();
        else if constexpr (std::is_same_v<T, AddProvider>) cli_add_provider(command);
        else if constexpr (std::is_same_v<T, RemoveProvider>) cli_remove_provider(command.connection);
        else if constexpr (std::is_same_v<T, DefaultProvider>) cli_default_provider(command.connection);
        else if constexpr (std::is_same_v<T, Models>) cli_models(command.connection);
        else if constexpr (std::is_same_v<T, Chat>) cli_chat(command);
        else if constexpr (std::is_same_v<T, LocalModels>) cli_local_models(command);
        else if constexpr (std::is_same_v<T, DecisionModels>) cli_decision_models(command);
        else if constexpr (std::is_same_v<T, Decide>) cli_decide(command);
        else throw Error("This command is not available in this build.");
      },
      *cli.command);
}

}  // namespace tovra::main
