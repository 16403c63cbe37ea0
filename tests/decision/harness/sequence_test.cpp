/*
 * Tests the rules for a resident session: which request ids are valid, in what order Sequence
 * admits requests, and how message lines are parsed. A Sequence is created with a model and a
 * session id, then admits numbered requests one after another, and a refused request must leave it
 * unchanged. Parsing is tested separately, for both the object and the array form of a line.
 */
#include "decision/harness/sequence.h"

#include <gtest/gtest.h>

#include "decision/harness/resident.h"

namespace {

using tovra::decision::DecisionRequest;
using tovra::decision::harness::ResidentMessage;
using tovra::decision::harness::Sequence;
using tovra::decision::harness::validate_resident_id;

// Returns only the message, or "" when nothing is thrown. Exceptions other than tovra::Error pass
// through and fail the test.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const tovra::Error& e) {
    return e.message();
  }
  return "";
}

DecisionRequest request(const std::string& model = "vesk-en") {
  return DecisionRequest::from_json_text(R"({"state":1,"model":")" + model +
                                         R"(","questions":{"q":{"type":"noul","instructions":"Is it?"}}})");
}

const char* const kIdError = "Resident request IDs require 1 to 128 bytes.";
const char* const kGeneration = "Resident requests require version 1 and the next generation, up to 64 requests.";

TEST(ResidentIds, BytesAndWhiteSpaceDecide) {
  std::string three_byte_43;
  // 43 characters of three bytes each: the limit of 128 counts bytes, not characters.
  for (int i = 0; i < 43; ++i) three_byte_43 += "\xe2\x82\xac";  // 129 bytes
  // Ids made up only of white space are refused, including the no-break space (c2 a0) and the
  // ideographic space (e3 80 80). A space between words is fine.
  const std::pair<std::string, bool> cases[] = {
      {std::string(128, 'a'), true}, {std::string(129, 'a'), false}, {three_byte_43, false},
      {"", false},  {"   ", false},  {"\t", false},   {"\xc2\xa0", false},  {"two words", true},
      {"\xe3\x80\x80", false}};
  for (const auto& [id, valid] : cases)
    EXPECT_EQ(error_of([&] { validate_resident_id(id); }), valid ? "" : kIdError) << id;
}

TEST(ResidentSequence, AdmitTestsRunInOrderAndARefusalChangesNothing) {
  Sequence s("vesk-en", "session");
  // Nothing has been admitted yet, so the last generation is 0 and only 1 is accepted next.
  EXPECT_EQ(error_of([&] { s.admit(1, "r", 0, request()); }), kGeneration);
  EXPECT_EQ(error_of([&] { s.admit(1, "r", 2, request()); }), kGeneration);
  EXPECT_EQ(error_of([&] { s.admit(2, "r", 1, request()); }), kGeneration);
  // The generation test comes before the replay test.
  EXPECT_EQ(error_of([&] { s.admit(1, "session", 2, request()); }), kGeneration);
  // The session's own id counts as already used from the start.
  EXPECT_EQ(error_of([&] { s.admit(1, "session", 1, request()); }), "Resident request IDs cannot be replayed.");
  // The model is compared case-sensitively.
  EXPECT_EQ(error_of([&] { s.admit(1, "r", 1, request("Vesk-en")); }),
            "Resident decisions cannot change the session model.");
  EXPECT_EQ(error_of([&] { s.admit(1, "", 1, request()); }), kIdError);
  auto invalid = request();
  // Emptied after parsing, so that admit() itself has to catch it.
  invalid.questions.clear();
  EXPECT_EQ(error_of([&] { s.admit(1, "r", 1, invalid); }), "Supply state and between 1 and 64 decision questions.");
  // A refused id is not marked as used, so a corrected request may use it again.
  EXPECT_FALSE(s.used("r"));
  EXPECT_EQ(s.last_generation(), 0u);

  for (std::uint64_t g = 1; g <= 64; ++g) s.admit(1, "r" + std::to_string(g), g, request());
  EXPECT_EQ(s.last_generation(), 64u);
  EXPECT_TRUE(s.used("r64"));
  // 65 would be the next generation, but it is past the limit of 64.
  EXPECT_EQ(error_of([&] { s.admit(1, "r65", 65, request()); }), kGeneration);
  EXPECT_EQ(error_of([] { Sequence("m", " "); }), kIdError);
}

TEST(ResidentMessages, TheThreeVariantsInBothFormsAndTheirRefusals) {
  // The line still carries its newline, which the parser accepts.
  auto open = ResidentMessage::from_json_text(
      R"({"id":"s","type":"open","version":1,"model":"vesk-en","modelStore":{"directory":"/m"}})" "\n");
  ASSERT_TRUE(std::holds_alternative<ResidentMessage::Open>(open.kind));
  EXPECT_EQ(std::get<ResidentMessage::Open>(open.kind).model_store.directory, "/m");

  // The array form gives the variant name and then the fields in order. The generation is 2^64 -
  // 1, the largest unsigned 64-bit value, and must survive without rounding. The question types
  // are numbers here: 0 is Noul and 2 is Score.
  auto evaluate = ResidentMessage::from_json_text(
      R"(["evaluate",1,"r",18446744073709551615,{"state":1,"model":"m","questions":{"a":{"type":0,"instructions":"i"},)"
      R"("b":{"type":2,"instructions":"i","criteria":["x","y"]}}}])");
  const auto& e = std::get<ResidentMessage::Evaluate>(evaluate.kind);
  EXPECT_EQ(e.generation, 18446744073709551615u);
  EXPECT_TRUE(std::holds_alternative<tovra::decision::Question::Noul>(e.request.questions.at("a").kind));
  EXPECT_TRUE(std::holds_alternative<tovra::decision::Question::Score>(e.request.questions.at("b").kind));

  auto shutdown = ResidentMessage::from_json_text(R"(["shutdown",1,"x"])");
  EXPECT_EQ(std::get<ResidentMessage::Shutdown>(shutdown.kind).id, "x");

  // Only the start of each message is compared. In the last case the length is 1 because the
  // variant name is not counted among the two expected elements.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"type":"shutdown","version":1,"id":"x","extra":1})", "unknown field `extra`, expected `version` or `id`"},
      {R"({"type":"shutdown","version":1})", "missing field `id`"},
      {R"({"type":"shutdown","version":256,"id":"x"})", "invalid value: integer `256`, expected u8"},
      {R"({"type":"close","version":1,"id":"x"})", "unknown variant `close`, expected one of `open`, `evaluate`, `shutdown`"},
      {R"({"type":"shutdown","version":1,"id":"x","id":"y"})", "duplicate field `id`"},
      {R"(["shutdown",1])", "invalid length 1, expected struct variant ResidentMessage::Shutdown with 2 elements"},
  };
  for (const auto& [line, message] : refused)
    EXPECT_TRUE(error_of([&] { ResidentMessage::from_json_text(line); }).starts_with(message)) << line;
  // Numeric question tags belong to the resident lines only.
  EXPECT_NE(error_of([] {
              DecisionRequest::from_json_text(R"({"state":1,"model":"m","questions":{"a":{"type":0,"instructions":"i"}}})");
            }),
            "");
}

}  // namespace
