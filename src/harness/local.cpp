// The local conversation of a run of the built-in kind. This build carries
// no local inference engine yet, so such a run ends here, after its model
// was found installed, with a clear error rather than a hang.
#include "harness/session.h"
#include "support/error.h"

namespace tovra::harness {

std::unique_ptr<LocalConversation> open_local_conversation(const LocalSetup&) {
  throw Error("Local chat models cannot run in this build.");
}

}  // namespace tovra::harness
