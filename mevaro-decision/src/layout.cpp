/*
 * Lays out one row per question as cls, head, sep, options, sep, state, sep, where each option
 * starts with a mask token whose position is recorded as its marker. The state is tokenised apart
 * from the question, by encode_state, and its ids are passed to encode. Space is shared out in
 * order: options are shortened first, then the head, and the state gets what remains of max_len.
 */
#include "mevaro_decision/layout.h"

#include <algorithm>
#include <exception>
#include <new>

#include "json_util.h"
#include "mevaro_decision/unicode.h"

namespace mevaro_decision::layout {

namespace {

// An option keeps its marker plus at most this many text ids.
constexpr std::size_t kOptionTextIds = 48;
// Instructions keep at least this many ids whatever the options take.
constexpr std::int64_t kMinHeadIds = 8;

}  // namespace

std::string serialize_state(const Json& state) noexcept { return detail::text_of(state); }

// Blanks the mask token's text in caller input, so that it can't spell out an extra option marker.
std::string VeskLayout::scrub(std::string_view text) const noexcept {
  return detail::blank_out(text, special_tokens.mask_text);
}

Result<std::vector<std::uint32_t>> VeskLayout::encode_state(const TokenEncoder& encoder,
                                                            std::string_view state_text) const noexcept {
  try {
    return encoder.encode(scrub(state_text));
  } catch (const std::bad_alloc&) {
    return Error::invalid("out of memory");
  } catch (const std::exception& e) {
    return Error::tokenizer(e.what());
  }
}

Result<VeskRow> VeskLayout::encode(const TokenEncoder& encoder,
                                   const std::vector<std::uint32_t>& state_ids,
                                   const question::Question& question) const noexcept {
  try {
    const std::vector<std::string> option_texts = question.render_options();
    const std::size_t n = option_texts.size();

    std::string head_text(question::kind_name(question.kind));
    head_text += " question: ";
    head_text += scrub(question.instructions);
    auto head = encoder.encode(head_text);
    if (!head.ok()) return std::move(head).error();

    std::vector<std::vector<std::uint32_t>> options;
    options.reserve(n);
    std::size_t sum = 0;
    for (const auto& text : option_texts) {
      auto ids = encoder.encode(" " + scrub(text));
      if (!ids.ok()) return std::move(ids).error();
      std::vector<std::uint32_t> opt;
      // With its marker an option holds at most 49 ids at this stage.
      const std::size_t keep = std::min(ids->size(), kOptionTextIds);
      opt.reserve(keep + 1);
      opt.push_back(special_tokens.mask);
      opt.insert(opt.end(), ids->begin(), ids->begin() + static_cast<std::ptrdiff_t>(keep));
      sum += opt.size();
      options.push_back(std::move(opt));
    }

    // Signed arithmetic throughout: the options may exceed the budget.
    const auto head_max = static_cast<std::int64_t>(
        std::min<std::uint64_t>(head_max_len, static_cast<std::uint64_t>(INT64_MAX)));
    // What the options leave of head_max_len goes to the head; it may be negative.
    std::int64_t budget = head_max - static_cast<std::int64_t>(sum);
    if (budget < 16) {
      // When fewer than 16 ids are left for the head, every option is cut to an equal share,
      // marker included. With head_max_len 256 and 20 options of 49 ids, the cap is 240 / 20 = 12,
      // the sum 240 and the budget 16 again. The floor of 4 can push the sum past head_max_len
      // when there are many options.
      std::uint64_t cap = (head_max_len < 16 ? 0 : head_max_len - 16) / std::max<std::size_t>(n, 1);
      if (cap < 4) cap = 4;
      sum = 0;
      for (auto& opt : options) {
        if (opt.size() > cap) opt.resize(cap);
        sum += opt.size();
      }
      budget = head_max - static_cast<std::int64_t>(sum);
    }
    const std::size_t head_keep = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(head->size()), std::max(budget, kMinHeadIds)));

    VeskRow row;
    // The bound keeps a huge max_len from reserving a huge buffer up front.
    row.ids.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max_len, 1u << 20)));
    row.ids.push_back(special_tokens.cls);
    row.ids.insert(row.ids.end(), head->begin(), head->begin() + static_cast<std::ptrdiff_t>(head_keep));
    row.ids.push_back(special_tokens.sep);
    for (const auto& opt : options) {
      // Taken before the insert, so it is the index of this option's mask token.
      row.markers.push_back(row.ids.size());
      row.ids.insert(row.ids.end(), opt.begin(), opt.end());
    }
    const std::uint64_t before_sep = row.ids.size();
    row.ids.push_back(special_tokens.sep);

    // Counts both the separator just added and the final one after the state. With before_sep 100
    // and max_len 512, 410 ids are left for the state.
    const std::uint64_t used = before_sep + 2;
    const std::uint64_t room = max_len > used ? max_len - used : 0;
    const std::size_t state_keep =
        static_cast<std::size_t>(std::min<std::uint64_t>(room, state_ids.size()));
    row.ids.insert(row.ids.end(), state_ids.begin(),
                   state_ids.begin() + static_cast<std::ptrdiff_t>(state_keep));
    row.ids.push_back(special_tokens.sep);

    // The minimum sizes for head and options can still overrun max_len. The cut may remove
    // markers, and losing even one is reported as too many options.
    if (row.ids.size() > max_len) row.ids.resize(static_cast<std::size_t>(max_len));
    std::erase_if(row.markers, [&](std::uint64_t m) { return m >= max_len; });
    if (row.markers.size() != n) {
      return Error::too_many_options(std::string(), n, static_cast<std::size_t>(head_max_len));
    }
    row.truncated = state_ids.size() > room;
    return row;
  } catch (const std::bad_alloc&) {
    return Error::invalid("out of memory");
  } catch (const std::exception& e) {
    return Error::invalid(e.what());
  }
}

}  // namespace mevaro_decision::layout
