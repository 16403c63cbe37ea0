// Standard reason phrases of HTTP status codes, for the messages that name a
// status ("(HTTP 404 Not Found)").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovra::net {

// The registered reason phrase of `code` ("Not Found" for 404), or none for
// a code without one. Covers 100-103, 200-208, 226, 300-305, 307, 308,
// 400-418, 421-426, 428, 429, 431, 451, 500-508, 510 and 511.
std::optional<std::string_view> reason_phrase(int code) noexcept;

// "{code} {phrase}", or "{code} <unknown status code>" when the code has no
// phrase: the form messages put after "HTTP ".
std::string status_text(int code);

}  // namespace tovra::net
