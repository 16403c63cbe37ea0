/*
 * Parses command-line words against a tree of Command and Arg descriptions and renders usage, help
 * and error text from that same tree. parse gathers argv and hands it to try_parse, which neither
 * prints nor exits but returns an Outcome; parse then returns the matches, or prints the text and
 * ends the process. While try_parse reads words left to right, the current command, its path and
 * its Matches node move down together at each subcommand word. finish_level must close each level
 * before it is left, because it enters the defaults and the unset flags and finds missing
 * arguments.
 */
#include "cmdline/cmdline.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "rt/fd.h"
#include "rt/process.h"
#include "rt/terminal.h"
#include "support/text.h"
#include "support/version.h"

namespace tovra::cmdline {

// try_parse compares typed names with this form, so the id "dry_run" is matched by "--dry-run" and
// not by "--dry_run".
std::string Arg::long_name() const {
  std::string name = id;
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

std::string Arg::value_name() const {
  std::string name = id;
  // toupper is undefined for negative values, so a char with its high bit set goes through
  // unsigned char first.
  for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

namespace {

Arg make_arg(std::string id, Arg::Kind kind, std::string help) {
  Arg a;
  a.id = std::move(id);
  a.kind = kind;
  a.help = std::move(help);
  return a;
}

}  // namespace

Arg flag(std::string id, std::string help) { return make_arg(std::move(id), Arg::Kind::Flag, std::move(help)); }

Arg option(std::string id, std::string help) { return make_arg(std::move(id), Arg::Kind::Option, std::move(help)); }

Arg positional(std::string id, std::string help) {
  return make_arg(std::move(id), Arg::Kind::Positional, std::move(help));
}

Command command(std::string name, std::string about, std::vector<Arg> args) {
  Command c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.args = std::move(args);
  return c;
}

Command program(std::string about) {
  Command c = command(kProgramName, std::move(about));
  // A non-empty version is what makes try_parse accept -V and --version and help_text list them.
  c.version = kProgramVersion;
  return c;
}

// Builds a check for Arg: nothing means the text is accepted, a string is the reason it is not.
// Both bounds are inclusive and are copied into the closure, so it can outlive this call.
std::function<std::optional<std::string>(const std::string&)> integer_in(uint64_t min, uint64_t max) {
  return [min, max](const std::string& text) -> std::optional<std::string> {
    if (text.empty()) return "cannot parse integer from empty string";
    std::string_view digits = text;
    // from_chars takes no plus sign, so one is removed here: "+7" reads as 7, while "+" alone and
    // "-7" fail the digit test below.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return "invalid digit found in string";
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Only digits are left by now, so overflow is the one way to fail: 18446744073709551616 is one
    // more than uint64_t holds.
    if (ec != std::errc()) return "number too large to fit in target type";
    if (value < min || value > max)
      return std::to_string(value) + " is not in " + std::to_string(min) + "..=" + std::to_string(max);
    return std::nullopt;
  };
}

bool Matches::flag(const std::string& id) const {
  auto it = flags.find(id);
  return it != flags.end() && it->second;
}

// The pointer leads into this object's own map, so it must not outlive the Matches. Null means the
// argument was neither typed nor given a default.
const std::string* Matches::value(const std::string& id) const {
  auto it = values.find(id);
  return it == values.end() ? nullptr : &it->second;
}

namespace {

std::string arg_display(const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::Flag: return "--" + a.long_name();
    case Arg::Kind::Option: return "--" + a.long_name() + " <" + a.value_name() + ">";
    case Arg::Kind::Positional: return (a.required ? "<" : "[") + a.value_name() + (a.required ? ">" : "]");
  }
  return a.id;
}

std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

// Required options are spelled out, while optional ones are folded into "[OPTIONS]". With an
// optional flag, a required option "model" and a required positional "file", the line ends in
// "[OPTIONS] --model <MODEL> <FILE>". Hidden arguments do not appear, and the built-in --help does
// not bring in "[OPTIONS]" by itself.
std::string usage(const Command& cmd, const std::string& path) {
  std::string line = "Usage: " + path;
  bool optional_options = std::any_of(cmd.args.begin(), cmd.args.end(), [](const Arg& a) {
    return a.kind != Arg::Kind::Positional && !a.required && !a.hidden;
  });
  if (optional_options) line += " [OPTIONS]";
  for (const auto& a : cmd.args)
    if (a.kind == Arg::Kind::Option && a.required && !a.hidden) line += " " + arg_display(a);
  for (const auto& a : cmd.args)
    if (a.kind == Arg::Kind::Positional && !a.hidden) line += " " + arg_display(a);
  if (!cmd.subcommands.empty()) line += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return line;
}

std::string error_text(const Command& cmd, const std::string& path, const std::string& message) {
  return "error: " + message + "\n\n" + usage(cmd, path) + "\n\nFor more information, try '--help'.\n";
}

// Two-column rows, the second column aligned.
std::string rows(const std::vector<std::pair<std::string, std::string>>& items) {
  size_t width = 0;
  for (auto& [left, right] : items) width = std::max(width, left.size());
  std::string out;
  for (auto& [left, right] : items) {
    std::string line = "  " + left;
    // width is at least left.size(), so the subtraction cannot wrap. With "-V, --version" (13) as
    // the widest entry, "-h, --help" (10) gets 5 spaces, and both texts start at column 17. A row
    // without a right side gets no trailing spaces.
    if (!right.empty()) line += std::string(width - left.size() + 2, ' ') + right;
    out += line + "\n";
  }
  return out;
}

std::string notes(const Arg& a) {
  std::string text = a.help;
  auto add = [&](const std::string& note) { text += (text.empty() ? "" : " ") + note; };
  // An empty default is not shown, though finish_level still stores it.
  if (a.default_value && !a.default_value->empty()) add("[default: " + *a.default_value + "]");
  if (!a.possible_values.empty()) add("[possible values: " + join(a.possible_values, ", ") + "]");
  return text;
}

const Command* find_sub(const Command& cmd, const std::string& name) {
  for (const auto& s : cmd.subcommands)
    if (s.name == name) return &s;
  return nullptr;
}

Outcome error(const Command& cmd, const std::string& path, const std::string& message) {
  Outcome o;
  o.kind = Outcome::Kind::Error;
  o.text = error_text(cmd, path, message);
  o.status = 2;
  o.to_stderr = true;
  return o;
}

Outcome version(const Command& cmd) {
  Outcome o;
  o.kind = Outcome::Kind::Version;
  o.text = cmd.name + " " + cmd.version + "\n";
  return o;
}

Outcome help(const Command& cmd, const std::string& path, bool to_stderr = false) {
  Outcome o;
  o.kind = Outcome::Kind::Help;
  o.text = help_text(cmd, path);
  // Help shown because a subcommand is absent counts as a usage error with status 2; help that was
  // asked for is a success.
  o.status = to_stderr ? 2 : 0;
  o.to_stderr = to_stderr;
  return o;
}

// Returns the reason a typed value is refused, or nothing. The list of possible values is tested
// first, so the argument's own check sees only values that passed it. Defaults do not come through
// here: finish_level stores them as they stand.
std::optional<std::string> check_value(const Arg& a, const std::string& value) {
  std::string shown = "'" + value + "' for '" + arg_display(a) + "'";
  if (!a.possible_values.empty() &&
      std::find(a.possible_values.begin(), a.possible_values.end(), value) == a.possible_values.end())
    return "invalid value " + shown + "\n  [possible values: " + join(a.possible_values, ", ") + "]";
  if (a.check)
    if (auto why = a.check(value)) return "invalid value " + shown + ": " + *why;
  return std::nullopt;
}

// Fills defaults and flags, and reports missing required arguments.
std::optional<std::string> finish_level(const Command& cmd, Matches& m) {
  std::vector<std::string> missing;
  for (const auto& a : cmd.args) {
    if (a.kind == Arg::Kind::Flag) {
      // emplace leaves an existing entry alone, so a flag already set to true stays true.
      m.flags.emplace(a.id, false);
      continue;
    }
    if (m.values.count(a.id)) continue;
    // A default satisfies a required argument, so one that has both is not reported as missing.
    if (a.default_value) m.values[a.id] = *a.default_value;
    else if (a.required) missing.push_back("  " + arg_display(a));
  }
  if (missing.empty()) return std::nullopt;
  return "the following required arguments were not provided:\n" + join(missing, "\n");
}

}  // namespace

std::string help_text(const Command& cmd, const std::string& path) {
  std::string out;
  if (!cmd.about.empty()) out += cmd.about + "\n\n";
  out += usage(cmd, path) + "\n";

  if (!cmd.subcommands.empty()) {
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& s : cmd.subcommands) items.emplace_back(s.name, s.about);
    // "help" is no entry of cmd.subcommands; try_parse handles the word itself, so it is listed by
    // hand.
    items.emplace_back("help", "Print this message or the help of the given subcommand(s)");
    out += "\nCommands:\n" + rows(items);
  }

  std::vector<std::pair<std::string, std::string>> positionals, options;
  for (const auto& a : cmd.args) {
    if (a.hidden) continue;
    if (a.kind == Arg::Kind::Positional) positionals.emplace_back(arg_display(a), notes(a));
    else options.emplace_back("    " + arg_display(a), notes(a));
  }
  if (!positionals.empty()) out += "\nArguments:\n" + rows(positionals);
  options.emplace_back("-h, --help", "Print help");
  if (!cmd.version.empty()) options.emplace_back("-V, --version", "Print version");
  out += "\nOptions:\n" + rows(options);
  return out;
}

// The first problem or help request met ends the walk, so "--help" wins over a mistake after it
// but not over one before it. Errors return a fresh Outcome, and partly filled matches are
// dropped.
Outcome try_parse(const Command& root, const std::string& bin, const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (!text::is_utf8(a)) return error(root, bin, "invalid UTF-8 was detected in one or more arguments");

  Outcome result;
  const Command* cmd = &root;
  std::string path = bin;
  Matches* m = &result.matches;
  // Ids already used at the current level. It is cleared on entering a subcommand, which may
  // therefore take an option with the same id again.
  std::set<std::string> given;
  size_t next_positional = 0;
  bool only_positionals = false;

  // A command that needs a subcommand, given nothing at all, shows its help.
  if (cmd->subcommand_required && args.empty()) return help(*cmd, path, true);

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // Only the first "--" is a separator; a later one is an ordinary value.
    if (!only_positionals && word == "--") {
      only_positionals = true;
      continue;
    }
    if (!only_positionals && word.size() > 2 && word.starts_with("--")) {
      std::string name = word.substr(2);
      std::optional<std::string> inline_value;
      // The split is at the first '=', so "--filter=a=b" gives the value "a=b", and "--filter="
      // gives an empty value rather than none.
      if (auto eq = name.find('='); eq != std::string::npos) {
        inline_value = name.substr(eq + 1);
        name.resize(eq);
      }
      // Tested before the declared arguments, so an argument whose long name is "help" can never
      // be matched here.
      if (name == "help") return help(*cmd, path);
      if (name == "version" && !cmd->version.empty()) return version(*cmd);
      auto it = std::find_if(cmd->args.begin(), cmd->args.end(), [&](const Arg& a) {
        return a.kind != Arg::Kind::Positional && a.long_name() == name;
      });
      if (it == cmd->args.end()) return error(*cmd, path, "unexpected argument '--" + name + "' found");
      const Arg& a = *it;
      if (!given.insert(a.id).second)
        return error(*cmd, path, "the argument '" + arg_display(a) + "' cannot be used multiple times");
      if (a.kind == Arg::Kind::Flag) {
        if (inline_value)
          return error(*cmd, path, "unexpected value '" + *inline_value + "' for '" + arg_display(a) + "' found; no more were expected");
        m->flags[a.id] = true;
        continue;
      }
      std::string value;
      // The next word is taken as the value unless it is longer than one character and starts with
      // '-'. A lone "-" is accepted, but a negative number has to be attached, as in
      // "--offset=-5".
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
        value = args[++i];
      } else {
        return error(*cmd, path, "a value is required for '" + arg_display(a) + "' but none was supplied");
      }
      if (auto why = check_value(a, value)) return error(*cmd, path, *why);
      m->values[a.id] = value;
      continue;
    }
    // A lone "-" passes this test and is treated as a plain word below. Short options are not
    // bundled: "-hV" is an unexpected argument.
    if (!only_positionals && word.size() > 1 && word[0] == '-') {
      if (word == "-h") return help(*cmd, path);
      if (word == "-V" && !cmd->version.empty()) return version(*cmd);
      return error(*cmd, path, "unexpected argument '" + word + "' found");
    }

    // After "--" every word is a value: a command word there is not a
    // subcommand, and commands with subcommands take no values.
    if (!cmd->subcommands.empty() && only_positionals)
      return error(*cmd, path, "unexpected argument '" + word + "' found");
    if (!cmd->subcommands.empty()) {
      if (word == "help") {
        // `help [SUBCOMMAND...]`: the help of the named command.
        const Command* target = cmd;
        std::string target_path = path;
        // Every remaining word must name a subcommand of the one before it, so an option after
        // "help" is reported as an unrecognized subcommand.
        for (size_t k = i + 1; k < args.size(); ++k) {
          const Command* sub = find_sub(*target, args[k]);
          if (!sub) return error(*target, target_path, "unrecognized subcommand '" + args[k] + "'");
          target = sub;
          target_path += " " + sub->name;
        }
        return help(*target, target_path);
      }
      const Command* sub = find_sub(*cmd, word);
      if (!sub) return error(*cmd, path, "unrecognized subcommand '" + word + "'");
      // The parent level is closed before the child starts: its options must come before the
      // subcommand word, and a missing required one is reported even when "--help" follows.
      if (auto missing = finish_level(*cmd, *m)) return error(*cmd, path, *missing);
      m->subcommand = sub->name;
      // The child node lives on the heap, so m stays valid while the walk goes deeper, and the
      // nodes form a chain through sub.
      m->sub = std::make_shared<Matches>();
      m = m->sub.get();
      cmd = sub;
      path += " " + sub->name;
      given.clear();
      next_positional = 0;
      only_positionals = false;
      if (cmd->subcommand_required && i + 1 == args.size()) return help(*cmd, path, true);
      continue;
    }

    // Finds the positional for this word by declaration order, counting positionals only. With a
    // flag, "file" and "out" declared and next_positional at 1, seen is 0 at "file" and 1 at
    // "out", which is chosen. Each positional takes one word, so a surplus word finds no slot.
    const Arg* slot = nullptr;
    size_t seen = 0;
    for (const auto& a : cmd->args) {
      if (a.kind != Arg::Kind::Positional) continue;
      if (seen++ == next_positional) {
        slot = &a;
        break;
      }
    }
    if (!slot) return error(*cmd, path, "unexpected argument '" + word + "' found");
    ++next_positional;
    if (auto why = check_value(*slot, word)) return error(*cmd, path, *why);
    m->values[slot->id] = word;
  }

  if (auto missing = finish_level(*cmd, *m)) return error(*cmd, path, *missing);
  // Reached when the last command got options but no subcommand word; with nothing after it, its
  // help was already returned.
  if (!cmd->subcommands.empty() && cmd->subcommand_required) {
    std::vector<std::string> names;
    for (const auto& s : cmd->subcommands) names.push_back(s.name);
    names.push_back("help");
    return error(*cmd, path,
                 "'" + path + "' requires a subcommand but one was not provided\n  [subcommands: " + join(names, ", ") + "]");
  }
  return result;
}

namespace {

// The text goes out just before the process ends: a failed write has nowhere
// to be reported. Errors echo what was typed, so a terminal gets them
// escaped (rt::for_stream).
void write_text(int fd, const std::string& text) noexcept {
  try {
    rt::write_all(fd, rt::for_stream(fd, text));
  } catch (...) {
  }
}

}  // namespace

// Gives the last path component, ignoring empty parts and ".": "/usr/bin/tool/" and
// "/usr/bin/tool/." both give "tool". A path that ends in ".." or has no real component, such as
// "/", gives nothing. The view points into the caller's text.
std::optional<std::string_view> file_name(std::string_view path) {
  std::optional<std::string_view> last;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") last = part;
    pos = end + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

std::string program_name(int argc, char** argv) {
  if (argc < 1 || !argv[0]) return "tovra";
  return std::string(file_name(argv[0]).value_or("tovra"));
}

// Returns only when the words matched; errors, help and version text end the process here.
Matches parse(const Command& root, int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Outcome o = try_parse(root, program_name(argc, argv), args);
  if (o.kind == Outcome::Kind::Matched) return std::move(o.matches);
  if (o.to_stderr) {
    write_text(2, o.text);
    rt::end_process(o.status);
  }
  // Help or version asked for: text that did not reach its reader is a
  // failed command, not a success.
  try {
    rt::write_all(1, o.text);
  } catch (const Error& e) {
    write_text(2, rt::failure_line(e.context(o.kind == Outcome::Kind::Version ? "Could not write the version"
                                                                                  : "Could not write the help")));
    // Status 1 keeps a failed write apart from a usage error, which ends with 2.
    rt::end_process(1);
  }
  rt::end_process(o.status);
}

// Reports a problem in the same form and with the same status as try_parse's errors. The caller
// supplies the command and its full path, since Matches holds only subcommand names.
void fail(const Command& cmd, const std::string& path, const std::string& message) {
  write_text(2, error_text(cmd, path, message));
  rt::end_process(2);
}

}  // namespace tovra::cmdline
