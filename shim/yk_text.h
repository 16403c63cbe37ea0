// The text rules of the shim's chat loop, apart from llama.cpp so that they
// can be tested on their own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace yk_text {

// How many leading bytes of `pending` may be shown: everything before the
// first occurrence of any stop string, less a tail that could be the start
// of one (looked for only while no stop string has been found). Sets
// `found` when a stop string occurs. An empty stop string releases nothing.
size_t releasable(const std::string & pending, const std::vector<std::string> & stops, bool & found);

// The length of the complete UTF-8 code points at the start of the first
// `limit` bytes of `text`; an incomplete sequence at the end is left out.
// Throws std::runtime_error("Local model produced invalid UTF-8").
size_t complete_utf8(const std::string & text, size_t limit);

}  // namespace yk_text
