// The bounded line reader of the private newline-delimited protocols.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/private_stdin.h"
#include "rt/select.h"

namespace tovra::harness_client {

// A buffer in front of a ByteSource. One reader at a time (not thread-safe).
// Lines and single-byte reads share the one buffer, so bytes already
// buffered count as input that has arrived.
class BufReader {
 public:
  static constexpr size_t kCapacity = 8192;

  explicit BufReader(std::unique_ptr<ByteSource> source, size_t capacity = kCapacity);

  ByteSource& source() noexcept { return *source_; }

  // The buffered bytes not yet consumed.
  std::string_view buffered() const noexcept { return {buf_.data() + pos_, len_ - pos_}; }
  // If nothing is buffered, refills the buffer with one read of the source
  // (waiting cancellably). Returns the buffered bytes; empty means end of
  // input. Errors of the source pass through unchanged.
  std::string_view fill_buf();
  // Marks `n` buffered bytes (at most buffered().size()) as consumed.
  void consume(size_t n) noexcept;

  // Reads one byte (cancellably); nullopt at end of input.
  std::optional<char> read_byte();

  // Ready when bytes are buffered or the source is readable (or at its end,
  // or failed): a ready-source for rt::select. Valid while the reader lives.
  rt::ReadySource ready_source() const;

 private:
  friend struct LineStep;

  std::unique_ptr<ByteSource> source_;
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;
  std::string line_;  // the line collected so far, kept across cancelled reads
};

// Reads one line of at most `limit` bytes, its "\n" counted. Returns the line
// with its "\n" (and any "\r" before it), or nullopt when the input ended
// before any byte of a line. Throws tovra::Error with
//   "Protocol line exceeded its size limit." as soon as the buffered bytes of
//     the line pass `limit`, before its newline is seen (those bytes stay in
//     the buffer);
//   "Protocol ended in an incomplete line." at end of input inside a line;
//   the UTF-8 error ("invalid utf-8 sequence of 1 bytes from index 3") when
//     the line is not valid UTF-8;
//   the source's own error.
// Cancellable: a Cancelled leaves the bytes collected so far in the reader,
// and the next call goes on with the same line. After an error the stream is
// inside the rejected line; further reads are meaningless.
std::optional<std::string> read_line(BufReader& reader, size_t limit);

// What try_read_line found.
struct LineAttempt {
  enum Kind { line, end, pending } kind;
  std::string text;  // the line when kind == line
};

// As read_line, but never waits: it takes what the source has now and
// returns `pending` when the line is not complete yet (the bytes stay
// collected in the reader). For loops that wait on several sources with
// rt::select and the reader's ready_source().
LineAttempt try_read_line(BufReader& reader, size_t limit);

// The text of the first UTF-8 error in `bytes` ("invalid utf-8 sequence of 2
// bytes from index 5", "incomplete utf-8 byte sequence from index 7"), or
// nullopt if `bytes` is valid UTF-8.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace tovra::harness_client
