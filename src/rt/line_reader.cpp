#include "rt/line_reader.h"

#include <poll.h>

#include <cstring>

#include "support/error.h"

namespace tovra::harness_client {

BufReader::BufReader(std::unique_ptr<ByteSource> source, size_t capacity)
    : source_(std::move(source)), buf_(capacity ? capacity : 1) {}

std::string_view BufReader::fill_buf() {
  if (pos_ == len_) {
    pos_ = len_ = 0;
    len_ = source_->read(std::span(buf_.data(), buf_.size()));
  }
  return buffered();
}

void BufReader::consume(size_t n) noexcept { pos_ = std::min(len_, pos_ + n); }

std::optional<char> BufReader::read_byte() {
  auto data = fill_buf();
  if (data.empty()) return std::nullopt;
  consume(1);
  return data[0];
}

rt::ReadySource BufReader::ready_source() const {
  return rt::ReadySource{source_->fd(), POLLIN, std::nullopt, [this] { return pos_ != len_; }};
}

namespace {

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

}  // namespace

struct LineStep {
  // Runs the line algorithm; with `may_wait` false returns pending instead
  // of waiting for the source.
  static LineAttempt run(BufReader& r, size_t limit, bool may_wait) {
    for (;;) {
      if (r.pos_ == r.len_) {
        if (!may_wait && !readable_now(r.source_->fd())) return {LineAttempt::pending, {}};
        r.fill_buf();
        if (r.pos_ == r.len_) {
          if (r.line_.empty()) return {LineAttempt::end, {}};
          r.line_.clear();
          throw Error("Protocol ended in an incomplete line.");
        }
      }
      const char* start = r.buf_.data() + r.pos_;
      size_t avail = r.len_ - r.pos_;
      const void* nl = std::memchr(start, '\n', avail);
      size_t k = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
      // Checked before copying, so an oversized line costs at most the bound.
      if (r.line_.size() + k > limit) {
        r.line_.clear();
        throw Error("Protocol line exceeded its size limit.");
      }
      r.line_.append(start, k);
      r.pos_ += k;
      if (nl) {
        std::string line = std::move(r.line_);
        r.line_.clear();
        if (auto bad = utf8_error(line)) throw Error(*bad);
        return {LineAttempt::line, std::move(line)};
      }
    }
  }
};

std::optional<std::string> read_line(BufReader& reader, size_t limit) {
  auto got = LineStep::run(reader, limit, true);
  if (got.kind == LineAttempt::end) return std::nullopt;
  return std::move(got.text);
}

LineAttempt try_read_line(BufReader& reader, size_t limit) { return LineStep::run(reader, limit, false); }

std::optional<std::string> utf8_error(std::string_view s) {
  auto cont = [&](size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t width = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    size_t bad = 0;  // length of the invalid sequence; 0 while it may be valid
    bool incomplete = false;
    if (width == 0) {
      bad = 1;
    } else if (i + 1 >= s.size()) {
      incomplete = true;
    } else {
      auto n = static_cast<unsigned char>(s[i + 1]);
      bool second_ok = width == 2   ? (n & 0xC0) == 0x80
                       : b == 0xE0  ? n >= 0xA0 && n <= 0xBF
                       : b == 0xED  ? n >= 0x80 && n <= 0x9F
                       : width == 3 ? (n & 0xC0) == 0x80
                       : b == 0xF0  ? n >= 0x90 && n <= 0xBF
                       : b == 0xF4  ? n >= 0x80 && n <= 0x8F
                                    : (n & 0xC0) == 0x80;
      if (!second_ok) {
        bad = 1;
      } else {
        for (size_t j = 2; j < width && !bad && !incomplete; ++j) {
          if (i + j >= s.size())
            incomplete = true;
          else if (!cont(i + j))
            bad = j;
        }
      }
    }
    if (incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    if (bad) return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " + std::to_string(i);
    i += width;
  }
  return std::nullopt;
}

}  // namespace tovra::harness_client
