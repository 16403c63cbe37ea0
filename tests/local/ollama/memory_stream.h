// A Stream over bytes in memory, for the request reader's tests and its
// fuzz target: reads hand out the input in the given pieces, writes collect.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <utility>

#include "local/ollama/http.h"
#include "support/error.h"

namespace tovra::test {

class MemoryStream : public local::ollama::Stream {
 public:
  // Each piece is what one read may return at most; an empty piece ends
  // the stream early (as a half-close would), and after the last piece reads
  // give end of stream.
  explicit MemoryStream(std::deque<std::string> pieces) : pieces_(std::move(pieces)) {}
  explicit MemoryStream(std::string all) { pieces_.push_back(std::move(all)); }

  size_t read(std::span<char> buf) override {
    ++reads;
    if (pieces_.empty() || pieces_.front().empty()) return 0;
    std::string& piece = pieces_.front();
    const size_t n = std::min(buf.size(), piece.size());
    std::memcpy(buf.data(), piece.data(), n);
    piece.erase(0, n);
    if (piece.empty()) pieces_.pop_front();
    return n;
  }
  void write(std::string_view data) override {
    if (fail_writes) throw Error("Broken pipe (os error 32)");
    (sink ? *sink : written).append(data);
  }

  std::string written;
  std::string* sink = nullptr;  // when set, writes go here instead (outlives the stream)
  size_t reads = 0;
  bool fail_writes = false;

 private:
  std::deque<std::string> pieces_;
};

}  // namespace tovra::test
