// Differential test of the Python-compatible writer against Python itself:
// many random values go to one /usr/bin/python3 process in one batch, and
// every text it writes back must match ours byte for byte. Skipped when that
// interpreter is missing.
#include "mevaro_decision/pyjson.h"
#include "common/read_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "mevaro_decision/unicode.h"

namespace mevaro_decision::pyjson {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
// The seed is fixed, so a failing value turns up again on the next run.
constexpr std::uint64_t kSeed = 0x7a3c91e5d2b40f68;
constexpr int kFloats = 60000;
constexpr int kValues = 6000;

// The script reads one request from stdin and writes one answer. Integers outside -2^63 to 2^64 -
// 1 are read as floats, matching how nlohmann parses them; Python's unlimited integers would
// otherwise print differently. The printable characters are sent back as merged ranges to keep the
// answer short.
constexpr const char* kScript = R"PY(
import json, struct, sys, unicodedata
U64_MAX = 2**64 - 1
I64_MIN = -(2**63)
def parse_int(digits):
    v = int(digits)
    return v if I64_MIN <= v <= U64_MAX else float(digits)
req = json.load(sys.stdin)
out = {'unicode': unicodedata.unidata_version}
out['floats'] = [repr(struct.unpack('>d', bytes.fromhex(h))[0]) for h in req['floats']]
values = []
for text in req['values']:
    v = json.loads(text, parse_int=parse_int)
    values.append([json.dumps(v, ensure_ascii=True), json.dumps(v, ensure_ascii=False),
                   json.dumps(v, separators=(',', ':'), sort_keys=True, ensure_ascii=False), repr(v)])
out['values'] = values
ranges = []
for c in range(0x110000):
    if chr(c).isprintable():
        if ranges and ranges[-1][1] == c - 1:
            ranges[-1][1] = c
        else:
            ranges.append([c, c])
out['printable'] = ranges
json.dump(out, sys.stdout, ensure_ascii=True)
)PY";

// Floats travel as their bits, so no decimal conversion can blur the comparison. The 16 digits are
// zero-padded with the highest byte first, as the script's '>d' expects: 1.0 becomes
// 3ff0000000000000. The buffer has one more place for the terminator.
std::string hex_bits(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(bits));
  return buf;
}

// The result may be infinite or NaN; finite_double() filters those out.
double from_bits(std::uint64_t bits) {
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

// Every draw comes from one engine, so adding, removing or reordering a draw changes all values
// after it.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  std::uint64_t bits() { return rng_(); }
  // n must not be 0. The slight bias of the remainder does not matter here, and unlike the
  // standard distributions it gives the same numbers with every library.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  // Finite doubles from every region the repr rule distinguishes.
  double finite_double() {
    // Each round picks a region anew and ends only with a finite value.
    for (;;) {
      double x;
      switch (below(6)) {
        case 0:  // any bit pattern
          x = from_bits(bits());
          break;
        // The mask keeps the sign and the 52 fraction bits. Exponent 2047 is left out because it
        // stands for infinity and NaN; 0 gives zero or a subnormal.
        case 1: {  // uniform over binary exponents, subnormals included
          const std::uint64_t exponent = below(2047);
          x = from_bits((bits() & 0x800FFFFFFFFFFFFFull) | (exponent << 52));
          break;
        }
        // Python's repr switches to exponent form at 1e16 and below 1e-4. Up to four steps go at
        // random toward 0 or upward, so they can also cancel out.
        case 2: {  // a few ulps around the fixed/exponent switch points
          static const double kEdges[] = {1e16, 1e-4, 1e-5, 1e15, 1e17, 9.999999999999999e15};
          x = kEdges[below(6)];
          for (std::size_t steps = below(5); steps > 0; --steps) x = std::nextafter(x, below(2) ? 0.0 : 1e300);
          break;
        }
        case 3: {  // short decimals, where shortest digits and ties matter
          const double mantissa = static_cast<double>(below(2000001)) / std::pow(10.0, static_cast<double>(below(7)));
          x = mantissa * std::pow(10.0, static_cast<double>(static_cast<int>(below(40)) - 20));
          break;
        }
        // Dividing by a power of two, up to 2^11, is exact here, so many results have short binary
        // fractions.
        case 4:  // exact binary halves and integers near 2^53
          x = static_cast<double>(below(1ull << 54)) / static_cast<double>(1ull << below(12));
          break;
        // The bit patterns 0 to 4095 include zero, which the sign flip below can turn into -0.0.
        default: {  // smallest subnormals
          x = from_bits(below(4096));
          break;
        }
      }
      if (below(2)) x = -x;
      if (std::isfinite(x)) return x;
    }
  }

  // Surrogates are never returned, since they have no valid UTF-8 form. Only the range of case 3
  // contains them, and it draws again.
  char32_t code_point() {
    static const char32_t kSpecial[] = {'"', '\\', '\'', '/', 0x7F, 0x85, 0xA0, 0xAD, 0x200B, 0x200D, 0x2028,
                                        0x2029, 0xFEFF, 0xFFFE, 0xFFFF, 0xE000, 0x1F600, 0x1FAE8, 0xE0001,
                                        0x10FFFF, 0x3000, 0x0378};
    switch (below(8)) {
      case 0: return static_cast<char32_t>(0x20 + below(0x5F));
      case 1: return below(8) == 0 ? 0x7F : static_cast<char32_t>(below(0x20));
      case 2: return static_cast<char32_t>(0x80 + below(0x80));
      case 3: {
        char32_t c;
        do c = static_cast<char32_t>(0x100 + below(0xFF00)); while (c >= 0xD800 && c <= 0xDFFF);
        return c;
      }
      case 4: return static_cast<char32_t>(0x10000 + below(0x100000));
      case 5: return static_cast<char32_t>(0x300 + below(0x70));
      case 6: return kSpecial[below(sizeof kSpecial / sizeof kSpecial[0])];
      default: return static_cast<char32_t>(0x1F300 + below(0x800));
    }
  }

  std::string text() {
    std::string s;
    for (std::size_t n = below(13); n > 0; --n) unicode::append_utf8(s, code_point());
    return s;
  }

  Value value(int depth) {
    // At depth 0 the two container kinds drop out of the draw, which is what ends the recursion.
    const std::size_t kinds = depth > 0 ? 9 : 7;
    switch (below(kinds)) {
      case 0: return nullptr;
      case 1: return below(2) == 0;
      case 2: return static_cast<std::uint64_t>(below(3) == 0 ? bits() : below(1000));
      // Subtracting 1 after negating reaches the whole negative range without overflow: the
      // largest shifted value, 2^63 - 1, gives exactly -2^63.
      case 3: return -static_cast<std::int64_t>(below(3) == 0 ? (bits() >> 1) : below(1000)) - 1;
      case 4:
      case 5: return finite_double();
      case 6: return text();
      case 7: {
        Value a = Value::array();
        for (std::size_t n = below(5); n > 0; --n) a.push_back(value(depth - 1));
        return a;
      }
      default: {
        Value o = Value::object();
        // A repeated key overwrites the earlier entry, so the object can end up with fewer members
        // than drawn.
        for (std::size_t n = below(5); n > 0; --n) o[text()] = value(depth - 1);
        return o;
      }
    }
  }

 private:
  std::mt19937_64 rng_;
};

bool has_new_in_15(const std::string& s) {
  // The loop has no step of its own: decode_utf8() moves pos past the character it reads.
  for (std::size_t pos = 0; pos < s.size();)
    if (unicode::is_new_in_15(unicode::decode_utf8(s, pos))) return true;
  return false;
}

// The suite setup makes the random input and runs Python once; the tests then only compare against
// the stored answer. That is why the data is static.
class PythonDifferentialTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Only the suite's work is left out here; SetUp() makes the same check and marks each test as
    // skipped.
    if (access(kPython, X_OK) != 0) return;
    Generator gen(kSeed);
    Value request = Value::object();
    request["floats"] = Value::array();
    for (int i = 0; i < kFloats; ++i) {
      floats_.push_back(gen.finite_double());
      request["floats"].push_back(hex_bits(floats_.back()));
    }
    request["values"] = Value::array();
    for (int i = 0; i < kValues; ++i) {
      // nlohmann's own writer carries the value, so our writer is not its own oracle.
      const std::string text = gen.value(3).dump(-1, ' ', true);
      // The value is parsed back from the very text Python receives, so both sides start from the
      // same input.
      values_.push_back(Value::parse(text));
      request["values"].push_back(text);
    }

    // mkdtemp() writes the final name into its argument, so this must be a modifiable array.
    char dir_template[] = "/tmp/pyjson-diff-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::filesystem::path dir = dir_template;
    // Each stream is a temporary that closes at the end of its statement, so both files are
    // complete before the command runs.
    std::ofstream(dir / "check.py") << kScript;
    std::ofstream(dir / "in.json") << request.dump();
    const std::string command = std::string(kPython) + " " + (dir / "check.py").string() + " < " +
                                (dir / "in.json").string() + " > " + (dir / "out.json").string();
    const int status = std::system(command.c_str());
    const std::string body = tovra::test::read_file(dir / "out.json");
    // The directory goes before the status is asserted, because a failed assertion returns at once
    // and would leave it behind.
    std::filesystem::remove_all(dir);
    ASSERT_EQ(status, 0) << command;
    answer_ = Value::parse(body);
    // Set last, so after any failed step above the tests fail in SetUp() instead of comparing
    // against an empty answer.
    ran_ = true;
  }

  void SetUp() override {
    if (access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " not found";
    ASSERT_TRUE(ran_);
  }

  static inline bool ran_ = false;
  static inline std::vector<double> floats_;
  static inline std::vector<Value> values_;
  static inline Value answer_;
};

TEST_F(PythonDifferentialTest, FloatRepr) {
  const Value& expected = answer_["floats"];
  ASSERT_EQ(expected.size(), floats_.size());
  int failures = 0;
  // A systematic fault would hit thousands of values; the loop stops after 20 reports.
  for (std::size_t i = 0; i < floats_.size() && failures < 20; ++i) {
    const std::string ours = float_repr_upto(16, floats_[i]);
    if (ours != expected[i].get<std::string>()) {
      ++failures;
      ADD_FAILURE() << hex_bits(floats_[i]) << ": ours " << ours << ", python " << expected[i];
    }
  }
}

TEST_F(PythonDifferentialTest, DumpsAndRepr) {
  const Value& expected = answer_["values"];
  ASSERT_EQ(expected.size(), values_.size());
  int failures = 0;
  std::size_t repr_compared = 0;
  // The limit is tested once per value, and one value can fail several checks, so slightly more
  // than 20 reports are possible.
  for (std::size_t i = 0; i < values_.size() && failures < 20; ++i) {
    const Value& v = values_[i];
    const Value& e = expected[i];
    const std::string input = v.dump(-1, ' ', true);
    const auto check = [&](const std::string& what, const std::string& ours, const Value& theirs) {
      if (ours == theirs.get<std::string>()) return;
      ++failures;
      ADD_FAILURE() << what << " of " << input << "\n ours:   " << ours << "\n python: " << theirs.get<std::string>();
    };
    // The indices follow the order in which the script appends its four texts per value.
    check("dumps(ascii)", dumps(v, true), e[0]);
    check("dumps", dumps(v, false), e[1]);
    check("dumps_canonical", dumps_canonical(v), e[2]);
    // Python here may know an older Unicode than our table; its repr of a
    // character first assigned in 15.0 is not the truth.
    if (!has_new_in_15(dumps(v, false))) {
      check("repr", repr(v), e[3]);
      ++repr_compared;
    }
  }
  // Keeps the filter above from quietly skipping most of the work: more than half of the values
  // must have had their repr compared.
  EXPECT_GT(repr_compared, values_.size() / 2);
}

TEST_F(PythonDifferentialTest, PrintableTable) {
  // The ranges are inclusive at both ends and are expanded into one flag per code point.
  std::vector<bool> python(0x110000, false);
  for (const Value& r : answer_["printable"])
    for (std::uint32_t c = r[0]; c <= r[1].get<std::uint32_t>(); ++c) python[c] = true;
  // Only with exactly the same Unicode version are the characters new in 15.0 compared too;
  // otherwise they are passed over.
  const bool same_version = answer_["unicode"] == "15.0.0";
  int failures = 0;
  for (char32_t c = 0; c < 0x110000 && failures < 20; ++c) {
    if (!same_version && unicode::is_new_in_15(c)) continue;
    if (is_printable(c) != python[c]) {
      ++failures;
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c) << ": ours " << is_printable(c);
    }
  }
}

}  // namespace
}  // namespace mevaro_decision::pyjson
