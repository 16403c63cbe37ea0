// Every role started with one of its standard descriptors closed: the closed
// one reads or writes /dev/null, so no descriptor the process opens for
// itself (before main or after) can stand in for it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "main/exec_helper.h"

namespace {

class ClosedStdio : public ::testing::Test {
 protected:
  // None of these commands needs a key, so no credential store is reachable.
  std::vector<std::string> env() const {
    return {"TOVRA_DATA_DIR=" + (dir_ / "data").string(), "TOVRA_MODELS_DIR=" + (dir_ / "models").string(),
            "HOME=" + dir_.path().string(), "TOVRA_KEYCHAIN_SERVICE=test.tovra.closed-stdio",
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "no-bus").string()};
  }

  tovra::test::Exec run(const std::string& name, const std::vector<std::string>& args, const std::string& input,
                        int closed_fd) const {
    tovra::test::ExecOptions options;
    options.closed_fd = closed_fd;
    options.kill_when_silent = true;  // a hang ends as a killed child, not as a stuck test
    // The end of input aborts a request still running: it is answered first.
    options.close_input_after_a_line = !input.empty() && closed_fd != 1;
    std::vector<std::string> argv = {name};
    argv.insert(argv.end(), args.begin(), args.end());
    return tovra::test::exec_path(std::string(TOVRA_BIN_DIR) + "/" + name, argv, input, env(), options);
  }

  tovra::test::TempDir dir_;
};

TEST_F(ClosedStdio, EachRoleEndsAsWithDevNullInPlaceOfTheClosedDescriptor) {
  const std::string health =
      R"({"id":"h","type":"result","result":{"name":"tovra","version":"0.1.1","protocolVersion":2,)"
      R"("harness":"tovra-harness"}})" "\n";
  ASSERT_EQ(run("tovra", {"add-provider", "--name", "X", "--provider", "ollama", "--model", "m"}, "", -1).status, 0);
  const std::string registry = run("tovra", {"providers"}, "", -1).out;

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;  // not seen with descriptor 0 closed: the role reads /dev/null then
    int status;
    std::string out, out_without_input, err;
  };
  const std::string missing_chat = R"({"type":"error","message":"Missing harness request."})" "\n";
  const std::string missing_decision = R"({"type":"error","message":"Missing decision request."})" "\n";
  const Case cases[] = {
      {"tovra", {"--agent"}, R"({"id":"h","method":"health"})" "\n", 0, health, "", ""},
      {"tovra-harness", {"chat"}, "", 1, missing_chat, missing_chat, ""},
      {"tovra-decision-harness", {"evaluate"}, "", 1, missing_decision, missing_decision, ""},
      {"tovra", {"providers"}, "", 0, registry, registry, ""},
      {"tovra", {"chat", "--connection", "X"}, "", 1, "", "", "tovra: Enter a prompt.\n"},
  };
  for (const Case& c : cases) {
    for (int closed = 0; closed <= 2; ++closed) {
      SCOPED_TRACE(c.name + " " + c.args.front() + " with descriptor " + std::to_string(closed) + " closed");
      auto r = run(c.name, c.args, c.input, closed);
      EXPECT_EQ(r.status, c.status) << r.err;
      if (closed != 1) {
        EXPECT_EQ(r.out, closed == 0 ? c.out_without_input : c.out);
      }
      if (closed != 2) {
        EXPECT_EQ(r.err, c.err);
      }
    }
  }

  // A command that writes the registry after changing it.
  for (int closed = 0; closed <= 2; ++closed) {
    SCOPED_TRACE("add-provider with descriptor " + std::to_string(closed) + " closed");
    const std::string name = "A" + std::to_string(closed);
    auto r = run("tovra", {"add-provider", "--name", name, "--provider", "ollama", "--base-url",
                           "http://127.0.0.1:" + std::to_string(9 + closed)},
                 "", closed);
    EXPECT_EQ(r.status, 0) << r.err;
    if (closed != 1) {
      EXPECT_NE(r.out.find("\"name\": \"" + name + "\""), std::string::npos) << r.out;
    }
    if (closed != 2) {
      EXPECT_EQ(r.err, "");
    }
  }
  EXPECT_NE(run("tovra", {"providers"}, "", -1).out.find("\"name\": \"A1\""), std::string::npos);
}

}  // namespace
