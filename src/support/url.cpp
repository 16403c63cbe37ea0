/*
 * Parses URL text into the fields of Url, edits those fields and writes them back as text.
 * Url::parse() first cleans the input, then UrlParser walks it as a state machine, moving its
 * index back whenever the next state has to see the same byte again. Hosts are handed to
 * url_detail::parse_host(), and bad input ends in fail(). Components are stored already
 * percent-encoded, so href() and pathname() only join them, and the editing methods must encode
 * whatever they add.
 */
#include "support/url.h"

#include "support/text.h"
#include "support/url_host.h"

namespace tovra {

using url_detail::fail;

namespace {

constexpr int kEof = -1;

// The percent-encode sets, each a superset of the one before it (apart from
// the fragment set, which only shares the C0 base).
enum class Set { kC0, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo, kForm };

// True when `c` must be percent-encoded. Bytes outside 0x20..0x7e are encoded in every set, which
// covers all parts of a non-ASCII character. "%" belongs to no set but kForm, so escapes already
// present in parsed input pass through unchanged.
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7e) return true;
  auto among = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case Set::kC0:
      return false;
    case Set::kFragment:
      return among(" \"<>`");
    case Set::kQuery:
      return among(" \"#<>");
    case Set::kSpecialQuery:
      return among(" \"#<>'");
    case Set::kPath:
      return among(" \"#<>?`{}");
    case Set::kUserinfo:
      return among(" \"#<>?`{}/:;=@[\\]^|");
    case Set::kForm:
      // The reverse of the other cases: this lists what may stay, and everything else is encoded.
      return !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || among("*-._"));
  }
  return true;
}

void encode_byte(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

void append_encoded(std::string& out, unsigned char c, Set set) {
  if (in_set(c, set)) {
    encode_byte(out, c);
  } else {
    out += static_cast<char>(c);
  }
}

void append_encoded(std::string& out, std::string_view in, Set set) {
  for (unsigned char c : in) append_encoded(out, c, set);
}

// These take an int so that kEof, which is -1, can be passed and matches no range.
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

using text::eq_ignore_ascii_case;

// Path segments are compared while still encoded, so the escaped spellings of a dot have to be
// recognised here and in double_dot().
bool single_dot(std::string_view s) { return s == "." || eq_ignore_ascii_case(s, "%2e"); }

bool double_dot(std::string_view s) {
  return s == ".." || eq_ignore_ascii_case(s, ".%2e") || eq_ignore_ascii_case(s, "%2e.") ||
         eq_ignore_ascii_case(s, "%2e%2e");
}

// Accepts "C|" as well as "C:"; the kPath state rewrites the bar to a colon, after which the
// normalized check holds.
bool windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool normalized_windows_drive_letter(std::string_view s) { return windows_drive_letter(s) && s[1] == ':'; }

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

}  // namespace

// "file" is special but has no default port, so it gets nothing, like an unknown scheme.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The basic URL parser's state machine, run over bytes of valid UTF-8. Every
// decision is made on ASCII bytes; other bytes are only copied or
// percent-encoded, which gives the same result as working on code points.
class UrlParser {
 public:
  // The base is kept as a pointer, so it must outlive run().
  UrlParser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  // Can be called once per parser, because url_ is moved out at the end. Each pass handles the
  // byte at p, with kEof standing for the position just past the input. A state that does --p
  // hands the same byte to the next state, and one that does ++p swallows a byte it has already
  // looked ahead at.
  Url run() {
    enum class State {
      kSchemeStart,
      kScheme,
      kNoScheme,
      kSpecialRelativeOrAuthority,
      kRelative,
      kRelativeSlash,
      kSpecialAuthoritySlashes,
      kSpecialAuthorityIgnoreSlashes,
      kPathOrAuthority,
      kAuthority,
      kHost,
      kPort,
      kFile,
      kFileSlash,
      kFileHost,
      kPathStart,
      kPath,
      kOpaquePath,
      kQuery,
      kFragment,
    };
    State state = State::kSchemeStart;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const ptrdiff_t n = static_cast<ptrdiff_t>(in_.size());
    // A "?" or "#" starts the query or the fragment; true if `c` was one.
    auto query_or_fragment = [&](int c) {
      if (c == '?') {
        url_.query_.emplace();
        state = State::kQuery;
      } else if (c == '#') {
        url_.fragment_.emplace();
        state = State::kFragment;
      } else {
        return false;
      }
      return true;
    };

    for (ptrdiff_t p = 0;; ++p) {
      const int c = p < n ? static_cast<unsigned char>(in_[p]) : kEof;
      auto remaining_starts = [&](char ch) { return p + 1 < n && in_[p + 1] == ch; };
      // Worked out before the switch, so a state that sets scheme_ during this pass still sees the
      // old value; kRelative therefore asks is_special() again.
      const bool special = url_.is_special();
      const bool slash = c == '/' || (special && c == '\\');

      switch (state) {
        case State::kSchemeStart:
          if (is_alpha(c)) {
            buffer += lower(c);
            state = State::kScheme;
          } else {
            // fail() must not return here: kNoScheme dereferences base_ without a check.
            if (!base_) fail("relative URL without a base");
            state = State::kNoScheme;
            --p;
          }
          break;

        case State::kScheme:
          if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer += lower(c);
          } else if (c == ':') {
            url_.scheme_ = std::move(buffer);
            buffer.clear();
            if (url_.scheme_ == "file") {
              state = State::kFile;
            } else if (url_.is_special() && base_ && base_->scheme_ == url_.scheme_) {
              state = State::kSpecialRelativeOrAuthority;
            } else if (url_.is_special()) {
              state = State::kSpecialAuthoritySlashes;
            } else if (remaining_starts('/')) {
              state = State::kPathOrAuthority;
              ++p;
            } else {
              // No slash after a non-special scheme, as in "mailto:a@b": the rest is one opaque
              // string, not a list of segments.
              url_.opaque_path_ = true;
              state = State::kOpaquePath;
            }
          } else {
            // With no base to resolve against, anything but "scheme:" fails.
            if (!base_) fail("relative URL without a base");
            // Not a scheme after all: start again, as a relative reference.
            buffer.clear();
            state = State::kNoScheme;
            // The loop's ++p brings this back to 0, so the whole input is read again.
            p = -1;
          }
          break;

        case State::kNoScheme:
          if (base_->opaque_path_) {
            // An opaque base has no segments to resolve against, so only "#..." works. An empty
            // reference fails too, since c is then kEof.
            if (c != '#') fail("relative URL with a base that cannot take one");
            url_.scheme_ = base_->scheme_;
            url_.opaque_path_ = true;
            url_.opaque_ = base_->opaque_;
            url_.query_ = base_->query_;
            url_.fragment_.emplace();
            state = State::kFragment;
          } else if (base_->scheme_ == "file") {
            // Nothing here resolves against local files.
            fail("relative URL with a file base");
          } else {
            state = State::kRelative;
            --p;
          }
          break;

        case State::kSpecialRelativeOrAuthority:
          if (c == '/' && remaining_starts('/')) {
            state = State::kSpecialAuthorityIgnoreSlashes;
            ++p;
          } else {
            state = State::kRelative;
            --p;
          }
          break;

        case State::kRelative: {
          url_.scheme_ = base_->scheme_;
          const bool base_special = url_.is_special();
          if (c == '/' || (base_special && c == '\\')) {
            state = State::kRelativeSlash;
          } else {
            copy_authority();
            // Start from the base's path and query, then drop what the reference replaces. Against
            // "/a/b?q", "#f" keeps both, "?x" gives "/a/b?x", and "c" loses the query and the last
            // segment to give "/a/c".
            url_.path_ = base_->path_;
            url_.query_ = base_->query_;
            if (!query_or_fragment(c) && c != kEof) {
              url_.query_.reset();
              shorten_path();
              state = State::kPath;
              --p;
            }
          }
          break;
        }

        case State::kRelativeSlash:
          if (special && (c == '/' || c == '\\')) {
            state = State::kSpecialAuthorityIgnoreSlashes;
          } else if (c == '/') {
            state = State::kAuthority;
          } else {
            // A single slash keeps the base's authority but not its path, which starts out empty
            // here. Stepping back lets kPath read the first byte after the slash.
            copy_authority();
            state = State::kPath;
            --p;
          }
          break;

        case State::kSpecialAuthoritySlashes:
          if (c == '/' && remaining_starts('/')) {
            ++p;
          } else {
            --p;
          }
          state = State::kSpecialAuthorityIgnoreSlashes;
          break;

        case State::kSpecialAuthorityIgnoreSlashes:
          if (c != '/' && c != '\\') {
            state = State::kAuthority;
            --p;
          }
          break;

        case State::kPathOrAuthority:
          if (c == '/') {
            state = State::kAuthority;
          } else {
            state = State::kPath;
            --p;
          }
          break;

        case State::kAuthority:
          if (c == '@') {
            // A further "@" shows that the previous one belonged to the credentials: "a@b@h" gives
            // the user name "a%40b" and the host "h".
            if (at_sign_seen) buffer.insert(0, "%40");
            at_sign_seen = true;
            for (unsigned char ch : buffer) {
              // Only the first colon separates user name from password; later ones are encoded, so
              // "u:p:q" has the password "p%3Aq".
              if (ch == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              append_encoded(password_token_seen ? url_.password_ : url_.username_, ch, Set::kUserinfo);
            }
            buffer.clear();
          } else if (c == kEof || slash || c == '?' || c == '#') {
            if (at_sign_seen && buffer.empty()) fail("empty host");
            p -= static_cast<ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::kHost;
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::kHost:
          // Colons inside brackets belong to an IPv6 address and do not start the port.
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) fail("empty host");
            set_host(buffer, !special);
            buffer.clear();
            state = State::kPort;
          } else if (c == kEof || slash || c == '?' || c == '#') {
            --p;
            if (special && buffer.empty()) fail("empty host");
            set_host(buffer, !special);
            buffer.clear();
            state = State::kPathStart;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer += static_cast<char>(c);
          }
          break;

        case State::kPort:
          if (is_digit(c)) {
            buffer += static_cast<char>(c);
          } else if (c == kEof || slash || c == '?' || c == '#') {
            // A colon with no digits is accepted and sets no port.
            if (!buffer.empty()) {
              uint32_t port = 0;
              for (char d : buffer) {
                port = port * 10 + static_cast<uint32_t>(d - '0');
                // Checked after each digit, so the value stays below 655360 and cannot overflow
                // however long the number is.
                if (port > 65535) fail("invalid port number");
              }
              if (default_port(url_.scheme_) == port) {
                url_.port_.reset();
              } else {
                url_.port_ = static_cast<uint16_t>(port);
              }
              buffer.clear();
            }
            state = State::kPathStart;
            --p;
          } else {
            fail("invalid port number");
          }
          break;

        case State::kFile:
          url_.host_kind_ = HostKind::kEmpty;
          url_.host_.clear();
          if (c == '/' || c == '\\') {
            state = State::kFileSlash;
          } else {
            state = State::kPath;
            --p;
          }
          break;

        case State::kFileSlash:
          if (c == '/' || c == '\\') {
            state = State::kFileHost;
          } else {
            state = State::kPath;
            --p;
          }
          break;

        case State::kFileHost:
          if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --p;
            if (windows_drive_letter(buffer)) {
              // "file://c:/x" names a drive, not a host: the letter stays in
              // the buffer and becomes the first path segment.
              state = State::kPath;
            } else if (buffer.empty()) {
              url_.host_kind_ = HostKind::kEmpty;
              url_.host_.clear();
              state = State::kPathStart;
            } else {
              set_host(buffer, false);
              if (url_.host_ == "localhost") {
                url_.host_kind_ = HostKind::kEmpty;
                url_.host_.clear();
              }
              buffer.clear();
              state = State::kPathStart;
            }
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::kPathStart:
          if (special) {
            state = State::kPath;
            if (c != '/' && c != '\\') --p;
          } else if (!query_or_fragment(c) && c != kEof) {
            state = State::kPath;
            if (c != '/') --p;
          }
          break;

        case State::kPath:
          if (c == kEof || slash || c == '?' || c == '#') {
            // A segment ends here. A trailing dot segment leaves an empty one so that the final
            // slash survives: "/a/b/.." gives "/a/", whereas in "/a/../b" the ".." only removes
            // "a".
            if (double_dot(buffer)) {
              shorten_path();
              if (!slash) url_.path_.emplace_back();
            } else if (single_dot(buffer) && !slash) {
              url_.path_.emplace_back();
            } else if (!single_dot(buffer)) {
              // Only the first segment of a file path can be a drive, and it is normalized so that
              // shorten_path() will recognise and keep it.
              if (url_.scheme_ == "file" && url_.path_.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
              url_.path_.push_back(buffer);
            }
            buffer.clear();
            query_or_fragment(c);
          } else {
            append_encoded(buffer, static_cast<unsigned char>(c), Set::kPath);
          }
          break;

        case State::kOpaquePath:
          if (!query_or_fragment(c) && c != kEof) {
            append_encoded(url_.opaque_, static_cast<unsigned char>(c), Set::kC0);
          }
          break;

        case State::kQuery:
          if (c == '#' || c == kEof) {
            // The apostrophe is encoded for special schemes only.
            append_encoded(*url_.query_, buffer, special ? Set::kSpecialQuery : Set::kQuery);
            buffer.clear();
            if (c == '#') query_or_fragment(c);
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::kFragment:
          if (c != kEof) append_encoded(*url_.fragment_, static_cast<unsigned char>(c), Set::kFragment);
          break;
      }
      // Tested after the switch, so a state that stepped back from kEof gets another pass, in
      // which its successor can finish its own component.
      if (p >= n) break;
    }
    return std::move(url_);
  }

 private:
  void set_host(std::string_view text, bool opaque) {
    url_detail::Host host = url_detail::parse_host(text, opaque);
    url_.host_kind_ = host.kind;
    url_.host_ = std::move(host.text);
    url_.ipv4_ = host.ipv4;
    url_.ipv6_ = host.ipv6;
  }

  // The user name, password, host and port of the base.
  void copy_authority() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
    url_.ipv4_ = base_->ipv4_;
    url_.ipv6_ = base_->ipv6_;
    url_.port_ = base_->port_;
  }

  // Drops the last segment, except that a file URL keeps its drive letter.
  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && normalized_windows_drive_letter(path[0])) return;
    // With nothing left to drop, extra ".." segments do nothing: "/../../x" is "/x".
    if (!path.empty()) path.pop_back();
  }

  std::string in_;
  const Url* base_;
  Url url_;
};

namespace {

// The input without surrounding C0 controls and spaces, without tabs and
// newlines, and with bytes that are not UTF-8 read as U+FFFD.
std::string cleaned_input(std::string_view input) {
  // Tabs and newlines are removed inside the text too, so "ht\ntp:" reads as "http:", while inner
  // spaces are left for the parser. Replacing invalid bytes comes last and gives UrlParser the
  // valid UTF-8 it expects.
  size_t begin = 0, end = input.size();
  while (begin < end && is_c0_or_space(static_cast<unsigned char>(input[begin]))) ++begin;
  while (end > begin && is_c0_or_space(static_cast<unsigned char>(input[end - 1]))) --end;
  std::string cleaned;
  cleaned.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    char c = input[i];
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  return text::utf8_lossy(cleaned);
}

}  // namespace

Url Url::parse(std::string_view input) { return UrlParser(cleaned_input(input), nullptr).run(); }

Url Url::parse(std::string_view input, const Url& base) { return UrlParser(cleaned_input(input), &base).run(); }

bool Url::is_special() const noexcept { return special_scheme(scheme_); }

std::optional<uint16_t> Url::port_or_default() const noexcept {
  return port_ ? port_ : default_port(scheme_);
}

std::string Url::pathname() const {
  if (opaque_path_) return opaque_;
  std::string out;
  // Each segment brings its own leading slash: no segments give "", one empty segment gives "/",
  // and "a" plus an empty one gives "/a/".
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_kind_ != HostKind::kNone) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Without it "sc:/.//x" would come back with "x" read as a host.
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

void Url::pop_path_segment_if_empty() {
  // Meant to come before push_path_segment(): adding "b" to "/a/" without it gives "/a//b", with
  // it "/a/b".
  if (!opaque_path_ && !path_.empty() && path_.back().empty()) path_.pop_back();
}

void Url::push_path_segment(std::string_view segment) {
  if (opaque_path_) fail("cannot take path segments");
  // Left out, because a later parse of href() would take them as dot segments and change the path.
  if (segment == "." || segment == "..") return;
  std::string encoded;
  for (unsigned char c : segment) {
    // The segment is plain data, not URL text, so "%" is encoded as well: "a/b%20" becomes
    // "a%2Fb%2520" and stays a single segment.
    if (c == '/' || c == '%' || (c == '\\' && is_special())) {
      encode_byte(encoded, c);
    } else {
      append_encoded(encoded, c, Set::kPath);
    }
  }
  path_.push_back(std::move(encoded));
}

void Url::append_query_pair(std::string_view name, std::string_view value) {
  if (!query_) query_.emplace();
  std::string& q = *query_;
  // An empty query, from a bare "?" or just created above, takes the pair without a leading "&".
  if (!q.empty()) q += '&';
  auto form = [&q](std::string_view text) {
    for (unsigned char c : text) {
      // A space becomes "+", so a real plus must be escaped, which kForm does: "a b" and "c+d"
      // give "a+b=c%2Bd".
      if (c == ' ') {
        q += '+';
      } else {
        append_encoded(q, c, Set::kForm);
      }
    }
  };
  form(name);
  q += '=';
  form(value);
}

}  // namespace tovra
