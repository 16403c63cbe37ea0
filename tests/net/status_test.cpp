/*
 * Checks the text that status_text() gives for a code: number and phrase for a known one, number
 * and a fixed placeholder for an unknown one.
 */
#include "net/status.h"

#include <gtest/gtest.h>

namespace tovra::net {
namespace {

TEST(StatusText, NamesCodeAndPhrase) {
  const std::pair<int, const char*> cases[] = {
      {200, "200 OK"},
      {203, "203 Non Authoritative Information"},
      {302, "302 Found"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {413, "413 Payload Too Large"},
      {414, "414 URI Too Long"},
      {416, "416 Range Not Satisfiable"},
      {418, "418 I'm a teapot"},
      {422, "422 Unprocessable Entity"},
      {429, "429 Too Many Requests"},
      {503, "503 Service Unavailable"},
      {511, "511 Network Authentication Required"},
      // Codes outside the registry, including gaps inside its ranges.
      {306, "306 <unknown status code>"},
      {419, "419 <unknown status code>"},
      {509, "509 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  // The loop goes on after a mismatch, and the streamed code tells which row failed.
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text) << code;
}

}  // namespace
}  // namespace tovra::net
