// The program's name and version, as every grammar, record and user agent
// states them.
#pragma once

namespace tovra {

inline constexpr const char* kProgramName = "tovra";
inline constexpr const char* kProgramVersion = "0.1.1";

}  // namespace tovra
