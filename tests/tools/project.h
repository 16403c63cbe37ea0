// A throw-away project folder for the tool tests: `root` is the project,
// `outside` a sibling folder that no tool may touch.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/temp_dir.h"
#include "support/json.h"
#include "tools/registry.h"
#include "tools/workspace.h"

namespace tovra::test {

namespace fs = std::filesystem;

struct Project {
  TempDir tmp;
  fs::path root = tmp / "proj";
  fs::path outside = tmp / "outside";
  std::shared_ptr<const tools::Workspace> workspace;

  Project() {
    fs::create_directory(root);
    fs::create_directory(outside);
    workspace = tools::Workspace::open(root.string());
  }

  // Writes `content` to `rel` below the root (folders made as needed).
  void write(const fs::path& rel, const std::string& content, const fs::path& base = {}) const {
    const fs::path path = (base.empty() ? root : base) / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  // Runs a tool through its registry entry, as the driver does.
  tools::ToolOutcome call(const std::string& tool, const std::string& arguments) const {
    const auto registry = tools::Workspace::register_tools(workspace);
    return registry.find(tool)->call(json::parse(arguments));
  }
};

// The failure message of an outcome, or "" for an output.
inline std::string failure_of(const tools::ToolOutcome& o) { return o.failure.value_or(""); }

}  // namespace tovra::test
