#pragma once

// Sums of sizes that a manifest or a server gives: nothing says they fit in
// 64 bits, and a sum that wraps reads as a small one.

#include <cstdint>
#include <optional>

namespace quorl {

// a + b, or none when it does not fit.
inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return std::nullopt;
    return sum;
}

} // namespace quorl
