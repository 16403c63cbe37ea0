/*
 * Assembles newline-terminated lines from a byte source through one fixed buffer. Both read_line
 * and try_read_line run the same loop, LineStep::run, which refills the buffer when it is used up,
 * moves bytes into line_ up to a newline, and checks size and then UTF-8. Since partial lines live
 * in the reader, not on the stack, either function can resume what the other began.
 */
#include "rt/line_reader.h"

#include <poll.h>

#include <cstring>

#include "support/error.h"
#include "support/text.h"

namespace tovra::harness_client {

// A capacity of 0 becomes 1, since an empty buffer could never receive a byte and would look like
// end of input.
BufReader::BufReader(std::unique_ptr<ByteSource> source, size_t capacity)
    : source_(std::move(source)), buf_(capacity ? capacity : 1) {}

std::string_view BufReader::fill_buf() {
  if (pos_ == len_) {
    // Reset before the read, so that a throwing source leaves the buffer empty and consistent.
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
  // Still valid after consume, which moves pos_ but leaves the bytes in place.
  return data[0];
}

rt::ReadySource BufReader::ready_source() const {
  return rt::ReadySource{source_->fd(), POLLIN, std::nullopt, [this] { return pos_ != len_; }};
}

namespace {

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  // The zero timeout makes this a pure check; hang-up and error also count as ready, so the
  // following read meets them.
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
      // Counts the newline: with limit 8 and 5 bytes collected, "ab\n" gives k = 3 and just fits.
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
        // A moved-from string has unspecified content, so the next line needs this explicit clear.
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

std::optional<std::string> utf8_error(std::string_view bytes) {
  if (auto err = text::check_utf8(bytes)) return err->message();
  return std::nullopt;
}

}  // namespace tovra::harness_client
