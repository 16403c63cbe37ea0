// The four file tools, reached through their registry entries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "common/read_file.h"
#include "common/temporary_files.h"
#include "support/json_write.h"
#include "support/text.h"
#include "tools/project.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = tovra::json;
using tovra::test::failure_of;
using tovra::test::Project;
using tovra::test::read_file;

// Flattens a listing into "name:kind " pairs in the order reported, so one string comparison
// checks order, names and kinds together. Each pair ends in a space, the last one too, which is
// why the expected text does.
std::string names_of(const json::Value& entries) {
  std::string out;
  for (const auto& e : entries) out += e["name"].get<std::string>() + ":" + e["kind"].get<std::string>() + " ";
  return out;
}

using tovra::test::temporary_files;

// The order is that of the raw bytes, not of a locale: "A" (0x41) comes before "a" (0x61), and
// both before "b". The folder "a" exists only because "a/x" was written, and only its own name is
// listed, not what is in it.
TEST(ListFiles, SortsByBytesSkipsGitAndLabelsKinds) {
  Project p;
  p.write(".git/HEAD", "ref");
  p.write("b", "");
  p.write("A", "");
  p.write("a/x", "");
  fs::create_directory_symlink(p.root / "a", p.root / "link-dir");
  // A named pipe is neither a folder nor a link, and is reported with the kind "file".
  ASSERT_EQ(::mkfifo((p.root / "pipe").c_str(), 0600), 0);
  p.write("caf\xC3\xA9", "");
  // The byte 0xFF cannot occur in UTF-8, so this name comes back with U+FFFD (EF BF BD) in its
  // place, while the valid two-byte character in the name above passes through unchanged.
  p.write("raw\xFF", "");
  const auto out = p.call("list_files", R"({"path":"."})");
  ASSERT_FALSE(out.failed()) << json::dump(out.output);
  EXPECT_EQ(names_of(out.output["entries"]),
            "A:file a:directory b:file caf\xC3\xA9:file link-dir:symlink pipe:file raw\xEF\xBF\xBD:file ");
  // Eight names were made in the root; .git is left out of the total as well as of the entries.
  EXPECT_EQ(out.output["total"], 7);
  EXPECT_TRUE(out.output["next_offset"].is_null());
  EXPECT_EQ(json::dump(out.output).find("entries"), 2u);  // key order: entries, total, next_offset
  EXPECT_LT(json::dump(out.output).find("\"total\""), json::dump(out.output).find("\"next_offset\""));
  // Listing a file fails with the system's own error text instead of giving an empty listing.
  EXPECT_EQ(failure_of(p.call("list_files", R"({"path":"b"})")), "Not a directory (os error 20)");
}

// The names run from 1000 to 1449. All have four digits, so byte order and numeric order agree and
// the first entry is "1000".
TEST(ListFiles, PagesOf200) {
  Project p;
  for (int i = 0; i < 450; ++i) p.write("d/" + std::to_string(1000 + i), "");
  struct Case {
    std::string offset;
    std::size_t count;
    json::Value next;
  };
  // With 450 entries, offset 400 leaves 50, so the page is short and next_offset is null. An
  // offset past the end is an empty page, not a failure. The last offset is 2^64 - 1: adding a
  // page of 200 to it in 64 bits would wrap round to 199, so the bounds have to be worked out
  // without that sum.
  for (const auto& c : std::vector<Case>{{"0", 200, 200},
                                         {"200", 200, 400},
                                         {"400", 50, nullptr},
                                         {"500", 0, nullptr},
                                         {"18446744073709551615", 0, nullptr}}) {
    // The offset is spliced in as text, so the largest value reaches the parser digit for digit.
    const auto out = p.call("list_files", R"({"path":"d","offset":)" + c.offset + "}");
    ASSERT_FALSE(out.failed()) << json::dump(out.output);
    EXPECT_EQ(out.output["entries"].size(), c.count) << c.offset;
    // The total is that of the whole folder on each page, even on an empty one.
    EXPECT_EQ(out.output["total"], 450);
    EXPECT_EQ(out.output["next_offset"], c.next) << c.offset;
  }
  EXPECT_EQ(p.call("list_files", R"({"path":"d","offset":0})").output["entries"][0]["name"], "1000");
}

// The bound is inclusive: 20,000 entries still list, and one more makes the whole call fail
// instead of cutting the listing short.
TEST(ListFiles, AtMost20000Entries) {
  Project p;
  fs::create_directory(p.root / "big");
  for (int i = 0; i < 20'000; ++i) {
    // A bare open and close makes an empty file without the folder creation and stream that
    // Project::write goes through on each call.
    const int fd = ::open((p.root / "big" / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  p.write("big/.git/HEAD", "");  // not counted
  // The last offset keeps the page to a single entry, while the total still shows that all of them
  // were counted.
  EXPECT_EQ(p.call("list_files", R"({"path":"big","offset":19999})").output["total"], 20'000);
  // This is entry 20,001. The call below asks for the first page only and is refused all the same,
  // so the bound applies to the folder and not to the page.
  p.write("big/one-more", "");
  EXPECT_EQ(failure_of(p.call("list_files", R"({"path":"big"})")),
            "Directory exceeds 20,000 entries; use a targeted command.");
}

TEST(ReadFile, NumberedLinesAndBounds) {
  Project p;
  p.write("crlf.txt", "x\r\ny");
  p.write("three.txt", "a\nb\nc\n");
  p.write("lone-cr.txt", "a\rb\n\n");
  p.write("empty.txt", "");
  p.write("lf.txt", "\n");
  std::string wide;
  // A line is 399 + 2 + 1 = 402 bytes, so 100 lines make 40,200 bytes. That passes the 32,768-byte
  // output bound with far fewer lines than max_lines allows, so the cut further down comes from
  // the byte bound alone.
  for (int i = 0; i < 100; ++i) wide += std::string(399, 'w') + "\xC3\xA9\n";  // ~40,000 bytes of lines
  p.write("wide.txt", wide);
  std::string many;
  for (int i = 1; i <= 1500; ++i) many += std::to_string(i) + "\n";
  p.write("many.txt", many);

  struct Case {
    std::string args, text;
    int total;
  };
  // CR LF ends a line and neither byte is shown, while a lone CR is part of the text. A final
  // newline closes the last line and opens no new one: "a\rb\n\n" has two lines, the second empty,
  // and "\n" has one. A start past the end gives empty text, not a failure, and a range reaching
  // past the end stops at the last line.
  for (const auto& c : std::vector<Case>{
           {R"({"path":"crlf.txt"})", "1: x\n2: y", 2},
           {R"({"path":"three.txt","start_line":5})", "", 3},
           {R"({"path":"three.txt","start_line":2,"max_lines":1})", "2: b", 3},
           {R"({"path":"three.txt","start_line":3,"max_lines":1000})", "3: c", 3},
           {R"({"path":"lone-cr.txt"})", "1: a\rb\n2: ", 2},
           {R"({"path":"empty.txt"})", "", 0},
           {R"({"path":"lf.txt"})", "1: ", 1},
           {R"({"path":"many.txt","start_line":1499})", "1499: 1499\n1500: 1500", 1500},
       }) {
    const auto out = p.call("read_file", c.args);
    ASSERT_FALSE(out.failed()) << c.args << json::dump(out.output);
    EXPECT_EQ(out.output["text"], c.text) << c.args;
    EXPECT_EQ(out.output["total_lines"], c.total) << c.args;
    // The flag tells of the byte bound only. Reading one line of three.txt leaves two lines out
    // and is still not "truncated"; total_lines is what shows that there is more.
    EXPECT_EQ(out.output["truncated"], false) << c.args;
  }
  // Without max_lines a read stops after 200 lines, although the file has 1,500.
  EXPECT_EQ(p.call("read_file", R"({"path":"many.txt"})").output["text"].get<std::string>().ends_with("\n200: 200"),
            true);

  const auto out = p.call("read_file", R"({"path":"wide.txt","max_lines":1000})");
  const std::string text = out.output["text"];
  EXPECT_TRUE(out.output["truncated"].get<bool>());
  EXPECT_TRUE(text.ends_with("\n[output truncated]"));
  // The marker "\n[output truncated]" is 19 bytes and comes on top of the 32,768. The cut may step
  // back by up to three bytes so as not to split a character, hence the lower bound of four less.
  EXPECT_LE(text.size(), 32'768u + 19);
  EXPECT_GT(text.size(), 32'768u + 19 - 4);
  // The lines hold two-byte characters, so a cut at a fixed byte could leave half of one behind.
  EXPECT_TRUE(tovra::text::is_utf8(text));

  // The range check comes before the path is looked at.
  const std::string range = "Use start_line >= 1 and max_lines between 1 and 1000.";
  // Each value is one step outside its range. The path "../bad" would be refused on its own
  // account, so getting the range message for it proves the order of the checks.
  for (const std::string args : {R"({"path":"../bad","max_lines":1001})", R"({"path":"x","max_lines":0})",
                                 R"({"path":"x","start_line":0})"})
    EXPECT_EQ(failure_of(p.call("read_file", args)), range) << args;
}

TEST(CreateFile, NewFilesOnlyWithMode0600) {
  Project p;
  const std::string big(tovra::tools::kMaxFileBytes, 'z');
  // The JSON parser decodes the escape to a two-byte character, so "bytes" is 1 + 2 = 3: it counts
  // UTF-8 bytes, not characters. The path is echoed as the caller gave it, with its "./".
  auto out = p.call("create_file", R"({"path":"./new.txt","content":"h\u00e9"})");
  ASSERT_FALSE(out.failed()) << json::dump(out.output);
  EXPECT_EQ(json::dump(out.output), R"({"created":"./new.txt","bytes":3})");
  EXPECT_EQ(read_file(p.root / "new.txt"), "h\xC3\xA9");
  EXPECT_EQ(fs::status(p.root / "new.txt").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Content of exactly the limit is accepted; one byte more is refused before any file appears
  // under the name.
  EXPECT_FALSE(p.call("create_file", R"({"path":"exact","content":")" + big + "\"}").failed());
  EXPECT_EQ(fs::file_size(p.root / "exact"), big.size());
  EXPECT_EQ(failure_of(p.call("create_file", R"({"path":"over","content":")" + big + "z\"}")),
            "File exceeds the 512 KiB limit.");
  EXPECT_FALSE(fs::exists(p.root / "over"));

  p.write("kept.txt", "original");
  out = p.call("create_file", R"({"path":"kept.txt","content":"replaced"})");
  EXPECT_EQ(failure_of(out), "Could not create file; an existing file will not be overwritten.");
  EXPECT_EQ(json::dump(out.output), R"({"error":"Could not create file; an existing file will not be overwritten."})");
  EXPECT_EQ(read_file(p.root / "kept.txt"), "original");
  // An existing link (even a dangling one) is a name that is taken.
  fs::create_symlink(p.outside / "target", p.root / "link");
  EXPECT_EQ(failure_of(p.call("create_file", R"({"path":"link","content":"x"})")),
            "Could not create file; an existing file will not be overwritten.");
  // Had the link been followed, the file would have been made outside the project.
  EXPECT_FALSE(fs::exists(p.outside / "target"));
  // A missing parent folder is not created on the way.
  EXPECT_EQ(failure_of(p.call("create_file", R"({"path":"nodir/x","content":"x"})")),
            "No such file or directory (os error 2)");
  // Neither the successful calls nor the refused ones leave a temporary file behind.
  EXPECT_TRUE(temporary_files(p.root).empty());
}

TEST(CreateFile, TheRootItselfIsNoNewFile) {
  // "." would otherwise place the temporary file beside the project.
  Project p;
  // Four spellings of the root itself, the empty path among them.
  for (const std::string path : {".", "", "./", "./."})
    EXPECT_EQ(failure_of(p.call("create_file", R"({"path":")" + path + R"(","content":"x"})")),
              "The path points outside the project or into .git.");
  EXPECT_TRUE(temporary_files(p.tmp.path()).empty());
  // Just the two folders made by Project, its root and its outside, may be there.
  EXPECT_EQ(std::distance(fs::directory_iterator(p.tmp.path()), fs::directory_iterator()), 2);
}

// A deep path reaches its folder as any other does: links and ".git" on
// the way are judged the same, and the work grows with the path's length
// alone (a tool's arguments may hold some 600,000 bytes of path).
TEST(CreateFile, DeepPaths) {
  Project p;
  std::string deep;
  // These 1,000 folders make a path of 2,000 bytes, short enough for the test's own calls to take
  // it whole on Linux.
  for (int i = 0; i < 1'000; ++i) deep += "a/";
  fs::create_directories(p.root / deep);
  fs::create_directory_symlink(p.outside, p.root / deep / "out");
  // The link leads from the deepest folder to its parent and so stays inside the project, unlike
  // "out" beside it.
  fs::create_directory_symlink("..", p.root / deep / "up");
  fs::create_directory(p.root / deep / ".git");
  std::string far;  // about 600,000 bytes, most of it below the folders that exist
  // At 596,000 bytes this is far beyond the 4,096 that Linux takes as one path, so the expected
  // "No such file" can only come from walking the path in smaller steps.
  for (int i = 0; i < 298'000; ++i) far += "a/";
  const std::string relative = "Use a relative project path without '..' or '.git'. Use '.' for the attached project "
                               "root (for example, list_files with {\"path\":\".\"}).";
  const std::string missing = "No such file or directory (os error 2)";
  struct Case {
    std::string path;
    std::string failure;  // "" when the file is made
    fs::path made;        // where it is then, below the root
  };
  // The path's text is judged before any folder is looked at: "out/../x" is refused for its "..",
  // not for the link, and far + "../x" for the same reason although its folders do not exist. A
  // link such as "up" is followed and then judged by where it leads, so "up/z" lands one folder
  // above the deepest. The long paths fail at the first missing folder, whether that comes at once
  // ("b/") or after 1,000 existing ones.
  const Case cases[] = {
      {deep + "x", "", deep + "x"},
      {"./" + deep + "/./y", "", deep + "y"},
      {deep + "up/z", "", deep + "../z"},
      {deep + "out/x", "The path points outside the project or into .git.", {}},
      {deep + "out/../x", relative, {}},
      {deep + ".git/x", relative, {}},
      {deep + "missing/x", missing, {}},
      {deep + far + "x", missing, {}},
      {far + "x", missing, {}},
      {"b/" + far + "x", missing, {}},
      {far + "../x", relative, {}},
  };
  for (const Case& c : cases) {
    // Only the last 40 bytes go into failure messages, since a path may be 600,000 bytes long.
    const std::string shown = c.path.substr(c.path.size() > 40 ? c.path.size() - 40 : 0);
    const auto out = p.call("create_file", json::dump(json::Value{{"path", c.path}, {"content", "deep"}}));
    EXPECT_EQ(failure_of(out), c.failure) << shown;
    if (c.failure.empty()) {
      EXPECT_EQ(read_file(p.root / c.made), "deep") << shown;
      // The path is reported as given, not in its resolved form.
      EXPECT_EQ(out.output["created"], c.path) << shown;
    }
  }
  EXPECT_TRUE(fs::is_empty(p.outside));
  EXPECT_TRUE(fs::is_empty(p.root / deep / ".git"));
  EXPECT_TRUE(temporary_files(p.root / deep).empty());

  // A turn's worth of such calls answers at once (each took seconds when
  // the folder's path was rebuilt by copy for every component).
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(failure_of(p.call("create_file", json::dump(json::Value{{"path", deep + far + "x"}, {"content", ""}}))),
              missing);
  // The limit is wide so that a slow machine passes; it is there to catch work that grows faster
  // than the path's length.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(EditFile, ReplacesExactlyOneOccurrence) {
  Project p;
  p.write("aaa.txt", "aaa");
  // "aa" matches at 0 and the search resumes at 2, where only "a" is left. That is one match, and
  // replacing it gives "ba".
  auto out = p.call("edit_file", R"({"path":"aaa.txt","old_text":"aa","new_text":"b"})");
  ASSERT_FALSE(out.failed()) << json::dump(out.output);
  EXPECT_EQ(json::dump(out.output), R"({"edited":"aaa.txt","removed":"aa","added":"b"})");
  EXPECT_EQ(read_file(p.root / "aaa.txt"), "ba");

  p.write("three.txt", "aaa");
  const std::string once =
      "old_text must match exactly once. Use literal file text without read_file's display-only line numbers; "
      "read again and include more context.";
  // Too many matches and none at all give the same message: "a" occurs three times here, "zz" not
  // once.
  EXPECT_EQ(failure_of(p.call("edit_file", R"({"path":"three.txt","old_text":"a","new_text":"b"})")), once);
  EXPECT_EQ(failure_of(p.call("edit_file", R"({"path":"three.txt","old_text":"zz","new_text":"b"})")), once);
  // The path "../x" would be refused too, so this message shows that old_text is checked first.
  EXPECT_EQ(failure_of(p.call("edit_file", R"({"path":"../x","old_text":"","new_text":"b"})")),
            "old_text must not be empty.");
  EXPECT_EQ(failure_of(p.call("edit_file", R"({"path":".","old_text":"a","new_text":"b"})")),
            "Choose a regular file.");
  EXPECT_EQ(read_file(p.root / "three.txt"), "aaa");

  // Echoes are bounded; the edit is not.
  const std::string long_text(5'000, 'n');
  // The 5,000 bytes come back as 4,096 plus the marker, while the file receives all of them.
  out = p.call("edit_file", R"({"path":"three.txt","old_text":"aaa","new_text":")" + long_text + "\"}");
  EXPECT_EQ(out.output["added"], std::string(4'096, 'n') + "\n[output truncated]");
  EXPECT_EQ(read_file(p.root / "three.txt"), long_text);
  EXPECT_TRUE(temporary_files(p.root).empty());
}

// Occurrences are counted from the start, each search resuming after the
// previous match, so they never overlap; the one match is replaced where
// it stands.
TEST(EditFile, MatchesAreCountedWithoutOverlap) {
  // An empty "edited" stands for failure, so no case here can expect an edit that leaves the file
  // empty.
  struct Case {
    std::string text, old_text, new_text;
    std::string edited;  // "" when the call fails
  };
  const std::string big(200'000, 'a');
  // In "ababa" the match at 0 makes the search resume at 3, where "ba" is too short, so it counts
  // once; in "abababa" it finds a second at 4. In "aaaab" the match starts at 2, after two partial
  // ones, giving "aaX". The long cases do the same at size: 199,999 letters and "b" first match at
  // 1, which leaves one "a" before the "c", and a pattern one byte longer than the text cannot
  // match.
  const Case cases[] = {
      {"aaa", "aa", "b", "ba"},
      {"aaaa", "aa", "b", ""},
      {"ababa", "aba", "X", "Xba"},       // overlapping, there would be two
      {"abababa", "aba", "X", ""},        // two apart, one overlapping between
      {"aaaab", "aab", "X", "aaX"},       // partial matches before the one
      {"abcabcabd", "abcabd", "-", "abc-"},
      {"abcab", "abcabd", "-", ""},       // longer than the rest of the text
      {"ab", "abc", "-", ""},             // longer than the text
      {"x.x.x", "x", "y", ""},
      {"abc", "abd", "-", ""},
      {"a\nb\r\nc", "\r\n", "\n", "a\nb\nc"},
      {"h\xC3\xA9llo h\xC3\xA8llo", "\xC3\xA9", "e", "hello h\xC3\xA8llo"},
      {"start middle end", "start", "", " middle end"},
      {"start middle end", "end", "END", "start middle END"},
      {big + "b", big + "b", "c", "c"},
      {big + "b" + big, big.substr(1) + "b", "c", "ac" + big},
      {big + "b", "a" + big + "b", "c", ""},
  };
  const std::string once =
      "old_text must match exactly once. Use literal file text without read_file's display-only line numbers; "
      "read again and include more context.";
  Project p;
  for (const Case& c : cases) {
    // Twenty characters are enough to tell the cases apart without printing 200,000.
    const std::string shown = c.text.substr(0, 20) + " / " + c.old_text.substr(0, 20);
    p.write("f.txt", c.text);
    const json::Value args{{"path", "f.txt"}, {"old_text", c.old_text}, {"new_text", c.new_text}};
    const auto out = p.call("edit_file", json::dump(args));
    EXPECT_EQ(failure_of(out), c.edited.empty() ? once : "") << shown;
    // A refused edit must leave the file as it was written.
    EXPECT_EQ(read_file(p.root / "f.txt"), c.edited.empty() ? c.text : c.edited) << shown;
  }

  // Text that nearly matches at every place costs no more than a plain
  // miss: a turn of such calls on a file at the size bound answers at once
  // (each took about a second when every place was compared afresh).
  const std::string file(tovra::tools::kMaxFileBytes, 'a');
  // The file has no "b", so the search has to fail, yet at each of 262,144 starting places the
  // pattern agrees for 262,144 letters before its last byte differs. Comparing afresh would
  // multiply the two numbers.
  p.write("near.txt", file);
  const std::string args = json::dump(
      json::Value{{"path", "near.txt"}, {"old_text", std::string(file.size() / 2, 'a') + "b"}, {"new_text", "x"}});
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 28; ++i) EXPECT_EQ(failure_of(p.call("edit_file", args)), once);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(read_file(p.root / "near.txt"), file);
}

TEST(EditFile, KeepsPermissionsAndRefusesOversizedResults) {
  Project p;
  p.write("run.sh", "#!/bin/sh\necho hi\n");
  // The mode is 0741, an unusual one, so it can only survive if the edit carries it over and does
  // not fall back on a default or on the 0600 of new files.
  fs::permissions(p.root / "run.sh", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
  ASSERT_FALSE(p.call("edit_file", R"({"path":"run.sh","old_text":"hi","new_text":"ho"})").failed());
  EXPECT_EQ(fs::status(p.root / "run.sh").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);

  // With the "X" the file is exactly at the limit. "YY" would make it one byte too long and is
  // refused with the file untouched, while "Y" keeps the size and passes, so the bound is on the
  // result of the edit.
  const std::string body(tovra::tools::kMaxFileBytes - 1, 'q');
  p.write("big.txt", body + "X");
  EXPECT_EQ(failure_of(p.call("edit_file", R"({"path":"big.txt","old_text":"X","new_text":"YY"})")),
            "Edited file exceeds the 512 KiB limit.");
  EXPECT_EQ(read_file(p.root / "big.txt"), body + "X");
  EXPECT_FALSE(p.call("edit_file", R"({"path":"big.txt","old_text":"X","new_text":"Y"})").failed());

  // A link inside the project edits the file it points to, which stays a file.
  p.write("real.txt", "one");
  fs::create_symlink("real.txt", p.root / "alias.txt");
  ASSERT_FALSE(p.call("edit_file", R"({"path":"alias.txt","old_text":"one","new_text":"two"})").failed());
  EXPECT_EQ(read_file(p.root / "real.txt"), "two");
  EXPECT_TRUE(fs::is_symlink(p.root / "alias.txt"));
  EXPECT_TRUE(temporary_files(p.root).empty());
}

}  // namespace
