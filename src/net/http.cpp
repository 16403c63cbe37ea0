#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "rt/cancel.h"
#include "rt/process.h"
#include "support/text.h"
#include "support/url.h"

namespace tovra::net {

namespace {

using rt::Clock;

// Idle drivers kept per client; more are closed when returned.
constexpr size_t kPoolSize = 8;
// Hosts never sent through a proxy: a loopback peer is on this machine, and a
// proxy would only see (and could log) what is meant for it.
constexpr const char* kLoopback = "localhost,127.0.0.0/8,::1";

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string format_duration(Duration d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

void global_init() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK)
    throw HttpError(HttpErrorKind::no_response, "could not start the HTTP client", {curl_easy_strerror(rc)});
}

// One curl multi handle and the sockets and timer it asked us to watch. Its
// connection cache is what makes reuse work, so drivers are pooled per client.
struct Driver {
  CURLM* multi = nullptr;
  std::map<curl_socket_t, int> sockets;  // socket -> CURL_POLL_* wanted
  std::optional<Clock::time_point> timer;

  Driver() {
    multi = curl_multi_init();
    if (!multi) throw HttpError(HttpErrorKind::no_response, "could not start the HTTP client", {"out of memory"});
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Driver::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }
  ~Driver() { curl_multi_cleanup(multi); }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) noexcept {
    auto* d = static_cast<Driver*>(userp);
    try {
      if (what == CURL_POLL_REMOVE)
        d->sockets.erase(s);
      else
        d->sockets[s] = what;
      return 0;
    } catch (...) {
      return -1;
    }
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) noexcept {
    auto* d = static_cast<Driver*>(userp);
    if (timeout_ms < 0)
      d->timer.reset();
    else
      d->timer = Clock::now() + std::chrono::milliseconds(timeout_ms);
    return 0;
  }
};

}  // namespace

class ConnectionPool {
 public:
  std::unique_ptr<Driver> acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto d = std::move(idle_.back());
        idle_.pop_back();
        return d;
      }
    }
    return std::make_unique<Driver>();
  }

  void release(std::unique_ptr<Driver> d) noexcept {
    d->timer.reset();
    std::lock_guard lock(mu_);
    if (idle_.size() >= kPoolSize) return;  // d closes its connections
    try {
      idle_.push_back(std::move(d));
    } catch (...) {
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Driver>> idle_;
};

// One exchange: the easy handle, what it has received, and the loop that
// drives it on the waiting thread.
struct Response::Transfer {
  std::shared_ptr<ConnectionPool> pool;
  std::unique_ptr<Driver> driver;
  CURL* easy = nullptr;
  // The URL as libcurl holds it, made from our own parse.
  CURLU* target = nullptr;
  curl_slist* header_list = nullptr;
  std::string body;  // the request body; curl reads it in place
  std::string noproxy;
  char errbuf[CURL_ERROR_SIZE] = {};

  bool https_only = false;
  std::optional<Duration> idle;

  // Response head. A block counts as final once its blank line arrives
  // (curl follows no redirect itself).
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool head_done = false;

  std::string buffer;  // body bytes not yet handed out
  // While a caller waits in next_chunk(out, ...): its buffer, which takes
  // body bytes directly until it holds `sink_want`; the rest goes to `buffer`.
  std::string* sink = nullptr;
  size_t sink_want = 0;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  bool abandoned = false;
  bool out_of_memory = false;
  Clock::time_point last_activity;
  curl_off_t uploaded = 0;

  ~Transfer() { release(); }

  // Detaches the easy handle and returns the driver to the pool. Never
  // throws; safe to call more than once.
  void release() noexcept {
    if (easy) {
      if (driver) curl_multi_remove_handle(driver->multi, easy);
      curl_easy_cleanup(easy);
      easy = nullptr;
    }
    if (target) {
      curl_url_cleanup(target);
      target = nullptr;
    }
    if (header_list) {
      curl_slist_free_all(header_list);
      header_list = nullptr;
    }
    if (driver) pool->release(std::move(driver));
  }

  static size_t on_header(char* data, size_t size, size_t n, void* userp) noexcept {
    auto* t = static_cast<Transfer*>(userp);
    size_t len = size * n;
    // Trailers of a chunked body arrive here too; they are not headers.
    if (t->head_done) return len;
    t->last_activity = Clock::now();
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    try {
      if (line.starts_with("HTTP/")) {
        t->headers.clear();
        t->status = 0;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
          auto code = trim_ows(line.substr(sp + 1)).substr(0, 3);
          int v = 0;
          for (char c : code) v = c >= '0' && c <= '9' ? v * 10 + (c - '0') : -1000;
          if (v >= 100 && v <= 999) t->status = v;
        }
      } else if (line.empty()) {
        if (t->status >= 200) t->head_done = true;
      } else if (line.front() == ' ' || line.front() == '\t') {
        if (!t->headers.empty()) {
          auto& value = t->headers.back().second;
          auto more = trim_ows(line);
          if (!more.empty()) {
            if (!value.empty()) value += ' ';
            value += more;
          }
        }
      } else {
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return len;
        std::string_view name = trim_ows(line.substr(0, colon));
        std::string_view value = trim_ows(line.substr(colon + 1));
        t->headers.emplace_back(std::string(name), std::string(value));
      }
    } catch (...) {
      t->out_of_memory = true;
      return 0;
    }
    return len;
  }

  static size_t on_write(char* data, size_t size, size_t n, void* userp) noexcept {
    auto* t = static_cast<Transfer*>(userp);
    size_t len = size * n;
    // Body bytes come only after the final head.
    t->head_done = true;
    const bool to_sink = t->sink && t->sink->size() < t->sink_want;
    if (!to_sink && t->buffer.size() >= kBodyBuffered) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    try {
      (to_sink ? *t->sink : t->buffer).append(data, len);
    } catch (...) {
      t->out_of_memory = true;
      return 0;
    }
    t->last_activity = Clock::now();
    return len;
  }

  static int on_progress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) noexcept {
    auto* t = static_cast<Transfer*>(userp);
    // Sending a large body counts as activity: the peer answers only after it.
    if (ulnow != t->uploaded) {
      t->uploaded = ulnow;
      t->last_activity = Clock::now();
    }
    return 0;
  }

  void collect() {
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(driver->multi, &queued)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
        done = true;
        result = m->data.result;
      }
    }
    if (done && result == CURLE_OK && !head_done) {
      // A complete exchange whose head we did not see end (no header callback
      // for it); take the code curl recorded.
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      status = static_cast<int>(code);
      head_done = true;
    }
  }

  void act(curl_socket_t s, int flags) {
    int running = 0;
    curl_multi_socket_action(driver->multi, s, flags, &running);
    collect();
  }

  HttpErrorKind phase() const { return head_done ? HttpErrorKind::body : HttpErrorKind::no_response; }

  [[noreturn]] void fail(std::vector<std::string> causes) {
    auto kind = phase();
    abandoned = true;
    release();
    throw HttpError(kind,
                    kind == HttpErrorKind::no_response ? "request failed before a response arrived"
                                                       : "reading the response body failed",
                    std::move(causes));
  }

  [[noreturn]] void fail_with_result() {
    std::vector<std::string> causes;
    if (out_of_memory) causes.emplace_back("out of memory");
    if (result == CURLE_UNSUPPORTED_PROTOCOL && https_only) causes.emplace_back("only https URLs are allowed");
    causes.emplace_back(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result)));
    fail(std::move(causes));
  }

  // Drives the transfer until `ready()` or the end of the exchange. Throws
  // rt::Cancelled when the scope is stopped and HttpError on an idle timeout;
  // both leave the transfer released.
  // `wake`, when set, is an extra instant at which `ready()` is looked at
  // again although nothing happened.
  template <class Ready>
  void wait(Ready ready, std::optional<Clock::time_point> wake = std::nullopt) {
    try {
      last_activity = Clock::now();
      std::vector<pollfd> fds;
      while (!done && !ready()) {
        fds.clear();
        for (auto [s, what] : driver->sockets) {
          short events = 0;
          if (what & CURL_POLL_IN) events |= POLLIN;
          if (what & CURL_POLL_OUT) events |= POLLOUT;
          fds.push_back(pollfd{s, events, 0});
        }
        std::optional<Clock::time_point> until = driver->timer;
        // Once passed, `wake` would only spin the loop: `ready()` then turns
        // on the next bytes.
        if (wake && *wake > Clock::now() && (!until || *wake < *until)) until = wake;
        std::optional<Clock::time_point> idle_at;
        if (idle) {
          idle_at = last_activity + *idle;
          if (!until || *idle_at < *until) until = idle_at;
        }
        int n = rt::poll(fds, until);
        if (n > 0) {
          for (const auto& p : fds) {
            if (!p.revents || done) continue;
            if (p.revents & POLLNVAL) {
              // Closed without being removed; watching it again would spin.
              driver->sockets.erase(p.fd);
              continue;
            }
            int flags = 0;
            if (p.revents & (POLLIN | POLLHUP)) flags |= CURL_CSELECT_IN;
            if (p.revents & POLLOUT) flags |= CURL_CSELECT_OUT;
            if (p.revents & POLLERR) flags |= CURL_CSELECT_ERR;
            act(p.fd, flags);
          }
        }
        auto now = Clock::now();
        if (!done && driver->timer && *driver->timer <= now) {
          driver->timer.reset();
          act(CURL_SOCKET_TIMEOUT, 0);
        }
        if (!done && !ready() && idle && last_activity + *idle <= now)
          fail({"no data received for " + format_duration(*idle)});
      }
    } catch (const HttpError&) {
      throw;
    } catch (...) {
      // Cancelled (or a failing poll): stop the exchange here and now.
      abandoned = true;
      release();
      throw;
    }
  }

  // Reads and drops body bytes until the body ends, more than `limit` have
  // come, or `deadline` passes. Only a body read to its end leaves the
  // connection fit for another request; otherwise dropping the transfer
  // closes it. Throws as wait() does.
  void drop_body(size_t limit, Clock::time_point deadline) {
    if (abandoned) return;
    size_t dropped = 0;
    const auto enough = [&] {
      dropped += buffer.size();
      buffer.clear();
      return dropped > limit || Clock::now() >= deadline;
    };
    if (!done && !enough()) wait(enough, deadline);
    buffer.clear();
  }

  bool next_chunk(std::string& out, size_t at_least, std::optional<Clock::time_point> until) {
    if (abandoned)
      throw HttpError(HttpErrorKind::body, "reading the response body failed",
                      {"the transfer was abandoned by an earlier failure or cancellation"});
    out.clear();
    at_least = std::max<size_t>(at_least, 1);
    if (!buffer.empty()) {
      try {
        out.append(buffer);
      } catch (...) {
        out_of_memory = true;
        fail_with_result();
      }
      buffer.clear();
    }
    if (out.size() < at_least && !done) {
      struct Unsink {
        Transfer* t;
        ~Unsink() { t->sink = nullptr; }
      } unsink{this};
      sink = &out;
      sink_want = at_least;
      // Resumed with the sink in place: what curl kept back goes into `out`.
      if (paused) {
        paused = false;
        curl_easy_pause(easy, CURLPAUSE_CONT);
        collect();
      }
      wait([&] { return out.size() >= at_least || (!out.empty() && until && Clock::now() >= *until); }, until);
    }
    if (!out.empty()) return true;
    if (result != CURLE_OK || out_of_memory) fail_with_result();
    release();
    return false;
  }
};

bool valid_header_value(std::string_view value) noexcept {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

bool valid_header_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    if (!ok || c == 0) return false;
  }
  return true;
}

Response::Response(std::unique_ptr<Transfer> transfer)
    : status_(transfer->status), headers_(std::move(transfer->headers)), transfer_(std::move(transfer)) {
  if (transfer_->done && transfer_->buffer.empty() && transfer_->result == CURLE_OK) transfer_->release();
}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers_)
    if (text::eq_ignore_ascii_case(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> Response::header_values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : headers_)
    if (text::eq_ignore_ascii_case(n, name)) out.emplace_back(v);
  return out;
}

std::optional<std::string> Response::next_chunk() {
  std::string out;
  if (!next_chunk(out, 1)) return std::nullopt;
  return out;
}

bool Response::next_chunk(std::string& out, size_t at_least, std::optional<std::chrono::steady_clock::time_point> until) {
  if (!transfer_) {
    out.clear();
    return false;
  }
  return transfer_->next_chunk(out, at_least, until);
}

Client::Client(ClientOptions options) : options_(std::move(options)), pool_(std::make_shared<ConnectionPool>()) {
  global_init();
}

Client::~Client() = default;

namespace {

bool has_header(const Request& r, std::string_view name) {
  return std::any_of(r.headers.begin(), r.headers.end(),
                     [&](const auto& h) { return text::eq_ignore_ascii_case(h.first, name); });
}

[[noreturn]] void refuse(std::string what, std::vector<std::string> causes = {}) {
  throw HttpError(HttpErrorKind::no_response, std::move(what), std::move(causes));
}

[[noreturn]] void refuse_target(std::vector<std::string> causes) {
  refuse("request failed before a response arrived", std::move(causes));
}

void check_url(const Url& url, bool https_only) {
  const bool web = url.scheme() == "http" || url.scheme() == "https";
  if (!web || url.host().empty()) refuse("invalid URL");
  if (https_only && url.scheme() != "https") refuse_target({"only https URLs are allowed"});
}

void check_request(const Request& r, bool https_only) {
  check_url(r.url, https_only);
  if (!valid_header_name(r.method)) refuse("invalid request method");
  for (const auto& [name, value] : r.headers) {
    if (!valid_header_name(name)) refuse("invalid header name");
    // The value itself is left out: it is often a key.
    if (!valid_header_value(value)) throw HttpError(HttpErrorKind::no_response, "invalid header value", {"header " + name});
  }
}

// libcurl's own handle of `url`, made from our serialisation of it. Refuses
// the URL if libcurl reads another scheme, host or port out of that text
// than our parse holds: the peer connected to is always the one parsed.
CURLU* curl_target(const Url& url) {
  CURLU* u = curl_url();
  if (!u) refuse("could not start the HTTP client", {"out of memory"});
  auto part = [u](CURLUPart which) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(u, which, &text, 0) == CURLUE_OK && text) out = text;
    curl_free(text);
    return out;
  };
  const std::string href = url.href();
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, href.c_str(), 0);
  const std::string port = url.port() ? std::to_string(*url.port()) : "";
  if (rc != CURLUE_OK || part(CURLUPART_SCHEME) != url.scheme() || part(CURLUPART_HOST) != url.host() ||
      part(CURLUPART_PORT) != port) {
    curl_url_cleanup(u);
    refuse("invalid URL", {rc != CURLUE_OK ? curl_url_strerror(rc) : "the HTTP library reads another host"});
  }
  return u;
}

std::string noproxy_list() {
  const char* env = std::getenv("no_proxy");
  if (!env || !*env) env = std::getenv("NO_PROXY");
  std::string list = env ? env : "";
  if (list == "*") return list;
  if (!list.empty()) list += ',';
  return list + kLoopback;
}

const char* env_setting(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

bool same_origin(const Url& a, const Url& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port_or_default() == b.port_or_default();
}

// The request that follows `status` from `from` to `to`, as browsers and curl
// make it: 303 (and 301 or 302 after a POST) turn into a GET without a body.
// The user name and password of `to` are dropped, since libcurl would send
// them as Basic credentials that the caller never gave. Within one origin
// every header goes on; to another only those the request needs there, so
// that a key header of whatever name stays behind.
Request redirected(const Request& from, int status, Url to) {
  Request next;
  next.url = std::move(to);
  next.url.clear_credentials();
  next.total_timeout = from.total_timeout;
  const bool to_get = (status == 303 && from.method != "HEAD") || ((status == 301 || status == 302) && from.method == "POST");
  next.method = to_get ? "GET" : from.method;
  if (!to_get) next.body = from.body;
  const bool same = same_origin(from.url, next.url);
  for (const auto& h : from.headers) {
    const auto is = [&](std::string_view name) { return text::eq_ignore_ascii_case(h.first, name); };
    if (same || is("user-agent") || is("accept") || (!to_get && is("content-type"))) next.headers.push_back(h);
  }
  return next;
}

// Redirect bodies up to this size are read to the end, so that the
// connection can carry the next request; a longer one is dropped, and so is
// one still unfinished after kRedirectBodyWait: the hop is not held up by a
// body nobody reads.
constexpr size_t kRedirectBodyRead = 64 << 10;
constexpr Duration kRedirectBodyWait = std::chrono::seconds(1);

}  // namespace

std::unique_ptr<Response::Transfer> Client::start(const Request& request, std::optional<Duration> total) const {
  // A process that is ending (its commands just killed) sends nothing more.
  if (rt::process_ending())
    throw HttpError(HttpErrorKind::no_response, "could not start the HTTP client", {"the process is ending"});
  auto t = std::make_unique<Response::Transfer>();
  t->pool = pool_;
  t->driver = pool_->acquire();
  t->https_only = options_.https_only;
  t->idle = options_.idle_timeout;
  t->body = request.body;
  t->noproxy = noproxy_list();
  t->target = curl_target(request.url);
  t->easy = curl_easy_init();
  if (!t->easy) throw HttpError(HttpErrorKind::no_response, "could not start the HTTP client", {"out of memory"});

  auto append = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(t->header_list, line.c_str());
    if (!l) throw HttpError(HttpErrorKind::no_response, "could not start the HTTP client", {"out of memory"});
    t->header_list = l;
  };
  for (const auto& [name, value] : request.headers)
    append(value.empty() ? name + ";" : name + ": " + value);
  // curl adds headers of its own unless told not to: an Accept for every
  // request, a form Content-Type for a body, and Expect: 100-continue (with a
  // wait of up to a second) for a large body.
  if (!options_.default_accept && !has_header(request, "accept")) append("Accept:");
  if (!has_header(request, "expect")) append("Expect:");
  bool with_body = request.method == "POST" || !request.body.empty();
  if (with_body && !has_header(request, "content-type")) append("Content-Type:");

  CURL* e = t->easy;
  const char* protocols = options_.https_only ? "https" : "http,https";
  curl_easy_setopt(e, CURLOPT_CURLU, t->target);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // An abandoned name lookup must not hold up the abort: let its resolver
  // thread finish on its own.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  } else {
    // As OpenSSL's default paths: each variable, when set, names the CA file
    // or folder in place of the built-in one.
    if (const char* file = env_setting("SSL_CERT_FILE")) curl_easy_setopt(e, CURLOPT_CAINFO, file);
    if (const char* dir = env_setting("SSL_CERT_DIR")) curl_easy_setopt(e, CURLOPT_CAPATH, dir);
  }
  curl_easy_setopt(e, CURLOPT_NOPROXY, t->noproxy.c_str());
  // Redirects are followed by send(), which reads each Location with our
  // own URL parser.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  if (options_.user_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent->c_str());
  if (options_.connect_timeout)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<Duration::rep>(1, options_.connect_timeout->count())));
  if (total) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<Duration::rep>(1, total->count())));

  if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (with_body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Response::Transfer::on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

  if (CURLMcode mc = curl_multi_add_handle(t->driver->multi, e); mc != CURLM_OK)
    throw HttpError(HttpErrorKind::no_response, "could not start the HTTP client", {curl_multi_strerror(mc)});

  t->wait([&] { return t->head_done; });
  if (!t->head_done) t->fail_with_result();
  return t;
}

Response Client::send(const Request& request) const {
  check_request(request, options_.https_only);
  rt::check_cancelled();

  // The total limit covers every redirect followed, as one exchange.
  const auto total = request.total_timeout ? request.total_timeout : options_.total_timeout;
  const auto started = Clock::now();
  std::optional<Request> hop;
  for (int redirects = 0;; ++redirects) {
    const Request& current = hop ? *hop : request;
    std::optional<Duration> left;
    if (total) left = std::max(Duration(1), *total - std::chrono::duration_cast<Duration>(Clock::now() - started));
    Response response(start(current, left));
    const auto location = response.header("location");
    if (options_.max_redirects == 0 || !is_redirect(response.status()) || !location || location->empty())
      return response;
    if (redirects == options_.max_redirects)
      refuse_target({"Maximum (" + std::to_string(redirects) + ") redirects followed"});
    Url next;
    try {
      next = Url::parse(*location, current.url);
    } catch (const Error& e) {
      std::vector<std::string> causes{"invalid redirect location"};
      causes.insert(causes.end(), e.causes().begin(), e.causes().end());
      refuse_target(std::move(causes));
    }
    check_url(next, options_.https_only);
    Request following = redirected(current, response.status(), std::move(next));
    try {
      response.transfer_->drop_body(kRedirectBodyRead, Clock::now() + kRedirectBodyWait);
    } catch (const HttpError&) {
      // Only the connection is lost; the next request makes its own.
    }
    hop = std::move(following);
  }
}

}  // namespace tovra::net
