#include "common/secret_service.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/read_file.h"

namespace tovra::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartTimeout = std::chrono::seconds(30);

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error("secret service sandbox: " + text); }

// The message of `error`, which is freed and cleared.
std::string take(GError*& error) {
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// fork + exec rather than posix_spawn: the child must ask for SIGKILL when
// its parent thread dies, so that an aborted test leaves no daemon behind.
// fds: what becomes the child's 0, 1 and 2.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in, int out, int err) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t parent = getpid();

  pid_t pid = fork();
  if (pid < 0) fail(std::string("fork: ") + strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    close_range(3, ~0U, 0);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// SIGTERM, then SIGKILL if it has not gone after a while; always reaps.
void terminate(pid_t& pid) noexcept {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid = -1;
}

bool exited(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

// Owns one descriptor until reset() or the end of its scope, so that none is
// left open when a step in between throws.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

void make_dir(const std::filesystem::path& path) {
  std::filesystem::create_directories(path);
  chmod(path.c_str(), 0700);
}

// A session bus that only routes messages: no service files, so a call to a
// missing name fails instead of starting something with the wrong HOME.
std::string bus_config(const std::filesystem::path& socket) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" + socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

std::vector<std::string> child_env(const std::filesystem::path& home, const std::filesystem::path& runtime,
                                   const std::string& bus_address) {
  return {
      "HOME=" + home.string(),
      "XDG_DATA_HOME=" + (home / ".local/share").string(),
      "XDG_CONFIG_HOME=" + (home / ".config").string(),
      "XDG_CACHE_HOME=" + (home / ".cache").string(),
      "XDG_RUNTIME_DIR=" + runtime.string(),
      "DBUS_SESSION_BUS_ADDRESS=" + bus_address,
      "PATH=/usr/bin:/bin",
      "LANG=C.UTF-8",
  };
}

void make_home(const std::filesystem::path& root) {
  for (const char* d : {"home", "home/.local/share", "home/.config", "home/.cache", "run"}) make_dir(root / d);
}

int open_log(const std::filesystem::path& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot create " + path.string() + ": " + strerror(errno));
  return fd;
}

// The private bus, one per process for its whole life: GLib's shared
// session connection, once made, is never replaced, so the bus it points at
// must outlive every sandbox.
struct SharedBus {
  std::mutex mu;
  TempDir* dir = nullptr;
  std::string address;
  pid_t pid = -1;
  GDBusConnection* session = nullptr;
};

SharedBus& shared_bus() {
  static SharedBus* bus = new SharedBus();  // never destroyed: stop_shared_bus runs at exit
  return *bus;
}

void stop_shared_bus() {
  SharedBus& bus = shared_bus();
  std::lock_guard lock(bus.mu);
  secret_service_disconnect();
  if (bus.session != nullptr) {
    g_dbus_connection_close_sync(bus.session, nullptr, nullptr);
    g_object_unref(bus.session);
    bus.session = nullptr;
  }
  terminate(bus.pid);
  delete bus.dir;
  bus.dir = nullptr;
}

// Returns the address of the running private bus, starting it on first use.
std::string ensure_shared_bus() {
  SharedBus& bus = shared_bus();
  std::lock_guard lock(bus.mu);
  if (bus.pid > 0) {
    if (exited(bus.pid)) {
      bus.pid = -1;
      fail("the private dbus-daemon has ended; this process cannot reach another bus" +
           (bus.dir ? "\n" + read_file(*bus.dir / "dbus-daemon.log") : std::string()));
    }
    return bus.address;
  }
  if (bus.session != nullptr) fail("the private dbus-daemon has ended; this process cannot reach another bus");

  auto dir = std::make_unique<TempDir>();
  make_home(dir->path());
  const auto socket = *dir / "bus";
  const auto conf_path = *dir / "bus.conf";
  {
    std::ofstream conf(conf_path);
    conf << bus_config(socket);
    if (!conf) fail("cannot write the bus configuration");
  }
  const std::string address = "unix:path=" + socket.string();
  const auto log_path = *dir / "dbus-daemon.log";

  Fd devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull.get() < 0) fail(std::string("/dev/null: ") + strerror(errno));
  Fd log(open_log(log_path));
  pid_t pid = spawn({"/usr/bin/dbus-daemon", "--config-file=" + conf_path.string(), "--nofork", "--nopidfile"},
                    child_env(*dir / "home", *dir / "run", address), devnull.get(), log.get(), log.get());
  log.reset();
  devnull.reset();

  // The socket appears once the daemon listens; connecting before that fails.
  auto deadline = Clock::now() + kStartTimeout;
  while (!std::filesystem::exists(socket)) {
    if (exited(pid)) fail("dbus-daemon ended at start\n" + read_file(log_path));
    if (Clock::now() > deadline) {
      terminate(pid);
      fail("dbus-daemon did not start listening\n" + read_file(log_path));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The socket file appears when the daemon binds it, a moment before it
  // listens: until then connections are refused, so keep trying within the
  // start limit. A private probe connection, because the shared one below
  // must not be made before the bus accepts it.
  for (;;) {
    GError* probe_error = nullptr;
    GDBusConnection* probe = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &probe_error);
    if (probe != nullptr) {
      g_dbus_connection_set_exit_on_close(probe, FALSE);
      g_dbus_connection_close_sync(probe, nullptr, nullptr);
      g_object_unref(probe);
      break;
    }
    std::string text = take(probe_error);
    if (exited(pid)) fail("dbus-daemon ended at start\n" + read_file(log_path));
    if (Clock::now() > deadline) {
      terminate(pid);
      fail("cannot connect to the private bus: " + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  // GLib ends the whole process when its shared session connection closes
  // ("exit-on-close"), which stopping the bus at exit would do. Make that
  // connection now, the one libsecret will use, and switch it off.
  GError* error = nullptr;
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (session == nullptr) {
    std::string text = take(error);
    terminate(pid);
    fail("cannot connect to the private bus: " + text);
  }
  g_dbus_connection_set_exit_on_close(session, FALSE);

  bus.dir = dir.release();
  bus.address = address;
  bus.pid = pid;
  bus.session = session;
  atexit(stop_shared_bus);
  return address;
}

}  // namespace

SecretServiceSandbox::SecretServiceSandbox() {
  try {
    start();
  } catch (...) {
    stop();
    throw;
  }
}

SecretServiceSandbox::~SecretServiceSandbox() { stop(); }

std::string SecretServiceSandbox::log() const {
  std::string text = read_file(dir_ / "gnome-keyring-daemon.log");
  return text.empty() ? "" : "\n--- gnome-keyring-daemon:\n" + text;
}

void SecretServiceSandbox::start() {
  bus_address_ = ensure_shared_bus();
  make_home(dir_.path());

  int pw[2];
  if (pipe2(pw, O_CLOEXEC) != 0) fail(std::string("pipe: ") + strerror(errno));
  Fd pw_read(pw[0]), pw_write(pw[1]);
  Fd log(open_log(dir_ / "gnome-keyring-daemon.log"));
  keyring_pid_ = spawn({"/usr/bin/gnome-keyring-daemon", "--unlock", "--components=secrets", "--foreground"},
                       child_env(dir_ / "home", dir_ / "run", bus_address_), pw_read.get(), log.get(), log.get());
  log.reset();
  pw_read.reset();
  // The daemon reads the password up to end of input.
  const std::string password = kPassword;
  ssize_t written = write(pw_write.get(), password.data(), password.size());
  pw_write.reset();
  if (written != static_cast<ssize_t>(password.size())) fail("cannot hand the password to gnome-keyring-daemon");

  wait_until_ready();
}

namespace {

GVariant* call(GDBusConnection* bus, const char* dest, const char* path, const char* iface, const char* method,
               GVariant* args, const char* reply, GError** error) {
  return g_dbus_connection_call_sync(bus, dest, path, iface, method, args, G_VARIANT_TYPE(reply),
                                     G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, error);
}

// Why the service is not ready yet, or "" once it is: the name belongs to
// `pid` (not to a daemon of an earlier sandbox that is still going away) and
// its default collection exists and is unlocked.
std::string not_ready(GDBusConnection* bus, pid_t pid, GError** error) {
  GVariant* owner = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"), "(u)", error);
  if (owner == nullptr) return "no owner of org.freedesktop.secrets";
  guint32 owner_pid = 0;
  g_variant_get(owner, "(u)", &owner_pid);
  g_variant_unref(owner);
  if (static_cast<pid_t>(owner_pid) != pid) return "org.freedesktop.secrets still belongs to an earlier daemon";

  GVariant* alias = call(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                         "ReadAlias", g_variant_new("(s)", "default"), "(o)", error);
  if (alias == nullptr) return "no answer to ReadAlias";
  const char* path = nullptr;
  g_variant_get(alias, "(&o)", &path);
  const std::string collection = path;
  g_variant_unref(alias);
  if (collection == "/") return "no default collection yet";

  GVariant* locked = call(bus, "org.freedesktop.secrets", collection.c_str(), "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)", error);
  if (locked == nullptr) return "no answer about " + collection;
  GVariant* value = nullptr;
  g_variant_get(locked, "(v)", &value);
  const bool unlocked = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && !g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(locked);
  return unlocked ? "" : collection + " is locked";
}

// A private connection to the bus, closed with its scope, so that nothing
// here touches the shared one libsecret uses.
class PrivateConnection {
 public:
  explicit PrivateConnection(const std::string& address) {
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus_ == nullptr) fail("cannot connect to the private bus: " + take(error));
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
  }
  ~PrivateConnection() {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  PrivateConnection(const PrivateConnection&) = delete;
  PrivateConnection& operator=(const PrivateConnection&) = delete;

  GDBusConnection* get() const { return bus_; }

  // Calls a method of the Secret Service; fails with `what` and the
  // service's error.
  GVariant* secrets(const char* path, const char* iface, const char* method, GVariant* args, const char* reply,
                    const std::string& what) const {
    GError* error = nullptr;
    GVariant* result = call(bus_, "org.freedesktop.secrets", path, iface, method, args, reply, &error);
    if (result == nullptr) fail(what + ": " + take(error));
    return result;
  }

 private:
  GDBusConnection* bus_ = nullptr;
};

constexpr const char* kDefaultCollection = "/org/freedesktop/secrets/aliases/default";
constexpr const char* kServicePath = "/org/freedesktop/secrets";

}  // namespace

void SecretServiceSandbox::wait_until_ready() {
  PrivateConnection bus(bus_address_);
  GError* error = nullptr;
  const auto deadline = Clock::now() + kStartTimeout;
  for (;;) {
    std::string why = not_ready(bus.get(), keyring_pid_, &error);
    if (why.empty()) break;
    if (error != nullptr) why += ": " + take(error);
    if (exited(keyring_pid_)) {
      keyring_pid_ = -1;
      fail("gnome-keyring-daemon ended at start" + log());
    }
    if (Clock::now() > deadline) fail("the Secret Service did not come up: " + why + log());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void SecretServiceSandbox::lock() const {
  PrivateConnection bus(bus_address_);
  const char* const paths[] = {kDefaultCollection, nullptr};
  g_variant_unref(bus.secrets(kServicePath, "org.freedesktop.Secret.Service", "Lock", g_variant_new("(^ao)", paths),
                              "(aoo)", "cannot lock the default collection"));
}

void SecretServiceSandbox::unlock() const {
  // Unlock would answer with a prompt that nothing here can show; the
  // daemon's own call takes the password directly, in a plain session of
  // this connection.
  PrivateConnection bus(bus_address_);
  GVariant* opened =
      bus.secrets(kServicePath, "org.freedesktop.Secret.Service", "OpenSession",
                  g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)", "cannot open a session");
  GVariant* output = nullptr;
  const char* path = nullptr;
  g_variant_get(opened, "(v&o)", &output, &path);
  const std::string session = path;
  g_variant_unref(output);
  g_variant_unref(opened);
  // The session ends with the connection.
  const std::string password = kPassword;
  GVariant* secret =
      g_variant_new("(o@ay@ays)", session.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                    g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
  g_variant_unref(bus.secrets(kServicePath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                              "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", kDefaultCollection, secret),
                              "()", "cannot unlock the default collection"));
}

void SecretServiceSandbox::stop() noexcept {
  // libsecret keeps one service proxy per process; the next sandbox must get
  // a new one that finds its own daemon.
  secret_service_disconnect();
  terminate(keyring_pid_);
}

}  // namespace tovra::test
