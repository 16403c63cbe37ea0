/*
 * Checks the workspace that the file tools stand on: which folders may be a project, how a tool's
 * path becomes a real one, how files and the AGENTS.md guidance are read, and how tool arguments
 * are taken in. A path goes through resolve first, and read then takes the absolute result and
 * judges it against the root again. Cases work on a fresh throw-away project and compare messages
 * word for word, so a change of wording in the tools has to be made here too. Rules with many
 * variants are tables run through one loop.
 */
#include "tools/workspace.h"

#include <gtest/gtest.h>

#include "common/error_of.h"
#include "support/json_write.h"
#include "tools/definitions.h"
#include "tools/project.h"

namespace {

namespace fs = std::filesystem;
namespace tools = tovra::tools;
namespace json = tovra::json;
using tovra::test::error_of;
using tovra::test::Project;

// Refusal for what the path's text shows by itself: absolute, or with a ".." or ".git" component.
// It comes even where nothing of that name exists.
const std::string kRelative =
    "Use a relative project path without '..' or '.git'. Use '.' for the attached project root (for example, "
    "list_files with {\"path\":\".\"}).";
// Refusal for where a path leads once links are followed, and for a new file that would be the
// root itself.
const std::string kOutside = "The path points outside the project or into .git.";
const std::string kNotFound = "No such file or directory (os error 2)";

// The three refusals have messages of their own: a relative path, a path that is not a folder, and
// a folder that cannot be reached.
TEST(Workspace, OpenRefusesWhatIsNotAnAbsoluteFolder) {
  Project p;
  p.write("file.txt", "x");
  EXPECT_EQ(error_of([] { tools::Workspace::open("relative/dir"); }), "Project path must be absolute.");
  EXPECT_EQ(error_of([&] { tools::Workspace::open((p.root / "file.txt").string()); }),
            "Choose an existing project directory.");
  // Caught by hand because both the general message and the system's error, kept as a cause, are
  // compared. FAIL is reached only if open throws nothing.
  try {
    tools::Workspace::open((p.root / "missing").string());
    FAIL();
  } catch (const tovra::Error& e) {
    EXPECT_EQ(e.message(), "The project folder is unavailable.");
    EXPECT_EQ(e.causes(), std::vector<std::string>{kNotFound});
  }
  // A link to the folder gives the canonical root.
  fs::create_directory_symlink(p.root, p.tmp / "link");
  // Both ways of naming the folder must give the same root, because resolved paths are compared
  // with it as text.
  EXPECT_EQ(tools::Workspace::open((p.tmp / "link" / ".").string())->root(), p.workspace->root());
}

// A resolved path is either empty, for the root, or begins with "/", so the "!" that marks an
// error cannot be mistaken for one.
struct ResolveCase {
  std::string path;
  bool new_file;
  std::string expected;  // the resolved path below the root, or "!" + error
};

TEST(Workspace, ResolveTable) {
  Project p;
  p.write("src/main.rs", "fn main() {}\n");
  p.write(".gitignore", "");
  p.write(".github/x", "");
  p.write(".git/config", "");
  // Here .git is a file, not a folder. It is refused for its name, whatever its kind.
  p.write("sub/.git", "gitdir: elsewhere");
  fs::create_directory_symlink("/tmp", p.root / "docs");
  // The name "gitlink" gives nothing away, so this can be refused only after the link is followed,
  // and therefore with the second message and not the first.
  fs::create_directory_symlink(p.root / ".git", p.root / "gitlink");
  fs::create_symlink(p.root / "src" / "main.rs", p.root / "main-link");
  // The target does not exist. As a new file the link's own name is returned, and it is left to
  // create_file to find that name taken.
  fs::create_symlink(p.outside / "nothing", p.root / "dangling");
  const std::string root = p.workspace->root();

  // The .git rule compares whole components, so .gitignore and .github pass. With new_file set,
  // the last component may be missing ("missing.txt" resolves) but its folder may not
  // ("nodir/new.txt" fails). Empty components and "." drop out, so "src//main.rs" and
  // "src/./main.rs" come out the same. The paths with a NUL byte are built with an explicit
  // length, as a plain literal would end at the NUL and test "a" instead.
  const std::vector<ResolveCase> cases = {
      {".", false, ""},
      {"", false, ""},
      {"./src", false, "/src"},
      {"src//main.rs", false, "/src/main.rs"},
      {"src/./main.rs", false, "/src/main.rs"},
      {".gitignore", false, "/.gitignore"},
      {".github/x", false, "/.github/x"},
      {"main-link", false, "/src/main.rs"},
      {"../x", false, "!" + kRelative},
      {"a/../b", false, "!" + kRelative},
      {"/etc/hosts", false, "!" + kRelative},
      {".git/config", false, "!" + kRelative},
      {".git", false, "!" + kRelative},
      {"sub/.git", false, "!" + kRelative},
      {"src/.git/", true, "!" + kRelative},
      {"docs", false, "!" + kOutside},
      {"gitlink", false, "!" + kOutside},
      {"gitlink/config", false, "!" + kOutside},
      {"missing.txt", false, "!" + kNotFound},
      {"missing.txt", true, "/missing.txt"},
      {"src/new.rs", true, "/src/new.rs"},
      {"nodir/new.txt", true, "!" + kNotFound},
      {"docs/new.txt", true, "!" + kOutside},
      {"gitlink/new", true, "!" + kOutside},
      // A final link is kept as a name, not followed, for a new file.
      {"dangling", true, "/dangling"},
      // A new file must lie strictly below the root.
      {".", true, "!" + kOutside},
      {"", true, "!" + kOutside},
      {"./", true, "!" + kOutside},
      {std::string("a\0b", 3), false, "!file name contained an unexpected NUL byte"},
      {std::string("new\0.txt", 8), true, "!file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = p.workspace->resolve(c.path, c.new_file);
      // Cutting the root off makes the expected values independent of where the temporary folder
      // lies, and is only right if the path does begin with it.
      ASSERT_TRUE(got.starts_with(root)) << got;
      got = got.substr(root.size());
    } catch (const tovra::Error& e) {
      got = "!" + e.message();
    }
    EXPECT_EQ(got, c.expected) << "path " << c.path << " new_file " << c.new_file;
  }
}

// The text of the root ".../proj" is also the beginning of ".../proj-evil", so a bare prefix
// comparison would let the sibling in. The root has to be followed by a separator or by nothing.
TEST(Workspace, SiblingWhoseNameExtendsTheRootIsOutside) {
  Project p;
  fs::create_directory(p.tmp / "proj-evil");
  fs::create_directory_symlink(p.tmp / "proj-evil", p.root / "evil");
  EXPECT_EQ(error_of([&] { p.workspace->resolve("evil", false); }), kOutside);
  // The file "x" was never made, yet the answer is not "No such file": read judges the place
  // before it looks for the file, and does so even for a path that did not come from resolve.
  EXPECT_EQ(error_of([&] { p.workspace->read((p.tmp / "proj-evil" / "x").string()); }), kOutside);
}

TEST(Workspace, ReadBoundsAndKinds) {
  Project p;
  // The limit is inclusive: a file of exactly this size is read whole, and one byte more is
  // refused instead of cut.
  p.write("exact.txt", std::string(tools::kMaxFileBytes, 'a'));
  p.write("over.txt", std::string(tools::kMaxFileBytes + 1, 'a'));
  // The byte 0xFF is not valid anywhere in UTF-8.
  p.write("bad.txt", "ok \xff here");
  p.write("dir/x", "");
  // Opening a pipe for reading normally waits for a writer, and none ever comes here, so a read
  // that did not avoid this would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((p.root / "fifo").c_str(), 0600), 0);
  // The two steps a file takes, in order. A folder and the root itself pass resolve and are
  // refused by read.
  auto read = [&](const std::string& rel) { return p.workspace->read(p.workspace->resolve(rel, false)); };
  EXPECT_EQ(read("exact.txt").size(), tools::kMaxFileBytes);
  EXPECT_EQ(error_of([&] { read("over.txt"); }), "File exceeds the 512 KiB limit; use a targeted command.");
  EXPECT_EQ(error_of([&] { read("dir"); }), "Choose a regular file.");
  EXPECT_EQ(error_of([&] { read("."); }), "Choose a regular file.");
  // A named pipe is not waited on.
  EXPECT_EQ(error_of([&] { read("fifo"); }), "Choose a regular file.");
  try {
    read("bad.txt");
    FAIL();
  } catch (const tovra::Error& e) {
    EXPECT_EQ(e.message(), "This file is not UTF-8 text.");
    // There must be one cause with the detail, but its wording is left open.
    EXPECT_EQ(e.causes().size(), 1u);
  }
}

TEST(Workspace, Instructions) {
  {
    Project p;
    // A project without guidance is the ordinary case and gives no value, not an error.
    EXPECT_EQ(p.workspace->instructions(), std::nullopt);
    fs::create_symlink(p.outside / "missing", p.root / "AGENTS.md");
    EXPECT_EQ(p.workspace->instructions(), std::nullopt);  // a dangling link is no guidance
  }
  {
    Project p;
    p.write("AGENTS.md", std::string(40'000, 'g'));
    // Unlike read, which refuses a file that is too long, guidance is cut to its first 32,768
    // bytes and marked.
    EXPECT_EQ(p.workspace->instructions(), std::string(32'768, 'g') + "\n[output truncated]");
  }
  {
    Project p;
    // Something that is there but is not a file is an error, in contrast to nothing being there.
    fs::create_directory(p.root / "AGENTS.md");
    EXPECT_EQ(error_of([&] { p.workspace->instructions(); }), "Choose a regular file.");
  }
  {
    Project p;
    p.write("AGENTS.md", "secret", p.outside);
    // This link leads to a file that exists outside the project, so it is refused with an error;
    // the dangling one above counted as no guidance.
    fs::create_symlink(p.outside / "AGENTS.md", p.root / "AGENTS.md");
    EXPECT_EQ(error_of([&] { p.workspace->instructions(); }), kOutside);
  }
  {
    Project p;
    p.write("AGENTS.md", "Use tabs.\n");
    // Short guidance comes back unchanged, final newline included.
    EXPECT_EQ(p.workspace->instructions(), "Use tabs.\n");
  }
}

// The limit applies to the text kept, and the marker comes on top of it. Text that fits, up to
// exactly the limit, gets no marker.
TEST(Bounded, CutsAtCharacterBoundaries) {
  // A limit of 2 falls inside the two-byte character at bytes 1 and 2, so the cut steps back to 1
  // and keeps "h".
  EXPECT_EQ(tools::bounded("h\xC3\xA9llo", 2), "h\n[output truncated]");
  EXPECT_EQ(tools::bounded("abc", 3), "abc");
  EXPECT_EQ(tools::bounded("abcd", 3), "abc\n[output truncated]");
  // With a limit of 0 only the marker is left, but the empty text below still fits and stays
  // empty.
  EXPECT_EQ(tools::bounded("abc", 0), "\n[output truncated]");
  EXPECT_EQ(tools::bounded("", 0), "");
  // Two characters of three bytes make six. A limit of 5 falls inside the second, so three bytes
  // are kept.
  EXPECT_EQ(tools::bounded("\xE2\x82\xAC\xE2\x82\xAC", 5), "\xE2\x82\xAC\n[output truncated]");
}

TEST(Definitions, Golden) {
  const char* golden = R"([
{"name":"list_files","description":"List one project directory, sorted by name. Use path '.' to list the attached folder. Use offset to page through large directories. Symlinks are labeled; .git is excluded.","parameters":{"type":"object","properties":{"path":{"type":"string","description":"Path relative to the attached project folder. Use '.' for the project root, or e.g. 'src/main.rs' for a file. Absolute paths, '..', and '.git' are not allowed."},"offset":{"type":"integer","minimum":0}},"required":["path"],"additionalProperties":false}},
{"name":"read_file","description":"Read a UTF-8 project file with display-only line numbers. The 'N: ' prefixes are not file content; omit them when editing. start_line is one-based; max_lines defaults to 200 (maximum 1000). Read files before editing; output and file size are bounded.","parameters":{"type":"object","properties":{"path":{"type":"string","description":"Path relative to the attached project folder. Use '.' for the project root, or e.g. 'src/main.rs' for a file. Absolute paths, '..', and '.git' are not allowed."},"start_line":{"type":"integer","minimum":1},"max_lines":{"type":"integer","minimum":1}},"required":["path"],"additionalProperties":false}},
{"name":"create_file","description":"Create a new UTF-8 file without overwriting an existing file. The parent directory must exist; use run_command to create directories. Maximum 512 KiB.","parameters":{"type":"object","properties":{"path":{"type":"string","description":"Path relative to the attached project folder. Use '.' for the project root, or e.g. 'src/main.rs' for a file. Absolute paths, '..', and '.git' are not allowed."},"content":{"type":"string"}},"required":["path","content"],"additionalProperties":false}},
{"name":"edit_file","description":"Atomically replace exactly one occurrence of old_text in an existing UTF-8 file. Read first and include enough context for a unique match. Use literal file text without read_file's display-only line-number prefixes in old_text and new_text. An empty or ambiguous old_text fails without writing.","parameters":{"type":"object","properties":{"path":{"type":"string","description":"Path relative to the attached project folder. Use '.' for the project root, or e.g. 'src/main.rs' for a file. Absolute paths, '..', and '.git' are not allowed."},"old_text":{"type":"string"},"new_text":{"type":"string"}},"required":["path","old_text","new_text"],"additionalProperties":false}},
{"name":"run_command","description":"Run a noninteractive /bin/bash command in the project, with optional relative working directory. Commands run with the user's permissions, not in an OS sandbox. Use only for the user's task; do not access unrelated files or secrets. Timeout defaults to 30 seconds, maximum 120. Output is capped; background processes are terminated when the command finishes. No interactive stdin.","parameters":{"type":"object","properties":{"command":{"type":"string"},"working_directory":{"type":"string","description":"Path relative to the attached project folder. Use '.' for the project root, or e.g. 'src/main.rs' for a file. Absolute paths, '..', and '.git' are not allowed."},"timeout_seconds":{"type":"integer","minimum":1,"maximum":120}},"required":["command"],"additionalProperties":false}}
])";
  // The golden text is parsed and dumped again, so its line breaks do not count, while the
  // wording, the order of the tools and the order of the keys do.
  json::Value expected = json::parse(golden);
  json::Value got = json::Value::array();
  for (auto& d : tools::definitions()) got.push_back(d);
  EXPECT_EQ(json::dump(got), json::dump(expected));

  // The registry reports the same definitions, in the same order.
  Project p;
  // The registry is built separately from the list above, so a tool added to one and not the other
  // shows up here.
  const auto registry = tools::Workspace::register_tools(p.workspace);
  ASSERT_EQ(registry.tools().size(), 5u);
  json::Value reported = json::Value::array();
  for (auto& d : registry.definitions()) reported.push_back(d);
  EXPECT_EQ(json::dump(reported), json::dump(expected));
  EXPECT_EQ(registry.find("edit_file")->key(), "edit_file");
  // An unknown name gives a null pointer, not an exception.
  EXPECT_EQ(registry.find("nope"), nullptr);
}

// One argument record as JSON text, and the complaint expected from reading it.
struct ArgsCase {
  std::string tool;
  std::string arguments;
  std::string error;  // "" when the record fits (the tool may fail later)
};

// Only the record is under test here: a tool that gets past it fails on its
// (missing) path or with its own range message, never with a reader message.
TEST(Args, RecordsInTheReadersWording) {
  Project p;
  // A record may be an object or an array that gives the fields by position. The array must be
  // long enough: list_files takes ["x"] without its offset, but read_file wants all three
  // elements. Null is accepted for start_line, working_directory and timeout_seconds, yet refused
  // for offset, which may only be left out. Numbers must be written as integers: 2.0 and 1e3 are
  // whole but count as floating point, and the second is reported as 1000.0. Unknown fields are
  // refused by name together with the fields that exist.
  const std::vector<ArgsCase> cases = {
      {"read_file", R"({"path":"x","extra":1})",
       "unknown field `extra`, expected one of `path`, `start_line`, `max_lines`"},
      {"list_files", R"({"path":"x","bogus":1})", "unknown field `bogus`, expected `path` or `offset`"},
      {"read_file", R"({"path":"x","start_line":null})", ""},
      {"read_file", R"({"path":"x","max_lines":2.0})", "invalid type: floating point `2.0`, expected u64"},
      {"read_file", R"({"path":"x","max_lines":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {"read_file", R"({"path":"x","start_line":-1})", "invalid value: integer `-1`, expected u64"},
      {"read_file", R"(["x",1,10])", ""},
      {"read_file", R"(["x"])", "invalid length 1, expected struct Args with 3 elements"},
      {"read_file", R"(["x",1,10,4])", "invalid length 4, expected fewer elements in array"},
      {"list_files", R"(["x"])", ""},
      {"list_files", R"([])", "invalid length 0, expected struct Args with 2 elements"},
      {"list_files", R"({"path":"x","offset":null})", "invalid type: null, expected u64"},
      {"list_files", R"({"offset":1})", "missing field `path`"},
      {"list_files", R"("x")", "invalid type: string \"x\", expected struct Args"},
      {"list_files", R"(null)", "invalid type: null, expected struct Args"},
      {"list_files", R"(7)", "invalid type: integer `7`, expected struct Args"},
      {"list_files", R"({"path":7})", "invalid type: integer `7`, expected a string"},
      {"list_files", R"({"path":null})", "invalid type: null, expected a string"},
      {"create_file", R"({"path":"x"})", "missing field `content`"},
      {"create_file", R"(["x"])", "invalid length 1, expected struct Args with 2 elements"},
      {"edit_file", R"(["x","a"])", "invalid length 2, expected struct Args with 3 elements"},
      {"edit_file", R"({"path":"x","old_text":"a","new_text":true})",
       "invalid type: boolean `true`, expected a string"},
      {"run_command", R"({"command":"true","timeout_seconds":"5"})",
       "invalid type: string \"5\", expected u64"},
      {"run_command", R"({"command":"true","working_directory":null,"timeout_seconds":null})", ""},
      {"run_command", R"(["true"])", "invalid length 1, expected struct Args with 3 elements"},
      {"run_command", R"({"cmd":"x"})",
       "unknown field `cmd`, expected one of `command`, `working_directory`, `timeout_seconds`"},
  };
  for (const auto& c : cases) {
    // Calling execute directly, past the registry, gives the error as an exception.
    const std::string error = error_of([&] { p.workspace->execute(c.tool, json::parse(c.arguments)); });
    if (c.error.empty()) {
      // A record that fits may still fail later, as "x" does not exist, so only the openings of
      // the reader's messages are ruled out.
      EXPECT_FALSE(error.find("invalid ") == 0 || error.find("missing field") == 0 || error.find("unknown") == 0)
          << c.tool << " " << c.arguments << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.tool << " " << c.arguments;
    }
  }
  // A tool name that is not known is refused with the name in the message.
  EXPECT_EQ(error_of([&] { p.workspace->execute("delete_file", json::parse("{}")); }), "Unknown tool: delete_file");
}

}  // namespace
