#include "provider/retry_delay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tovra::provider {
namespace {

using D = std::optional<Duration>;

D secs(std::uint64_t s, std::uint32_t n = 0) { return Duration{s, n}; }

TEST(RetryDelay, SecondsRoundToTheNearestNanosecondTiesToEven) {
  EXPECT_EQ(Duration::from_secs_f64(0), secs(0));
  EXPECT_EQ(Duration::from_secs_f64(1.5), secs(1, 500'000'000));
  EXPECT_EQ(Duration::from_secs_f64(0.1), secs(0, 100'000'000));
  // 2^-31 s is 0.465... ns and 3 * 2^-31 s 1.397 ns; 2^-30 s is 0.93 ns.
  EXPECT_EQ(Duration::from_secs_f64(std::ldexp(1.0, -31)), secs(0, 0));
  EXPECT_EQ(Duration::from_secs_f64(std::ldexp(1.0, -30)), secs(0, 1));
  // Exact ties: 1/1024 s is 976,562.5 ns, 3/1024 s 2,929,687.5 ns.
  EXPECT_EQ(Duration::from_secs_f64(1.0 / 1024), secs(0, 976'562));
  EXPECT_EQ(Duration::from_secs_f64(3.0 / 1024), secs(0, 2'929'688));
  EXPECT_EQ(Duration::from_secs_f64(1e9), secs(1'000'000'000));
  EXPECT_EQ(Duration::from_secs_f64(2251799813685248.5), secs(2251799813685248, 500'000'000));
  EXPECT_EQ(Duration::from_secs_f64(18446744073709549568.0), secs(18446744073709549568u));
  EXPECT_EQ(Duration::from_secs_f64(18446744073709551616.0), std::nullopt);
  EXPECT_EQ(Duration::from_secs_f64(-0.001), std::nullopt);
  EXPECT_EQ(Duration::from_secs_f64(INFINITY), std::nullopt);
  EXPECT_EQ(Duration::from_secs_f64(NAN), std::nullopt);
  EXPECT_EQ(Duration::from_secs_f64(5e-324), secs(0));
}

TEST(RetryDelay, DurationAtStart) {
  const std::pair<const char*, D> cases[] = {
      {"", std::nullopt},
      {" 5", std::nullopt},
      {"-5", std::nullopt},
      {"s5", std::nullopt},
      {".", std::nullopt},
      {"1.2.3s", std::nullopt},
      {"0", secs(0)},
      {"5", secs(5)},
      {"20", secs(20)},
      {"1.5s", secs(1, 500'000'000)},
      {".5", secs(0, 500'000'000)},
      {"5.", secs(5)},
      {"250ms", secs(0, 250'000'000)},
      {"5 MS", secs(0, 5'000'000)},
      {"3m", secs(180)},
      {"2 min", secs(120)},
      {"10 minutes.", secs(600)},
      {"7 sec", secs(7)},
      {"7,", secs(7)},
      {"12\u00a0s", secs(12)},
      // Read as what they say (not as minutes and seconds).
      {"1500 milliseconds", secs(1, 500'000'000)},
      {"1500 Millis", secs(1, 500'000'000)},
      {"3 hours", secs(10'800)},
      {"1h", secs(3'600)},
      {"99999999999999999999999", std::nullopt},
      {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
       secs(0)},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(duration_at_start(text), expected) << text;
}

TEST(RetryDelay, FromText) {
  const std::pair<const char*, D> cases[] = {
      {"Rate limit reached. Please try again in 20s.", secs(20)},
      {"Retry after 1.5 seconds", secs(1, 500'000'000)},
      // The first phrase wins even when the second comes first.
      {"retry after 9s, or try again in 2s", secs(2)},
      // A first phrase without a number falls back to the second.
      {"Try again in a moment; retry after 4", secs(4)},
      {"TRY AGAIN IN\t\t 250MS", secs(0, 250'000'000)},
      {"try again in a bit", std::nullopt},
      {"no hint here", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(retry_delay_from_text(text), expected) << text;
}

TEST(RetryDelay, FromProviderBody) {
  const std::pair<const char*, D> cases[] = {
      {R"({"error":{"message":"Rate limit reached. Please try again in 7.5s."}})", secs(7, 500'000'000)},
      {R"({"retry_after_ms":1200})", secs(1, 200'000'000)},
      {R"({"error":{"retry_after":"3"}})", secs(3)},
      {R"({"retry_after_ms":-5,"retry_after":2})", secs(2)},
      {R"({"retry_after_ms":"1500"})", secs(1, 500'000'000)},
      {R"({"retry_after_ms":"1500ms"})", secs(1, 500'000'000)},
      {R"({"retry_after_ms":"2s"})", secs(2)},
      {R"({"retry_after_ms":"1.5e3"})", secs(1, 500'000'000)},
      {R"({"retry_after":"1500"})", secs(1500)},
      {R"({"retry-after-ms":250.0})", secs(0, 250'000'000)},
      {R"({"error":{"retry-after-ms":"40"}})", secs(0, 40'000'000)},
      {R"({"retry_after_seconds":6})", secs(6)},
      {R"({"error":{"retry_after_seconds":6.25}})", secs(6, 250'000'000)},
      {R"({"retry-after":"8s"})", secs(8)},
      {R"({"error":{"retry-after":1}})", secs(1)},
      {R"({"message":"retry after 11"})", secs(11)},
      // Pointers in order: the milliseconds members come before seconds.
      {R"({"retry_after":9,"error":{"retry_after_ms":100}})", secs(0, 100'000'000)},
      // Other JSON types pass to the next pointer.
      {R"({"retry_after_ms":null,"retry_after":true,"error":{"retry_after":[1],"message":{"x":1}},"message":"try again in 5"})",
       secs(5)},
      // Nothing in the pointers: the whole text is searched.
      {R"({"note":"please try again in 4s"})", secs(4)},
      {"Too many requests, retry after 3 seconds", secs(3)},
      {R"({"error":{"code":429,"status":"RESOURCE_EXHAUSTED","details":[{"retryDelay":"53s"}]}})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(retry_delay_from_provider_body(text), expected) << text;
}

// A number too large for a double is no wait and one too small for it a
// zero wait, whichever way its exponent points, in every form the readers
// take. The header and text readers take only the leading digits and
// points ("1e-400" is 1 s there, "-1e-400" nothing, as "-0" is); a
// millisecond string that is no number falls back to them; a JSON number is
// what the JSON reader makes of it: an underflow reads as 0 (-0 when
// negative), an overflow makes the body no JSON, searched as text.
TEST(RetryDelay, NumbersTooLargeGiveNoWaitAndTooSmallZero) {
  const D none, zero = secs(0);
  struct Case {
    std::string number;
    D header, text, ms_string, s_string, ms_number, s_number;
  };
  const std::string nines(30, '9');
  const Case cases[] = {
      // Overflow. About 1e309: the exponent's sign says the opposite.
      {"1" + std::string(310, '0') + "e-1", none, none, none, none, none, none},
      {"1e400", secs(1), secs(1), secs(1), secs(1), none, none},
      {"1e+" + nines, secs(1), secs(1), secs(1), secs(1), none, none},
      {"1" + std::string(400, '0'), none, none, none, none, none, none},
      // Underflow. About 1e-396: the exponent's sign says the opposite.
      {"0." + std::string(400, '0') + "1e+5", zero, zero, zero, zero, zero, zero},
      {"1e-400", secs(1), secs(1), zero, secs(1), zero, zero},
      {"1e-" + nines, secs(1), secs(1), zero, secs(1), zero, zero},
      {"0." + std::string(400, '0') + "1", zero, zero, zero, zero, zero, zero},
      // Below half the smallest subnormal, then rounded up to it.
      {"2e-324", secs(2), secs(2), zero, secs(2), zero, zero},
      {"3e-324", secs(3), secs(3), zero, secs(3), zero, zero},
      // Subnormals written out.
      {"0." + std::string(320, '0') + "1", zero, zero, zero, zero, zero, zero},
      {"0." + std::string(310, '0') + "25", zero, zero, zero, zero, zero, zero},
      // -0 either way.
      {"-1e-400", none, none, zero, none, zero, zero},
      {"-0", none, none, zero, none, zero, zero},
      // All zeros is zero, never out of range.
      {"0." + std::string(400, '0'), zero, zero, zero, zero, zero, zero},
      {"0e400", zero, zero, zero, zero, zero, zero},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number.substr(0, 12) + "... (" + std::to_string(c.number.size()) + " bytes)");
    EXPECT_EQ(duration_at_start(c.number), c.header);
    EXPECT_EQ(retry_delay_from_text("Please try again in " + c.number), c.text);
    EXPECT_EQ(retry_delay_from_provider_body(R"({"error":{"message":"try again in )" + c.number + R"("}})"), c.text);
    EXPECT_EQ(retry_delay_from_provider_body(R"({"retry_after_ms":")" + c.number + R"("})"), c.ms_string);
    EXPECT_EQ(retry_delay_from_provider_body(R"({"retry_after":")" + c.number + R"("})"), c.s_string);
    EXPECT_EQ(retry_delay_from_provider_body(R"({"retry_after_ms":)" + c.number + "}"), c.ms_number);
    EXPECT_EQ(retry_delay_from_provider_body(R"({"retry_after":)" + c.number + "}"), c.s_number);
  }
}

}  // namespace
}  // namespace tovra::provider
