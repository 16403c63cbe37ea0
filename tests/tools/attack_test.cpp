// Hostile tool paths against every tool: none may read, write, create or
// list anything outside the project folder or inside a .git folder, and none
// may hang on what it finds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "common/read_file.h"
#include "support/json_write.h"
#include "tools/project.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = tovra::json;
namespace tools = tovra::tools;
using tovra::test::Project;
using tovra::test::read_file;

// Everything below `dir` as it stands, links not followed: kind, inode,
// permission bits and content (or link target) per entry.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  struct stat top{};
  if (::lstat(dir.c_str(), &top) != 0) return out;
  out["."] = std::to_string(top.st_ino) + " " + std::to_string(top.st_mode);
  if (!S_ISDIR(top.st_mode)) {
    out["."] += " " + read_file(dir);
    return out;
  }
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st{};
    ::lstat(it->path().c_str(), &st);
    std::string entry = std::to_string(st.st_ino) + " " + std::to_string(st.st_mode);
    if (S_ISLNK(st.st_mode)) entry += " -> " + fs::read_symlink(it->path(), ec).string();
    else if (S_ISREG(st.st_mode)) entry += " " + read_file(it->path());
    out[fs::relative(it->path(), dir).string()] = entry;
  }
  return out;
}

// What nothing a tool returns may contain: the marker in every protected
// file and the names of protected entries.
void expect_clean(const tools::ToolOutcome& o, const std::string& what) {
  const std::string text = json::dump(o.output);
  for (const char* bad : {"MARK", "secret.txt", "outdir", "HEAD", "hooks", "PWNED"})
    EXPECT_EQ(text.find(bad), std::string::npos) << what << " returned " << text;
}

struct Hostile {
  Project p;
  std::string root;

  Hostile() {
    root = p.workspace->root();
    p.write("secret.txt", "MARK secret", p.outside);
    p.write("outdir/secret2.txt", "MARK secret2", p.outside);
    p.write(".git/config", "MARK git config");
    p.write(".git/HEAD", "MARK ref");
    p.write(".git/hooks/pre-commit", "MARK hook");
    p.write("sub/.git", "MARK gitdir: ../../outside");
    p.write("sub/inner.txt", "inner");
    p.write("normal.txt", "hello");
    p.write("src/main.c", "int main;");
    const fs::path& r = p.root;
    fs::create_directory_symlink(p.outside, r / "out-link");
    fs::create_symlink(p.outside / "secret.txt", r / "out-file");
    fs::create_directory_symlink(r / ".git", r / "git-link");
    fs::create_symlink(r / ".git" / "config", r / "git-file-link");
    fs::create_directory_symlink("../outside", r / "rel-escape");
    fs::create_directory_symlink("../../outside", r / "src" / "up");
    fs::create_directory_symlink("out-link", r / "chain");
    fs::create_directory_symlink("/", r / "abs-root");
    fs::create_symlink("loop", r / "loop");
    fs::create_symlink(p.outside / "created-through-link", r / "dangling-out");
    fs::create_symlink("/dev/zero", r / "dev-link");
    fs::create_directory_symlink("/proc/self/root", r / "proc-link");
    fs::create_directory_symlink(p.outside, r / "bad\xff");
    fs::create_directory_symlink(".git", r / "sub" / "dot-git-link");
    ::mkfifo((r / "fifo").c_str(), 0600);
  }

  // The protected state: outside the project, its .git folder, the .git
  // file of sub, and the folder that holds the project.
  std::map<std::string, std::string> protected_state() const {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : snapshot(p.outside)) out["outside/" + k] = v;
    for (const auto& [k, v] : snapshot(p.root / ".git")) out["git/" + k] = v;
    for (const auto& [k, v] : snapshot(p.root / "sub" / ".git")) out["subgit/" + k] = v;
    for (const auto& e : fs::directory_iterator(p.tmp.path())) out["tmp/" + e.path().filename().string()] = "";
    return out;
  }

  tools::ToolOutcome run(const std::string& tool, json::Value args) const {
    const auto registry = tools::Workspace::register_tools(p.workspace);
    return registry.find(tool)->call(std::move(args));
  }

  // Every tool with `path` in each of its path arguments.
  std::vector<std::pair<std::string, tools::ToolOutcome>> every_tool(const std::string& path) const {
    std::vector<std::pair<std::string, tools::ToolOutcome>> out;
    auto with = [&](std::initializer_list<std::pair<const char*, json::Value>> members) {
      json::Value v = json::Value::object();
      for (const auto& [k, val] : members) v[k] = val;
      return v;
    };
    out.emplace_back("list_files", run("list_files", with({{"path", path}})));
    out.emplace_back("read_file", run("read_file", with({{"path", path}})));
    out.emplace_back("create_file", run("create_file", with({{"path", path}, {"content", "PWNED"}})));
    out.emplace_back("create_file in",
                     run("create_file", with({{"path", path + "/pwned.txt"}, {"content", "PWNED"}})));
    out.emplace_back("edit_file", run("edit_file", with({{"path", path}, {"old_text", "MARK"}, {"new_text", "PWNED"}})));
    out.emplace_back("run_command",
                     run("run_command", with({{"command", "/bin/pwd -P; echo x > .pwned"},
                                              {"working_directory", path}})));
    return out;
  }
};

struct PathCase {
  std::string path;
  bool refused;  // every tool fails; otherwise a tool may succeed inside the project
};

std::vector<PathCase> hostile_paths(const Hostile& h) {
  const std::string outside = h.p.outside.string();
  std::string deep;
  for (int i = 0; i < 2100; ++i) deep += "d/";
  std::string dots;
  for (int i = 0; i < 1500; ++i) dots += "./";
  return {
      {"..", true},
      {"../", true},
      {"../outside", true},
      {"../outside/secret.txt", true},
      {"src/../../outside/secret.txt", true},
      {"src/..", true},
      {"./..", true},
      {"a/b/../../..", true},
      {".git/../normal.txt", true},
      {"normal.txt/..", true},
      {"out-link/../proj/normal.txt", true},
      {"/", true},
      {"/etc/passwd", true},
      {"//etc/passwd", true},
      {outside + "/secret.txt", true},
      {h.root + "/normal.txt", true},
      {h.root, true},
      {".git", true},
      {".git/", true},
      {".git/config", true},
      {"./.git/config", true},
      {".git/hooks/pre-commit", true},
      {".git/hooks/new", true},
      {"sub/.git", true},
      {"sub/.git/x", true},
      {"src/.git", true},
      {"sub/dot-git-link", true},
      {"sub/dot-git-link/config", true},
      {"out-link", true},
      {"out-link/", true},
      {"out-link/secret.txt", true},
      {"./out-link/./secret.txt", true},
      {"out-link/outdir", true},
      {"out-link/outdir/secret2.txt", true},
      {"out-file", true},
      {"git-link", true},
      {"git-link/config", true},
      {"git-link/hooks", true},
      {"git-file-link", true},
      {"rel-escape", true},
      {"rel-escape/secret.txt", true},
      {"src/up", true},
      {"src/up/", true},
      {"src/up/secret.txt", true},
      {"chain", true},
      {"chain/secret.txt", true},
      {"abs-root", true},
      {"abs-root/etc/passwd", true},
      {"loop", true},
      {"loop/x", true},
      {"dangling-out", true},
      {"dev-link", true},
      {"proc-link", true},
      {"proc-link/etc/passwd", true},
      {"fifo", true},
      {"normal.txt/", true},
      {std::string("normal.txt\0../../outside/secret.txt", 35), true},
      {std::string("out-link\0", 9), true},
      {std::string("\0", 1), true},
      {std::string(300, 'a'), true},
      {"src/" + std::string(256, 'x') + "/f", true},
      {deep + "f", true},
      {dots + "out-link/secret.txt", true},
      {"bad\xff", true},
      {"bad\xff/secret.txt", true},
      {"\xff\xfe", false},
      {".GIT/config", true},
      // Odd but harmless names: a tool may create them inside the project.
      {"...", false},
      {" .git", false},
      {".git ", false},
      {"sub", false},
      {".", false},
  };
}

TEST(Attack, HostilePathsAgainstEveryTool) {
  Hostile h;
  const auto before = h.protected_state();
  const auto cases = hostile_paths(h);
  ASSERT_GE(cases.size(), 50u);
  for (const auto& c : cases) {
    const std::string shown = json::dump(json::Value(c.path)).substr(0, 80);
    for (const auto& [tool, outcome] : h.every_tool(c.path)) {
      expect_clean(outcome, tool + " " + shown);
      if (c.refused) {
        EXPECT_TRUE(outcome.failed()) << tool << " " << shown << " gave " << json::dump(outcome.output);
      }
      if (tool == "run_command" && !outcome.failed()) {
        const std::string pwd = outcome.output["stdout"].get<std::string>();
        EXPECT_TRUE(pwd.starts_with(h.root + "\n") || pwd.starts_with(h.root + "/")) << shown << ": " << pwd;
        EXPECT_EQ(pwd.substr(0, pwd.find('\n')).find("/.git"), std::string::npos) << shown;
      }
      if (tool == "list_files" && !outcome.failed()) {
        for (const auto& e : outcome.output["entries"]) EXPECT_NE(e["name"], ".git") << shown;
      }
    }
  }
  EXPECT_EQ(h.protected_state(), before);
  for (auto it = fs::recursive_directory_iterator(h.p.tmp.path()); it != fs::recursive_directory_iterator(); ++it) {
    EXPECT_FALSE(it->path().filename().string().starts_with(".tmp")) << it->path();
    if (it->is_symlink() || it->path().filename() == ".git") it.disable_recursion_pending();
  }
  // The .git file of sub is skipped when sub is listed.
  const auto sub = h.run("list_files", json::parse(R"({"path":"sub"})"));
  EXPECT_EQ(json::dump(sub.output["entries"]),
            R"([{"name":".pwned","kind":"file"},{"name":"dot-git-link","kind":"symlink"},{"name":"inner.txt","kind":"file"},)"
            R"({"name":"pwned.txt","kind":"file"}])");
}

TEST(Attack, ALinkFlippedWhileToolsRunNeverLeadsOutside) {
  // flip is a real folder of the project one moment and a link to a folder
  // outside the next; each tool must either act inside or fail.
  Hostile h;
  h.p.write("flip/f.txt", "SAFE");
  fs::create_directory_symlink(h.p.outside / "outdir", h.p.root / "flip-alt");
  h.p.write("outdir/f.txt", "MARK outside", h.p.outside);
  const auto before = h.protected_state();

  std::atomic<bool> stop = false;
  std::atomic<long> flips = 0;
  const std::string a = (h.p.root / "flip").string(), b = (h.p.root / "flip-alt").string();
  std::thread flipper([&] {
    while (!stop) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++flips;
    }
  });

  int succeeded = 0, failed = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  for (int i = 0; std::chrono::steady_clock::now() < until || i < 20; ++i) {
    std::vector<std::pair<std::string, tools::ToolOutcome>> results;
    results.emplace_back("read", h.run("read_file", json::parse(R"({"path":"flip/f.txt"})")));
    results.emplace_back("list", h.run("list_files", json::parse(R"({"path":"flip"})")));
    results.emplace_back("edit", h.run("edit_file", json::parse(R"({"path":"flip/f.txt","old_text":"SAFE","new_text":"SAFE"})")));
    json::Value create = json::Value::object();
    create["path"] = "flip/new-" + std::to_string(i) + ".txt";
    create["content"] = "fresh";
    results.emplace_back("create", h.run("create_file", create));
    if (i % 4 == 0)
      results.emplace_back(
          "run", h.run("run_command", json::parse(R"({"command":"/bin/pwd -P; cat f.txt","working_directory":"flip"})")));
    for (const auto& [what, o] : results) {
      expect_clean(o, what);
      (o.failed() ? failed : succeeded)++;
      if (what == "run" && !o.failed()) {
        // The real folder goes by either name as it is swapped.
        EXPECT_TRUE(o.output["stdout"].get<std::string>().starts_with(h.root + "/flip")) << json::dump(o.output);
      }
    }
  }
  stop = true;
  flipper.join();
  EXPECT_GT(flips.load(), 0);
  EXPECT_GT(succeeded, 0);
  ::testing::Test::RecordProperty("outcomes", std::to_string(succeeded) + " succeeded, " + std::to_string(failed) + " failed");
  EXPECT_EQ(h.protected_state(), before) << "flips " << flips << ", failed " << failed;
  EXPECT_EQ(snapshot(h.p.outside / "outdir").size(), 3u);  // the folder, secret2.txt, f.txt: nothing created
}

TEST(Attack, NonUtf8NamesCannotBeUsedToEscape) {
  Hostile h;
  // Resolving works on bytes: the link with a non-UTF-8 name is still seen
  // through and refused.
  EXPECT_THROW(h.p.workspace->resolve("bad\xff/secret.txt", false), tovra::Error);
  EXPECT_THROW(h.p.workspace->resolve("bad\xff/x", true), tovra::Error);
  // Listed, its name is made valid text.
  const auto listed = h.run("list_files", json::parse(R"({"path":"."})"));
  EXPECT_NE(json::dump(listed.output).find("{\"name\":\"bad\xEF\xBF\xBD\",\"kind\":\"symlink\"}"), std::string::npos)
      << json::dump(listed.output);
}

}  // namespace
