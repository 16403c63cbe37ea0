// A test-only build of the executable: the shipped program with its model
// host, CA file, idle limit and catalogs replaced from the environment, so
// that installs can be tested end to end against a local HTTPS server, and
// with the file-system calls of common/file_faults.h in front of the
// system's, so that a disk slow to flush or remove the tools' temporary
// files can be had on cue (TOVRA_TEST_STALL_TEMPORARY_FILES: "fsync",
// "unlinkat" or both, joined by a comma; each such call is held 30 s). The
// shipped executable reads none of these variables.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "common/file_faults.h"

#include "decision/local/catalog.h"
#include "local/models/catalog.h"
#include "main/process.h"
#include "models_service/download.h"

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

std::string file_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  // First, as in the shipped program: the catalog files below must not take
  // the number of a closed standard descriptor.
  tovra::main::start_process();
  tovra::models_service::DownloadSettings settings;
  if (const char* host = env("TOVRA_TEST_DOWNLOAD_HOST")) settings.host = host;
  if (const char* ca = env("TOVRA_TEST_CA_FILE")) settings.ca_file = ca;
  if (const char* idle = env("TOVRA_TEST_IDLE_TIMEOUT_MS")) settings.idle_timeout = std::chrono::milliseconds(std::atoi(idle));
  tovra::models_service::set_download_settings(settings);
  if (const char* path = env("TOVRA_TEST_LOCAL_CATALOG")) tovra::local::models::use_catalog_text(file_text(path));
  if (const char* path = env("TOVRA_TEST_DECISION_CATALOG")) tovra::decision::local::use_catalog_text(file_text(path));
  if (const char* calls = env("TOVRA_TEST_STALL_TEMPORARY_FILES")) {
    // Never released: the process ends under them.
    using tovra::test::Stall;
    using tovra::test::StallCall;
    const std::string_view stalled = calls;
    if (stalled.find("fsync") != std::string_view::npos) new Stall(StallCall::fsync, tovra::test::is_temporary_file);
    if (stalled.find("unlinkat") != std::string_view::npos)
      new Stall(StallCall::unlinkat, tovra::test::is_temporary_file);
  }
  tovra::main::main(argc, argv);
}
