// libFuzzer target for the loopback server's request reader and router: the
// first byte of the input picks the size of the reads that hand out the
// rest, as a client's packets would. Whatever arrives, reading ends in a
// request or an error text; a request is checked for its origin, routed, and
// a generation body is validated. A read never asks for more than 4096 bytes
// and an accepted request never breaks the limits it was read under.
//
// Built and run by `tests/fuzz/run ollama_request` (clang with
// -fsanitize=fuzzer,address,undefined); not part of the normal build or CI.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "local/ollama/api.h"
#include "local/ollama/http.h"
#include "support/error.h"

namespace {

namespace ollama = tovra::local::ollama;

class Packets : public ollama::Stream {
 public:
  Packets(std::string_view data, size_t packet) : data_(data), packet_(packet) {}
  size_t read(std::span<char> buf) override {
    if (buf.size() > ollama::kReadChunk) std::abort();
    const size_t n = std::min({buf.size(), packet_, data_.size()});
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }
  void write(std::string_view) override {}

 private:
  std::string_view data_;
  size_t packet_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const size_t packet = data[0] == 0 ? 4096 : data[0];
  Packets stream(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), packet);
  ollama::HttpRequest request;
  try {
    request = ollama::read_request(stream);
  } catch (const tovra::Error& e) {
    if (e.message().empty()) std::abort();
    return 0;
  }
  if (request.body.size() > ollama::kMaxBody) std::abort();
  (void)ollama::loopback_client(request);
  if (ollama::route(request.method, request.path) != ollama::Route::generation) return 0;
  try {
    const ollama::GenerationRequest r = ollama::parse_request(request.path, request.body);
    if (r.model.empty() || r.model.size() > 128 || r.messages.empty()) std::abort();
    if (r.num_ctx < 256 || r.num_ctx > 8192 || r.num_predict < 1 || r.num_predict > 2048) std::abort();
    size_t total = 0;
    for (const auto& m : r.messages) total += m.content.size();
    if (total > 131072) std::abort();
  } catch (const tovra::Error& e) {
    if (e.message().empty()) std::abort();
  }
  return 0;
}
