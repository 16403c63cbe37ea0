/*
 * Compiles a pattern with Oniguruma and walks it over UTF-8 text, collecting the byte range of
 * each match. The constructor sets the library up on first use and keeps the compiled pattern in
 * `re_` for the destructor to free. A search only reads that pattern and holds its match region in
 * a local, so concurrent searches share no mutable state here.
 */
#include "regex.h"

#include <mutex>
#include <oniguruma.h>

#include "errors.h"
#include "unicode.h"

namespace mevaro_tokenizer::detail {

namespace {
void init_onig() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encs[1] = {ONIG_ENCODING_UTF8};
    onig_initialize(encs, 1);
  });
}

struct RegionDeleter {
  void operator()(OnigRegion* r) const { onig_region_free(r, 1); }
};
}  // namespace

Regex::Regex(const std::string& pattern) {
  init_onig();
  regex_t* re = nullptr;
  OnigErrorInfo info;
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  int r = onig_new(&re, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                   ONIG_SYNTAX_DEFAULT, &info);
  if (r != ONIG_NORMAL) {
    OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(buf, r, &info);
    throw LoadError("invalid regex `" + pattern + "`: " + reinterpret_cast<char*>(buf));
  }
  re_ = re;
}

Regex::~Regex() {
  if (re_ != nullptr) onig_free(static_cast<regex_t*>(re_));
}

std::vector<std::pair<std::size_t, std::size_t>> Regex::find_all(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::unique_ptr<OnigRegion, RegionDeleter> region(onig_region_new());
  if (!region) throw std::bad_alloc();
  auto* re = static_cast<regex_t*>(re_);
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  std::size_t pos = 0;
  bool have_last = false;
  std::size_t last_end = 0;
  // The bound includes `text.size()`, so an empty match at the very end is still found.
  while (pos <= text.size()) {
    onig_region_clear(region.get());
    // The search starts at `pos` but gets the true `begin`, so lookbehind and anchors see the text
    // already passed.
    int r = onig_search(re, begin, end, begin + pos, end, region.get(), ONIG_OPTION_NONE);
    if (r == ONIG_MISMATCH) break;
    if (r < 0) throw EncodeError("regex search failed");
    auto s = static_cast<std::size_t>(region->beg[0]);
    auto e = static_cast<std::size_t>(region->end[0]);
    // For `a*` on "baa": (0,0) is kept, its repeat moves `pos` to 1, (1,3) is kept, and the empty
    // match at 3 ends the loop.
    if (s == e && have_last && last_end == e) {
      // Step over one character so an empty match cannot repeat forever.
      if (pos >= text.size()) break;
      std::size_t len = 1;
      decode_utf8(text, pos, len);
      pos += len;
      continue;
    }
    pos = e;
    have_last = true;
    last_end = e;
    out.emplace_back(s, e);
  }
  return out;
}

}  // namespace mevaro_tokenizer::detail
