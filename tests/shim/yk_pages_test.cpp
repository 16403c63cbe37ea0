// The large buffers of a loaded model's context in transparent huge pages:
// when the system offers them, and as /proc/self/smaps sees a loaded model's
// memory, with them and without.
#include "yk_pages.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/gguf_models.h"
#include "common/processes.h"
#include "common/temp_dir.h"
#include "support/json.h"
#include "yk.h"

namespace {

using tovra::test::qwen_chat_flags;
using tovra::test::TempDir;
namespace json = tovra::json;

constexpr size_t kHuge = size_t{2} << 20;

// Turns transparent huge pages off for this process (as PR_SET_THP_DISABLE
// does) for the life of the object.
struct HugePagesOffForProcess {
  HugePagesOffForProcess() { EXPECT_EQ(prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0), 0); }
  ~HugePagesOffForProcess() { prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0); }
};

TEST(ShimHugePages, OfferedWhereTheSystemsModeGivesThemToAdvisedMemory) {
  TempDir dir;
  const struct {
    const char* file;  // null: no such file
    bool offered;
  } cases[] = {
      {"always [madvise] never\n", true},
      {"[always] madvise never\n", true},
      {"always madvise [never]\n", false},
      {"always madvise never\n", false},
      {"always [madvise never\n", false},
      {"", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(no file)");
    yk_pages::Places places{(dir / "enabled").string()};
    std::filesystem::remove(places.enabled);
    if (c.file) std::ofstream(places.enabled) << c.file;
    EXPECT_EQ(yk_pages::huge_pages_offered(places), c.offered);
    if (c.offered) {
      HugePagesOffForProcess off;
      EXPECT_FALSE(yk_pages::huge_pages_offered(places));
    }
  }
}

// What the tests read of one mapping of /proc/self/smaps.
struct Mapping {
  uintptr_t start = 0, end = 0;
  bool advised = false;   // VmFlags "hg": madvise(MADV_HUGEPAGE)
  bool eligible = false;  // "THPeligible: 1"
};

std::vector<Mapping> mappings() {
  std::vector<Mapping> out;
  std::ifstream in("/proc/self/smaps");
  for (std::string line; std::getline(in, line);) {
    uintptr_t a = 0, b = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> a >> dash >> b && dash == '-' && line.find(':') > line.find(' ')) {
      out.push_back({a, b});
    } else if (!out.empty() && line.rfind("VmFlags:", 0) == 0) {
      out.back().advised = (line + " ").find(" hg ") != std::string::npos;
    } else if (!out.empty() && line.rfind("THPeligible:", 0) == 0) {
      out.back().eligible = line.find('1') != std::string::npos;
    }
  }
  return out;
}

// The bytes of every mapping advised for huge pages; each must start and
// end on a huge page and be eligible for them, else `failed` says which not.
size_t advised_bytes(std::ostream& failed) {
  size_t bytes = 0;
  for (const Mapping& m : mappings()) {
    if (!m.advised) continue;
    if (m.start % kHuge != 0 || m.end % kHuge != 0 || !m.eligible) {
      failed << std::hex << m.start << "-" << m.end << std::dec << (m.eligible ? "" : " not eligible") << "; ";
    }
    bytes += m.end - m.start;
  }
  return bytes;
}

// Whether the system hands out huge pages to advised memory: its mode is not
// "never" (read here, not through the shim).
bool system_offers_huge_pages() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string line;
  return std::getline(in, line) && line.find('[') != std::string::npos && line.find("[never]") == std::string::npos;
}

// A scripted chat model whose F16 cache at 8192 cells is 8 MiB: 4 layers of
// K and V, 64 values a cell each.
constexpr int32_t kCells = 8192;
constexpr size_t kCacheBytes = size_t{4} * 2 * kCells * 64 * 2;

std::string chat_model(const TempDir& dir) {
  std::vector<std::string> flags = qwen_chat_flags({"Hello", " world"});
  flags.insert(flags.end(), {"--layers", "4", "--embd", "64", "--heads", "2"});
  return tovra::test::make_gguf(dir.path(), "hello.gguf", flags);
}

std::string answer(yk_model* m) {
  const std::string request = R"({"messages":[{"role":"user","content":"Hi"}],"limit":8})";
  char* out = yk_chat(m, request.c_str(), nullptr, nullptr, [](void*, const char*) { return true; }, nullptr);
  const json::Value r = json::parse(out);
  yk_string_free(out);
  return r.value("content", json::Value("(no content)")).get<std::string>();
}

// Loads `path`, checks the advised memory the load added (at least the
// cache's size where `advised`, else none), that the model answers, and that
// freeing it takes the advised memory back. Returns what failed.
std::string load_and_check(const std::string& path, bool advised) {
  std::ostringstream failed;
  const size_t before = advised_bytes(failed);
  char* error = nullptr;
  yk_model* m = yk_model_load(path.c_str(), kCells, true, nullptr, nullptr, &error);
  if (m == nullptr) {
    failed << "load failed: " << (error ? error : "");
    yk_string_free(error);
    return failed.str();
  }
  const size_t added = advised_bytes(failed) - before;
  if (advised && added < kCacheBytes) failed << "advised " << added << " bytes, fewer than the cache's; ";
  if (!advised && added != 0) failed << "advised " << added << " bytes without huge pages; ";
  if (const std::string a = answer(m); a != "Hello world") failed << "answered " << a << "; ";
  // A second call reads the same cache, now used and wiped.
  if (const std::string a = answer(m); a != "Hello world") failed << "then answered " << a << "; ";
  yk_model_free(m);
  if (advised_bytes(failed) != before) failed << "the advised memory outlived the model; ";
  return failed.str();
}

TEST(ShimHugePages, AContextsCacheLiesInAdvisedHugePagesFreedWithTheModel) {
  TempDir dir;
  const std::string path = chat_model(dir);
  ASSERT_FALSE(path.empty());
  // Where the system has none, the load is the usual one all the same.
  EXPECT_EQ(load_and_check(path, system_offers_huge_pages()), "");
  {
    HugePagesOffForProcess off;
    EXPECT_EQ(load_and_check(path, false), "");
  }
  EXPECT_EQ(load_and_check(path, system_offers_huge_pages()), "");
}

// The same for a user without privileges, in a process of its own.
[[noreturn]] void load_and_check_unprivileged(const std::string& path) {
  if (geteuid() == 0) {
    const gid_t nobody = tovra::test::kNobody;
    if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
        setresuid(nobody, nobody, nobody) != 0) {
      std::_Exit(2);
    }
    // A changed user makes the process undumpable, and its /proc files
    // root's.
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  }
  const std::string failed = load_and_check(path, system_offers_huge_pages());
  std::fputs(failed.c_str(), stderr);
  std::_Exit(failed.empty() ? 0 : 1);
}

TEST(ShimHugePagesDeathTest, AUserWithoutPrivilegesGetsThemToo) {
  TempDir dir;
  const std::string path = chat_model(dir);
  ASSERT_FALSE(path.empty());
  tovra::test::give_to_unprivileged(dir.path());
  EXPECT_EXIT(load_and_check_unprivileged(path), ::testing::ExitedWithCode(0), "");
}

}  // namespace
