// libFuzzer target for the strict JSON reading core, through both readers
// built on it (tovra::json and mevaro_decision::strict_json): whatever the
// bytes, they must agree as agreement.h says (same decision, equal values,
// the same message apart from the wording each keeps), and a refusal names
// its place.
//
// Built and run by `tests/fuzz/run json` (clang with -fsanitize=fuzzer,
// address,undefined); not part of the normal build or CI.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "json_core/agreement.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string d = json_core_test::disagreement(text);
  if (!d.empty()) {
    std::fprintf(stderr, "readers disagree: %s\n", d.c_str());
    std::abort();
  }
  const auto t = json_core_test::tovra_parse(text);
  if (!t.ok && t.message.find(" at line ") == std::string::npos) {
    std::fprintf(stderr, "refusal without a place: %s\n", t.message.c_str());
    std::abort();
  }
  return 0;
}
