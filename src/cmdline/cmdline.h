// A small table-driven command-line parser with subcommands, typed values and
// generated help, in the conventions of common Rust command-line tools: `-h`/
// `--help` on every command, a `help` subcommand where there are
// subcommands, `-V`/`--version` where a version is set, each option at most
// once, errors on standard error with a usage line and status 2.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::cmdline {

// One argument of a command. Long options are spelled "--" + id with "_"
// turned into "-"; the value name is the id in upper case.
struct Arg {
  enum class Kind { Flag, Option, Positional };

  std::string id;
  Kind kind = Kind::Option;
  std::string help;
  bool required = false;
  bool hidden = false;
  std::optional<std::string> default_value;
  // When not empty, a value must equal one of these exactly.
  std::vector<std::string> possible_values;
  // Checks a value; returns the reason it is invalid, or nothing.
  std::function<std::optional<std::string>(const std::string&)> check;

  std::string long_name() const;
  std::string value_name() const;
};

struct Command {
  std::string name;
  std::string about;
  std::string version;  // empty: no -V/--version
  std::vector<Arg> args;
  std::vector<Command> subcommands;
  bool subcommand_required = false;
};

// Helpers for building argument tables.
Arg flag(std::string id, std::string help = "");
Arg option(std::string id, std::string help = "");
Arg positional(std::string id, std::string help = "");
// A command with its name, about text and arguments.
Command command(std::string name, std::string about, std::vector<Arg> args = {});
// A top command of the program: named "tovra", with the program's version.
Command program(std::string about);
// A check for a decimal integer within [min, max].
std::function<std::optional<std::string>(const std::string&)> integer_in(uint64_t min, uint64_t max);

// What one command level matched.
struct Matches {
  std::map<std::string, std::string> values;  // options and positionals, defaults included
  std::map<std::string, bool> flags;          // every flag of the level, true when given
  std::string subcommand;                     // name of the matched subcommand, or empty
  std::shared_ptr<Matches> sub;               // its matches

  bool flag(const std::string& id) const;
  const std::string* value(const std::string& id) const;
};

// The result of parsing without ending the process.
struct Outcome {
  enum class Kind { Matched, Help, Version, Error };
  Kind kind = Kind::Matched;
  Matches matches;
  std::string text;  // help, version or error text, ending in a newline
  int status = 0;    // 0 for Matched/Help/Version; 2 for Error
  bool to_stderr = false;
};

// Parses `args` (without argument zero) against `root`; `bin` is the program
// name for usage lines. Never throws for bad input.
Outcome try_parse(const Command& root, const std::string& bin, const std::vector<std::string>& args);

// Parses the process arguments. Returns only on a match: help and version
// are printed to standard output (status 0, or status 1 with the failure
// line on standard error when they cannot be written in full) and errors to
// standard error (status 2), and the process ends.
Matches parse(const Command& root, int argc, char** argv);

// The help text of `cmd`, reached through `path` (e.g. "tovra chat").
std::string help_text(const Command& cmd, const std::string& path);

// The final component of `path` read with "/" separators, ignoring trailing
// separators and "." components; none for an empty path, "/" alone, or a
// path whose last component is "..". The view points into `path`.
std::optional<std::string_view> file_name(std::string_view path);

// The program name for usage lines: the file name of argv[0], or "tovra"
// when there is none.
std::string program_name(int argc, char** argv);

// An error in the parser's layout for a message the program makes itself;
// printed to standard error, then the process ends with status 2.
[[noreturn]] void fail(const Command& cmd, const std::string& path, const std::string& message);

}  // namespace tovra::cmdline
