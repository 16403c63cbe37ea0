// Another program's output read as the line readers that split where
// Python's str.splitlines() does: httpx's iter_lines() (the Python Ollama
// client) and Swift's AsyncLineSequence (the app reading a child's output).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace tovra::test {

// The lines of the UTF-8 `text` without their ends, split at \n, \r, \r\n,
// \v, \f, \x1c, \x1d, \x1e, U+0085, U+2028 and U+2029. A last line without
// an end counts; no empty line follows the final end.
inline std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0, i = 0;
  const auto cut = [&](std::size_t end_length) {
    lines.emplace_back(text.substr(start, i - start));
    i += end_length;
    start = i;
  };
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    const char c = text[i];
    if (rest.starts_with("\r\n")) cut(2);
    else if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\x1c' || c == '\x1d' || c == '\x1e') cut(1);
    else if (rest.starts_with("\xC2\x85")) cut(2);
    else if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) cut(3);
    else ++i;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

// split_lines(text), each line read as one JSON value; a line that is not
// whole JSON fails the test and is left out.
inline std::vector<json::Value> json_lines(std::string_view text) {
  std::vector<json::Value> values;
  for (const std::string& line : split_lines(text)) {
    try {
      values.push_back(json::parse(line));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not a whole JSON line: " << line << " (" << e.what() << ")";
    }
  }
  return values;
}

}  // namespace tovra::test
