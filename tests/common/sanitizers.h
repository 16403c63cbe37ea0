// What a test needs to know of the sanitizers its build runs under.
#pragma once

namespace tovra::test {

// Whether this build runs under AddressSanitizer (make sanitize), whose
// shadow memory takes terabytes of address space: under a limit on the
// address space nothing can be allocated at all.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// The reason a test that limits the address space gives when it skips.
inline constexpr const char* kAddressLimitSkip =
    "skipped under AddressSanitizer: its shadow memory does not fit under an address-space limit";

}  // namespace tovra::test
