/*
 * Decides whether a model folder may be loaded, throwing at the first mismatch. The manifest's
 * files are measured and hashed first; then the serving contract is read whole, parsed and
 * compared with the constants and token texts that the prompt code uses. Small helpers turn failed
 * system calls into errors and own the descriptors, so a throw at any step still closes the file.
 */
#include "decision/local/dorvik/contract.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "decision/local/dorvik/prompt.h"
#include "rt/fd.h"
#include "support/error.h"
#include "support/json.h"
#include "support/sha256.h"

namespace tovra::decision::local::dorvik {
namespace {

// Taking the number as an argument means errno is read before building the text can change it.
[[noreturn]] void fail_os(int errnum) { throw Error(os_error_text(errnum)); }

rt::UniqueFd open_read(const std::filesystem::path& path) {
  int fd;
  // A signal can interrupt open before it succeeds; EINTR is therefore retried and not reported.
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) fail_os(errno);
  return rt::UniqueFd(fd);
}

// Reads at most `limit` bytes of `fd`, handing each chunk to `sink`; returns
// the count read.
template <class Sink>
std::uint64_t read_upto(int fd, std::uint64_t limit, Sink&& sink) {
  std::vector<char> buf(1 << 20);
  std::uint64_t total = 0;
  while (total < limit) {
    // The minimum is taken in 64 bits before the cast, so the result never exceeds the buffer.
    // With a limit of 1,500,000, a full first read takes 1,048,576 bytes and the next asks for
    // 451,424.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - total));
    // A read may return fewer bytes than asked for without being at the end; only 0 ends the file.
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_os(errno);
    }
    if (n == 0) break;
    // The view points into buf, which the next read overwrites, so a sink must use or copy the
    // bytes before it returns.
    sink(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
  return total;
}

void verify_file(const ModelFile& file, const std::filesystem::path& directory) {
  const std::filesystem::path path = directory / file.file;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) fail_os(errno);
  const std::string size_error = "Dorvik artifact has an invalid size: " + file.file;
  if (static_cast<std::uint64_t>(st.st_size) != file.size) throw Error(size_error);
  if (file.file.ends_with(".gguf")) return;
  // Hash no more than the checked size plus one byte: a file swapped for a
  // larger one in the meantime is reported, not read to its end.
  rt::UniqueFd fd = open_read(path);
  Sha256 digest;
  const std::uint64_t got = read_upto(fd.get(), file.size + 1, [&](std::string_view chunk) { digest.update(chunk); });
  // This catches change in both directions: for a size of 1000, a file cut to 900 counts 900 and a
  // grown one stops at 1001.
  if (got != file.size) throw Error(size_error);
  if (digest.hex() != file.sha256) throw Error("Dorvik artifact failed its pinned checksum: " + file.file);
}

std::string read_whole(const std::filesystem::path& path) {
  rt::UniqueFd fd = open_read(path);
  std::string out;
  read_upto(fd.get(), UINT64_MAX, [&](std::string_view chunk) { out.append(chunk); });
  return out;
}

// An integer written without fraction or exponent: the reader keeps those
// as integers and everything else as floats.
bool is_integer(const json::Value& v, std::uint64_t expected) {
  return v.is_number_unsigned() && v.get<std::uint64_t>() == expected;
}

}  // namespace

void verify_contract(const Manifest& manifest, const std::filesystem::path& directory) {
  for (const ModelFile& file : manifest.files) verify_file(file, directory);

  const json::Value contract = json::parse(read_whole(directory / kServingContract));
  // Stands in for a missing key, so that the lambda can return a reference. Being null, it equals
  // none of the expected values and fails the comparison like a wrong one.
  static const json::Value kAbsent;
  auto key = [&](const char* name) -> const json::Value& {
    if (!contract.is_object()) return kAbsent;
    auto it = contract.find(name);
    return it == contract.end() ? kAbsent : *it;
  };
  const bool adapter = key("schema_version") == json::Value(std::string(kSchema)) &&
                       key("decision_token_assignment") == json::Value("presented_slot") &&
                       is_integer(key("max_runtime_choices"), 255) && is_integer(key("null_token_index"), 255) &&
                       key("decision_prompt_enable_thinking") == json::Value(false);
  if (!adapter) throw Error("Dorvik serving contract does not match the pinned adapter.");

  const json::Value& tokens = key("decision_tokens");
  const json::Value& ids = key("decision_token_ids");
  // The sizes are settled here so that the loop can index both arrays without a range check.
  if (!tokens.is_array() || tokens.size() != kDecisionTokens || !ids.is_array() || ids.size() != kDecisionTokens)
    throw Error("Dorvik serving vocabulary is incomplete.");
  for (std::size_t i = 0; i < kDecisionTokens; ++i) {
    // Slot 7, for example, must hold the text "<|decision_007|>" and the id kFirstDecisionToken +
    // 7.
    const bool same = tokens[i] == json::Value(decision_tokens(i, i + 1)) && is_integer(ids[i], kFirstDecisionToken + i);
    if (!same) throw Error("Dorvik serving token mapping differs at slot " + std::to_string(i) + ".");
  }
}

}  // namespace tovra::decision::local::dorvik
