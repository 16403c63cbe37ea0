// Ending the process.
#pragma once

#include <string>

#include "support/error.h"

namespace tovra::rt {

// The command line's failure line: "tovra: ", the message, ": " and each
// cause in order, and a newline.
std::string failure_line(const Error& failure);

// Flushes standard output (and the C stdio buffers), then ends the process at
// once with `status` through _exit: no static destructors run, so a worker
// still inside a native library cannot be torn down under its feet.
[[noreturn]] void end_process(int status) noexcept;

}  // namespace tovra::rt
