/*
 * Checks that the order drawn for a question's choices is the same as Python's for the same input.
 * A question name and the canonical JSON of its request give a 64-bit seed, the seed starts a
 * Twister, and its draws shuffle the indices 0 to n-1. Each stage is compared separately, by
 * worked examples and by golden cases, so a mismatch shows which stage went wrong.
 */
#include "decision/local/dorvik/order.h"

#include <gtest/gtest.h>

#include <mevaro_decision/pyjson.h>

#include "common/read_file.h"
#include "support/json.h"
#include "support/sha256.h"

namespace tovra::decision::local::dorvik {
namespace {

// Parsed on first use and then shared by the tests that read it.
const json::Value& goldens() {
  static const json::Value v = json::parse(test::read_file(TOVRA_FIXTURES_DIR "/dorvik/order-goldens.json"));
  return v;
}

std::vector<std::uint32_t> as_order(const json::Value& v) { return v.get<std::vector<std::uint32_t>>(); }

TEST(DorvikOrder, WorkedExamples) {
  // The two worked examples: the seed text, its digest, the seed and the order.
  const std::string urgent_request =
      R"({"model":"dorvik-v3.1-0.6b-f16","questions":{"urgent":{"criteria":null,"instructions":"The ticket needs action today.","type":"noul"}},"state":{"ticket":"Printer on floor 3 is jammed"}})";
  // The request is already canonical, with sorted keys and no spaces, and "question_name" sorts
  // before "request", so plain joining gives the canonical seed text.
  EXPECT_EQ(sha256_hex(R"({"question_name":"urgent","request":)" + urgent_request + "}"),
            "1097e95703d052fc81c89d6f2632186ee643cebddfa5060b84dc97097860b252");
  const std::uint64_t urgent = order_seed("urgent", urgent_request);
  EXPECT_EQ(urgent, 14273614689606307261u);
  // A shuffle may leave the order as it was, as it does here.
  EXPECT_EQ(seeded_order(urgent, 2), (std::vector<std::uint32_t>{0, 1}));

  // Written with "state" first, so it has to pass through dumps_canonical before it can be hashed.
  const json::Value route_request = json::parse(
      R"({"state":"Order 1182 arrived damaged.","model":"dorvik-v3.1-0.6b-f16","questions":{"route":{"type":"choice","instructions":"Which team handles this?","criteria":{"billing":{"scope":"refunds","tier":1},"shipping":{"scope":"carriers","tier":2},"support":{"scope":"everything else","tier":1}}}}})");
  const std::string route_text = mevaro_decision::pyjson::dumps_canonical(route_request);
  EXPECT_EQ(sha256_hex(R"({"question_name":"route","request":)" + route_text + "}"),
            "971e030e5b1a19bb714ff1f638e691bbbb161464dc63b2ec866c080b2981ac3d");
  const std::uint64_t route = order_seed("route", route_text);
  EXPECT_EQ(route, 11208279801671746044u);
  EXPECT_EQ(seeded_order(route, 3), (std::vector<std::uint32_t>{1, 2, 0}));

  // Another name or another request gives another seed.
  EXPECT_NE(order_seed("urgent2", urgent_request), urgent);
  // Even one added space changes the seed, so callers must pass exactly the canonical text.
  EXPECT_NE(order_seed("route", route_text + " "), route);
}

TEST(DorvikOrder, ShufflesEqualPython) {
  // Seeds at the one- and two-word key boundary, and random ones.
  const json::Value& cases = goldens().at("shuffles");
  // Keeps a cut-down or empty fixture from passing with hardly any cases run.
  ASSERT_GT(cases.size(), 100u);
  for (const auto& c : cases) {
    const auto seed = c.at("seed").get<std::uint64_t>();
    const auto n = c.at("n").get<std::size_t>();
    EXPECT_EQ(seeded_order(seed, n), as_order(c.at("order"))) << "seed " << seed << " n " << n;
  }
}

TEST(DorvikOrder, SeedsEqualPython) {
  // Canonical seed texts of requests with escapes and non-ASCII text.
  const json::Value& cases = goldens().at("seeds");
  ASSERT_GT(cases.size(), 50u);
  for (const auto& c : cases) {
    const std::string name = c.at("question_name").get<std::string>();
    const std::string request = mevaro_decision::pyjson::dumps_canonical(c.at("request"));
    json::Value seed_value = json::Value::object();
    // Put in before the name on purpose or not, the order does not matter: the canonical dump
    // sorts the keys.
    seed_value["request"] = c.at("request");
    seed_value["question_name"] = name;
    EXPECT_EQ(sha256_hex(mevaro_decision::pyjson::dumps_canonical(seed_value)), c.at("digest").get<std::string>());
    const std::uint64_t seed = order_seed(name, request);
    EXPECT_EQ(seed, c.at("seed").get<std::uint64_t>()) << name;
    EXPECT_EQ(seeded_order(seed, c.at("n").get<std::size_t>()), as_order(c.at("order"))) << name;
  }
}

TEST(DorvikOrder, FirstDrawsOfTheTwister) {
  // Python: random.Random(0).getrandbits(32) twice; a two-word key differs
  // from its low word alone.
  Twister zero = seeded_twister(0);
  EXPECT_EQ(zero.draw(), 3626764237u);
  EXPECT_EQ(zero.draw(), 1654615998u);
  // 1 << 32 has a low word of 0, so a key made from the low word alone would give the same draw as
  // seed 0.
  EXPECT_NE(seeded_twister(1ull << 32).draw(), seeded_twister(0).draw());
}

}  // namespace
}  // namespace tovra::decision::local::dorvik
