// A private freedesktop Secret Service for tests of code that uses libsecret.
//
// SecretServiceSandbox starts an unlocked gnome-keyring-daemon, with HOME and
// the XDG folders inside a fresh temporary folder, on a private D-Bus session
// bus, and points this process's DBUS_SESSION_BUS_ADDRESS at that bus. The
// user's real keyring and session bus are never touched: the bus has no
// service activation, so nothing can start a keyring outside the sandbox.
//
// The bus is started by the first sandbox and then kept until the process
// exits, shared by later sandboxes; each sandbox gets its own keyring daemon
// and so an empty keyring. (GLib keeps one session-bus connection per process
// and libsecret keeps references to it that are never released, so a second
// bus would never be reached.)
//
// Typical use, one sandbox for a whole suite:
//
//   class StoreTest : public ::testing::Test {
//    protected:
//     static void SetUpTestSuite() { sandbox_ = new SecretServiceSandbox(); }
//     static void TearDownTestSuite() { delete sandbox_; sandbox_ = nullptr; }
//     static SecretServiceSandbox* sandbox_;
//   };
//
// or a plain local `SecretServiceSandbox sandbox;` at the top of one test.
// Only one sandbox may exist at a time. Code under test must not keep a
// SecretService of its own across sandboxes: the sandbox drops libsecret's
// shared one, a private one would still talk to the stopped daemon. The
// daemons get SIGKILL if the thread that started them dies, so a crashed
// test leaves nothing running; make the first sandbox on the main thread.
#pragma once

#include <sys/types.h>

#include <exception>
#include <filesystem>
#include <string>

#include "common/temp_dir.h"

namespace tovra::test {

class SecretServiceSandbox {
 public:
  // The password the login keyring is created and unlocked with. It must not
  // be empty: an empty one makes the daemon ask through a GUI prompt.
  static constexpr const char* kPassword = "tovra-test-password";

  // Starts the private bus if this process has none yet (and then sets
  // DBUS_SESSION_BUS_ADDRESS, with setenv: no other thread may read the
  // environment meanwhile), starts gnome-keyring-daemon on it and waits until
  // the "default" collection exists, is unlocked and belongs to this daemon.
  // Throws std::runtime_error, with the daemons' own messages, if either fails
  // to start or the service does not answer within 30 s; a keyring daemon
  // already started is stopped again.
  SecretServiceSandbox();

  // Drops libsecret's cached service, stops the keyring daemon, waits for it
  // and removes its folder. The bus and DBUS_SESSION_BUS_ADDRESS stay until
  // the process exits. Never throws.
  ~SecretServiceSandbox();

  SecretServiceSandbox(const SecretServiceSandbox&) = delete;
  SecretServiceSandbox& operator=(const SecretServiceSandbox&) = delete;

  // The private bus, in D-Bus address form ("unix:path=...").
  const std::string& bus_address() const { return bus_address_; }
  // The keyring daemon's process id.
  pid_t keyring_pid() const { return keyring_pid_; }
  // The HOME the daemons run with; the keyring files live under it.
  std::filesystem::path home() const { return dir_ / "home"; }

  // Locks the default collection through the service's own Lock call, as a
  // session's screen lock does. Its items then stay locked to every client:
  // an unlock asks for a prompt, and the private bus has no prompter, so the
  // daemon dismisses it at once (libsecret never waits for a user here).
  // Throws std::runtime_error with the service's error.
  void lock() const;
  // Unlocks the default collection again with kPassword, without a prompt.
  // Throws std::runtime_error with the service's error.
  void unlock() const;

 private:
  void start();
  void stop() noexcept;
  void wait_until_ready();
  std::string log() const;

  TempDir dir_;
  std::string bus_address_;
  pid_t keyring_pid_ = -1;
};

// Keeps a sandbox's default collection locked for its scope and unlocks it
// at the end, also when a failed assertion or an exception ends the test
// early, so that the suite's later tests find it unlocked. A failure to
// unlock is not reported here: those later tests report it.
class LockedCollection {
 public:
  explicit LockedCollection(const SecretServiceSandbox& sandbox) : sandbox_(sandbox) { sandbox_.lock(); }
  ~LockedCollection() {
    try {
      sandbox_.unlock();
    } catch (const std::exception&) {
    }
  }
  LockedCollection(const LockedCollection&) = delete;
  LockedCollection& operator=(const LockedCollection&) = delete;

 private:
  const SecretServiceSandbox& sandbox_;
};

}  // namespace tovra::test
