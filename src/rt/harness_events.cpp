#include "rt/harness_events.h"

#include "support/json_write.h"
#include "support/text.h"

namespace tovra::harness_client {

nlohmann::ordered_json terminal(const std::optional<Error>& outcome) {
  nlohmann::ordered_json event = nlohmann::ordered_json::object();
  if (!outcome) {
    event["type"] = "result";
    event["result"] = nlohmann::ordered_json::object();
  } else {
    event["type"] = "error";
    event["message"] = outcome->message();
  }
  return event;
}

}  // namespace tovra::harness_client

namespace tovra::harness {

namespace {

// The bytes of the UTF-8 character that starts with `lead`.
std::size_t utf8_length(unsigned char lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

// The lines, each with its newline, that write the "delta" event `event`
// as pieces of its text within harness_client::kEventLineLimit; empty when
// `event` is no delta with a text or its other members leave no room for
// a character. Time linear in the text.
std::string delta_lines(const json::Value& event) {
  if (!event.is_object()) return {};
  auto type = event.find("type");
  auto member = event.find("text");
  if (type == event.end() || *type != "delta" || member == event.end() || !member->is_string()) return {};
  const std::string& given = member->get_ref<const std::string&>();
  const std::string lossy = text::is_utf8(given) ? std::string() : text::utf8_lossy(given);
  const std::string& text = lossy.empty() ? given : lossy;

  // The event with an empty text (the long one is not copied): each piece's
  // line is this line's length plus the piece's escaped length.
  json::Value piece = json::Value::object();
  for (auto it = event.begin(); it != event.end(); ++it) piece[it.key()] = it == member ? json::Value("") : *it;
  const std::size_t framing = json::dump_line(piece).size() + 1;
  // 6 bytes: the longest escape, and more than a 4-byte character.
  if (framing + 6 > harness_client::kEventLineLimit) return {};
  const std::size_t room = harness_client::kEventLineLimit - framing;

  // The escaped text as write_string writes it, walked beside the text: a
  // character is either written as it is or as one escape, which starts with
  // a backslash and is 6 bytes long when it is \uXXXX, else 2.
  std::string escaped;
  json::write_string(escaped, text, json::Controls::lines);
  const std::string_view body = std::string_view(escaped).substr(1, escaped.size() - 2);
  std::string lines;
  const auto write_piece = [&](std::size_t from, std::size_t to) {
    piece["text"] = text.substr(from, to - from);
    lines += json::dump_line(piece);
    lines += '\n';
  };
  std::size_t from = 0, used = 0;
  for (std::size_t i = 0, j = 0; i < text.size();) {
    const std::size_t raw = utf8_length(static_cast<unsigned char>(text[i]));
    const std::size_t written = body[j] != '\\' ? raw : body[j + 1] == 'u' ? 6 : 2;
    if (used + written > room) {
      write_piece(from, i);
      from = i;
      used = 0;
    }
    used += written;
    i += raw;
    j += written;
  }
  write_piece(from, text.size());
  return lines;
}

}  // namespace

void emit_to(rt::Output& out, const nlohmann::ordered_json& event) noexcept {
  try {
    std::string line = json::dump_line(event);
    if (line.size() + 1 > harness_client::kEventLineLimit) {
      std::string lines = delta_lines(event);
      if (!lines.empty()) {
        out.write(lines);
        return;
      }
    }
    out.write_line(line);
  } catch (...) {
    // Out of memory while formatting: the event is dropped like a failed write.
  }
}

void emit(nlohmann::ordered_json event) noexcept { emit_to(rt::stdout_writer(), event); }

}  // namespace tovra::harness
