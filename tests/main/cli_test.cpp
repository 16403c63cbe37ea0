/*
 * Checks the command line from two sides. The first group runs the built programs with real
 * arguments and judges what a caller sees: exit status, which stream the text lands on, and how a
 * failure line reads when output is lost or a terminal is watching. The rest calls the parser
 * directly: a grammar goes through try_parse, and its matches become typed records through
 * from_matches. The tests share no state; those that need stored data build a temporary home and
 * pass it through the environment. Status 0 stands for success, 1 for a command that failed while
 * running and 2 for arguments the parser refused.
 */
#include "main/cli.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "entrypoints/decision.h"
#include "common/secret_service.h"
#include "common/temp_dir.h"
#include "main/exec_helper.h"
#include "main/fake_provider.h"
#include "support/error.h"
#include "support/text.h"

using tovra::test::exec_tovra;
using tovra::test::FakeProvider;

namespace {

enum class Stream { Out, Err };

// One run and its expected result. The text is searched for as a substring, so a case pins only
// the part that matters and survives rewording elsewhere on the stream.
struct CliCase {
  const char* name;  // executable name
  std::vector<std::string> args;
  int status;
  Stream stream;
  std::string contains;  // expected in that stream; the other stays empty
};

TEST(CommandLine, StreamsStatusesAndTexts) {
  // Range cases sit just outside the limits: 0 and 41 for 1..=40, 65536 for a port that ends at
  // 65535. Values are case-sensitive, so "OpenAI" and "Low" are refused. The byte 0xff can't occur
  // in UTF-8, and --default is a flag, so "=yes" is one value too many.
  const CliCase cases[] = {
      {"tovra", {"--version"}, 0, Stream::Out, "tovra 0.1.1\n"},
      {"tovra", {"-V"}, 0, Stream::Out, "tovra 0.1.1\n"},
      {"tovra-harness", {"--version"}, 0, Stream::Out, "0.1.1"},
      {"tovra-decision-harness", {"-V"}, 0, Stream::Out, "0.1.1"},
      {"tovra", {"chat", "--version"}, 2, Stream::Err, "unexpected argument '--version' found"},
      {"tovra", {"--help"}, 0, Stream::Out, "Tovra native chat agent and CLI"},
      {"tovra", {"help", "local-models", "serve"}, 0, Stream::Out, "--port <PORT>"},
      {"tovra", {"local-models"}, 2, Stream::Err, "Usage: tovra local-models <COMMAND>"},
      {"tovra", {"decision-models"}, 2, Stream::Err, "Install or inspect local decision models"},
      {"tovra-harness", {}, 2, Stream::Err, "Tovra chat harness."},
      {"tovra-decision-harness", {}, 2, Stream::Err, "Tovra decision harness."},
      {"tovra", {"providers", "--agent"}, 2, Stream::Err, "unexpected argument '--agent' found"},
      {"tovra", {"--agent", "decide"}, 2, Stream::Err, "--connection <CONNECTION>"},
      {"tovra", {"chat", "--max-turns", "0"}, 2, Stream::Err, "0 is not in 1..=40"},
      {"tovra", {"chat", "--max-turns", "41"}, 2, Stream::Err, "41 is not in 1..=40"},
      {"tovra", {"chat", "--max-turns", "x"}, 2, Stream::Err, "invalid digit found in string"},
      {"tovra", {"local-models", "serve", "--port", "65536"}, 2, Stream::Err, "65536 is not in 0..=65535"},
      {"tovra", {"add-provider", "--name", "x", "--provider", "OpenAI"}, 2, Stream::Err,
       "[possible values: openai, openai-decisions, openai-compatible, openrouter, anthropic, gemini, ollama, tovra, "
       "quov, mevaro]"},
      {"tovra", {"chat", "--effort", "Low"}, 2, Stream::Err, "invalid value 'Low' for '--effort <EFFORT>'"},
      {"tovra", {"chat", "hello", "world"}, 2, Stream::Err, "unexpected argument 'world' found"},
      {"tovra", {"chat", "--model", "a", "--model", "b"}, 2, Stream::Err, "cannot be used multiple times"},
      {"tovra", {"chat", "--model"}, 2, Stream::Err, "a value is required for '--model <MODEL>'"},
      {"tovra", {"remove-provider"}, 2, Stream::Err, "<CONNECTION>"},
      {"tovra", {"bogus"}, 2, Stream::Err, "unrecognized subcommand 'bogus'"},
      {"tovra", {"help", "bogus"}, 2, Stream::Err, "unrecognized subcommand 'bogus'"},
      {"tovra", {"chat", "\xff"}, 2, Stream::Err, "invalid UTF-8"},
      {"tovra", {"add-provider", "--default=yes"}, 2, Stream::Err, "no more were expected"},
      // After "--" a word is a value, never a command.
      {"tovra", {"--", "chat"}, 2, Stream::Err, "unexpected argument 'chat' found"},
      {"tovra", {"local-models", "--", "list"}, 2, Stream::Err, "unexpected argument 'list' found"},
  };
  for (const auto& c : cases) {
    auto r = exec_tovra(c.name, c.args);
    std::string what = std::string(c.name);
    for (auto& a : c.args) what += " " + a;
    EXPECT_EQ(r.status, c.status) << what;
    const std::string& stream = c.stream == Stream::Out ? r.out : r.err;
    const std::string& other = c.stream == Stream::Out ? r.err : r.out;
    EXPECT_NE(stream.find(c.contains), std::string::npos) << what << "\n" << stream;
    // Text on the wrong stream would break a script that captures only one of them, so the unused
    // stream must be exactly empty.
    EXPECT_EQ(other, "") << what;
    // A parser error must also show how to call the command. Status 2 output that doesn't open
    // with "error: " is exempt, because the missing-command cases print descriptive help there
    // instead.
    if (c.status == 2 && c.stream == Stream::Err && stream.starts_with("error: ")) {
      EXPECT_NE(stream.find("\nUsage: "), std::string::npos) << what;
    }
  }
}

TEST(CommandLine, NoArgumentsPrintsRootHelpAndOneEmptyLine) {
  auto r = exec_tovra("tovra", {});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.ends_with("Print version\n\n")) << r.out;
  // The root help leaves --agent out although the parser accepts it before a subcommand, as
  // RecordsHoldDefaultsAndTypedValues shows.
  EXPECT_EQ(r.out.find("--agent"), std::string::npos);
  // The nine commands in their order.
  size_t at = 0;
  for (const char* name : {"local-models", "decision-models", "decide", "providers", "add-provider", "remove-provider",
                           "default-provider", "models", "chat"}) {
    // Each search starts at the previous hit, so a name listed too early is not found. The two
    // leading spaces keep "models" from matching inside "local-models", where a hyphen comes
    // before it.
    size_t found = r.out.find(std::string("  ") + name + " ", at);
    // This has to stop the test: a failed find returns npos, and searching on from there would
    // report every later name as missing too.
    ASSERT_NE(found, std::string::npos) << name;
    at = found;
  }
  // The same holds for --managed: serve parses it, but its help must not mention it.
  auto serve = exec_tovra("tovra", {"local-models", "serve", "--help"});
  EXPECT_EQ(serve.out.find("--managed"), std::string::npos);
}

TEST(CommandLine, OutputThatCannotBeWrittenIsAnOrdinaryFailure) {
  // Standard output on a full device or a pipe nobody reads: help, version,
  // the documents and a chat's answer fail like any command, with the
  // system's text.
  const tovra::test::SecretServiceSandbox sandbox;
  const tovra::test::TempDir home;
  // Every run below gets this same environment, so the connection stored by add-provider is there
  // when the chat cases run.
  const std::vector<std::string> env = {"HOME=" + home.path().string(),
                                        "TOVRA_DATA_DIR=" + (home.path() / "data").string(),
                                        "TOVRA_MODELS_DIR=" + (home.path() / "models").string(),
                                        "TOVRA_KEYCHAIN_SERVICE=test.tovra.cli"};
  // The answer comes in pieces 20 ms apart, half a minute in all, so a chat
  // that went on after losing its output would take the whole stream.
  FakeProvider::Reply answer{tovra::test::sse({tovra::test::stop_payload()})};
  answer.pieces.push_back(tovra::test::sse_event(tovra::test::content_payload("Hel")));
  // The resize keeps "Hel" as the first piece and adds 1499 copies of "lo". At 20 ms apart, 1500
  // pieces take 30 seconds.
  answer.pieces.resize(1500, tovra::test::sse_event(tovra::test::content_payload("lo")));
  // One reply per chat run: a single case streams an answer, and it runs once for each of the
  // three sinks.
  FakeProvider provider({answer, answer, answer});
  // Without a stored connection the chat cases would fail for another reason than lost output, so
  // the test stops here if this fails.
  ASSERT_EQ(tovra::test::exec_tovra("tovra", {"add-provider", "--name", "fake", "--provider", "openai-compatible",
                                               "--model", "m1", "--base-url", provider.url()},
                                    "", env)
                .status,
            0);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Empty means the failure line is just "tovra: " followed by the system's text.
    std::string context;  // before the system's text in the failure line
    bool answers = false;  // streams an answer, which can also be lost part-way
  };
  const Case cases[] = {
      {"tovra", {}, "Could not write the help: "},
      {"tovra", {"--help"}, "Could not write the help: "},
      {"tovra", {"-h"}, "Could not write the help: "},
      {"tovra", {"help"}, "Could not write the help: "},
      {"tovra", {"local-models", "--help"}, "Could not write the help: "},
      {"tovra", {"help", "decision-models", "install"}, "Could not write the help: "},
      {"tovra", {"--version"}, "Could not write the version: "},
      {"tovra", {"-V"}, "Could not write the version: "},
      {"tovra-harness", {"--help"}, "Could not write the help: "},
      {"tovra-harness", {"help"}, "Could not write the help: "},
      {"tovra-harness", {"--version"}, "Could not write the version: "},
      {"tovra-decision-harness", {"-h"}, "Could not write the help: "},
      {"tovra-decision-harness", {"help", "resident"}, "Could not write the help: "},
      {"tovra-decision-harness", {"-V"}, "Could not write the version: "},
      {"tovra", {"local-models", "list"}, ""},
      {"tovra", {"local-models", "list", "lumora-1.1-mini-q4_k_m"}, ""},
      {"tovra", {"decision-models", "list"}, ""},
      {"tovra", {"providers"}, ""},
      {"tovra", {"chat", "Say hello"}, "", true},
  };
  enum class Sink { full_device, closed_pipe, pipe_closed_mid_answer };
  // Counts over all sinks, not per sink, because one provider serves every chat: wait_dropped is
  // asked for 1, then 2, then 3.
  int chats = 0;
  for (const Sink sink : {Sink::full_device, Sink::closed_pipe, Sink::pipe_closed_mid_answer}) {
    tovra::test::ExecOptions options;
    // Linux opens this device normally but fails every write to it with ENOSPC.
    if (sink == Sink::full_device) options.stdout_file = "/dev/full";
    options.stdout_closed_pipe = sink == Sink::closed_pipe;
    options.stdout_closed_after_first_read = sink == Sink::pipe_closed_mid_answer;
    // Both pipe sinks expect EPIPE. A write reports it only if SIGPIPE doesn't end the process
    // first, so status 1 with this text also proves that the program outlives the signal.
    const std::string system_text = tovra::os_error_text(sink == Sink::full_device ? ENOSPC : EPIPE);
    for (const auto& c : cases) {
      // Only an answer is written in pieces: the rest go at once or not at all.
      if (sink == Sink::pipe_closed_mid_answer && !c.answers) continue;
      std::vector<std::string> argv = {c.name};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      std::string what = (sink == Sink::full_device ? "/dev/full:"
                          : sink == Sink::closed_pipe ? "closed pipe:"
                                                      : "pipe closed mid-answer:") +
                         std::string(" ") + c.name;
      for (const auto& a : c.args) what += " " + a;
      const auto r = tovra::test::exec_path(std::string(TOVRA_BIN_DIR) + "/" + c.name, argv, "", env, options);
      EXPECT_EQ(r.status, 1) << what;
      // The prefix is "tovra: " for the two harness programs as well, whatever name they were
      // started under.
      EXPECT_EQ(r.err, "tovra: " + c.context + system_text + "\n") << what;
      if (c.answers) {
        // The run stopped: the provider saw its stream dropped, not read on.
        EXPECT_TRUE(provider.wait_dropped(++chats)) << what;
        if (sink == Sink::pipe_closed_mid_answer) {
          // The first read may already hold some of the following pieces, so only the start of the
          // output is fixed.
          EXPECT_TRUE(r.out.starts_with("Hel")) << what << ": " << r.out;
        }
      }
    }
  }
}

// Failure lines that carry text from outside: an argument echoed by the
// parser (in each of the three grammars), a model id, a request file's
// question type. On a terminal every control in them is an escape; a pipe
// gets every byte as before.
TEST(CommandLine, AFailureLineShowsOutsideTextOnATerminalOnlyAsEscapes) {
  const tovra::test::TempDir home;
  const std::vector<std::string> env = {"HOME=" + home.path().string(),
                                        "TOVRA_DATA_DIR=" + (home.path() / "data").string(),
                                        "TOVRA_MODELS_DIR=" + (home.path() / "models").string()};
  const std::string request = (home.path() / "request.json").string();
  std::ofstream(request) << R"({"state":{},"model":"m","questions":{"q":{"type":"\u001b[2J\u001b[H"}}})";
  // Retitle, hide the cursor, report the mouse, write the clipboard, CSI as
  // U+009B, DEL.
  const std::string title = "m\x1b]0;T\x1b\\", cursor = "\x1b[?25l\x1b[?1000h";
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, \x9b
  // would swallow the 2. The bytes c2 9b are one character, U+009B, and so are expected as the
  // single escape \x9b.
  const std::string clipboard = "\x1b]52;c;cHduZWQ=\x07", csi = "x\xc2\x9b" "2J\x7f";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string shown;  // a part of the line as the terminal shows it
  } cases[] = {
      {"tovra", {"local-models", "list", title}, 1, "tovra: Unknown Tovra local model: m\\x1b]0;T\\x1b\\\n"},
      {"tovra", {"decision-models", "install", csi}, 1, "tovra: Unknown local decision model: x\\x9b2J\\x7f\n"},
      {"tovra", {"decide", "--connection", "c", request}, 1, "`\\x1b[2J\\x1b[H`"},
      {"tovra", {"chat", "--effort", cursor}, 2, "'\\x1b[?25l\\x1b[?1000h'"},
      {"tovra", {"add-provider", "--name", "n", "--provider", csi}, 2, "'x\\x9b2J\\x7f'"},
      {"tovra-harness", {clipboard}, 2, "'\\x1b]52;c;cHduZWQ=\\x07'"},
      {"tovra-decision-harness", {"evaluate", cursor}, 2, "'\\x1b[?25l\\x1b[?1000h'"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {c.name};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::string program = std::string(TOVRA_BIN_DIR) + "/" + c.name;
    tovra::test::ExecOptions at_terminal;
    at_terminal.stderr_terminal = true;
    // The same arguments run twice, differing only in where standard error goes, so any difference
    // in the text comes from the terminal.
    const auto piped = tovra::test::exec_path(program, argv, "", env);
    const auto shown = tovra::test::exec_path(program, argv, "", env, at_terminal);
    SCOPED_TRACE(piped.err);
    EXPECT_EQ(piped.status, c.status);
    EXPECT_EQ(shown.status, c.status);
    // Proves the piped line really holds a raw control. If it were already escaped, the comparison
    // below could pass without testing anything. DEL is in the set because the csi case has no ESC
    // byte.
    EXPECT_NE(piped.err.find_first_of("\x1b\x7f"), std::string::npos);
    EXPECT_EQ(shown.err, tovra::text::escape_controls(piped.err));
    // The hand-written text is a second check that doesn't depend on escape_controls, which might
    // itself be wrong in the same way as the program.
    EXPECT_NE(shown.err.find(c.shown), std::string::npos) << shown.err;
  }
}

TEST(CommandLine, ProgramNameIsTheFileNameOfArgumentZero) {
  // A trailing slash or "/." is dropped before the last part is taken. Where no file name is left,
  // as in "/", "" or "x/..", the name falls back to "tovra".
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/tovra-harness", "tovra-harness"}, {"bin/tovra-harness/.", "tovra-harness"},
      {"tovra-decision-harness/", "tovra-decision-harness"}, {"/", "tovra"}, {"", "tovra"}, {"x/..", "tovra"}};
  for (auto [argv0, name] : cases) {
    std::string arg = argv0;
    char* argv[] = {arg.data(), nullptr};
    EXPECT_EQ(tovra::cmdline::program_name(1, argv), name) << argv0;
  }
  // With a count of zero the null argv must not be read.
  EXPECT_EQ(tovra::cmdline::program_name(0, nullptr), "tovra");
}

// Takes arguments without the program name through the parser to the typed record. One grammar
// object serves both steps. The check is an EXPECT because googletest's ASSERT macros need a
// function returning void, so after a mismatch the conversion still runs.
tovra::main::Cli parse(std::vector<std::string> args) {
  auto grammar = tovra::main::Cli::command_grammar();
  auto o = tovra::cmdline::try_parse(grammar, "tovra", args);
  EXPECT_EQ(o.kind, tovra::cmdline::Outcome::Kind::Matched) << o.text;
  return tovra::main::Cli::from_matches(grammar, "tovra", o.matches);
}

TEST(CommandLine, RecordsHoldDefaultsAndTypedValues) {
  using namespace tovra::main;
  // The result is held by value: the Cli that parse returns dies at the end of the statement, and
  // a reference into it would dangle. std::get throws if a different command was matched.
  auto add = std::get<AddProvider>(*parse({"add-provider", "--name", "x", "--provider", "openai"}).command);
  EXPECT_EQ(add.model, "");
  EXPECT_FALSE(add.base_url);
  EXPECT_FALSE(add.api_key_stdin);
  EXPECT_FALSE(add.default_);
  EXPECT_EQ(add.provider, "openai");

  auto decide = std::get<Decide>(*parse({"decide", "--connection", "c"}).command);
  EXPECT_EQ(decide.request, "-");
  decide = std::get<Decide>(*parse({"decide", "--connection", "c", "req.json"}).command);
  EXPECT_EQ(decide.request, "req.json");

  auto chat = std::get<Chat>(*parse({"chat"}).command);
  EXPECT_EQ(chat.max_turns, 24u);
  // 40 is the highest accepted value, the counterpart of the refused 41 above. The "--" lets the
  // prompt begin with a hyphen without being taken for an option.
  chat = std::get<Chat>(*parse({"chat", "--max-turns", "40", "--speed", "flex", "--", "-starts with hyphen"}).command);
  EXPECT_EQ(chat.max_turns, 40u);
  EXPECT_EQ(chat.speed, "flex");
  EXPECT_EQ(chat.prompt, "-starts with hyphen");

  // Two levels to unpack: the outer command holds a LocalModels record, which holds its own
  // subcommand.
  auto serve = std::get<LocalModelsServe>(std::get<LocalModels>(*parse({"local-models", "serve"}).command).command);
  EXPECT_EQ(serve.port, 11435);
  serve = std::get<LocalModelsServe>(
      std::get<LocalModels>(*parse({"local-models", "serve", "--port", "0", "--managed"}).command).command);
  EXPECT_EQ(serve.port, 0);
  EXPECT_TRUE(serve.managed);

  // --agent belongs before the subcommand; the first test shows it refused after "providers".
  auto agent = parse({"--agent", "providers"});
  EXPECT_TRUE(agent.agent);
  EXPECT_TRUE(std::holds_alternative<Providers>(*agent.command));
  EXPECT_FALSE(std::get<Models>(*parse({"models"}).command).connection);
  // "--name=" supplies an empty value and is accepted, unlike a bare "--model" at the end, which
  // is refused for having none.
  EXPECT_EQ(std::get<AddProvider>(*parse({"add-provider", "--name=", "--provider=tovra"}).command).name, "");
}

TEST(CommandLine, DecisionHarnessGrammarTellsResidentFromEvaluate) {
  // "resident" must come back as a subcommand, while "evaluate" with a stray word after it must
  // end in an error.
  auto grammar = tovra::entrypoints::decision::Cli::command();
  EXPECT_EQ(tovra::cmdline::try_parse(grammar, "tovra-decision-harness", {"resident"}).matches.subcommand, "resident");
  EXPECT_EQ(tovra::cmdline::try_parse(grammar, "tovra-decision-harness", {"evaluate", "x"}).kind,
            tovra::cmdline::Outcome::Kind::Error);
}

}  // namespace
