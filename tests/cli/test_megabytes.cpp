/*
 * Pins the text megabytes() gives for a byte count, in units of 2^20 bytes with two decimals:
 * first against fixed edge cases, then against printf over a sparse and a dense sweep.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "commands.hpp"

namespace quorl::cli {
namespace {

TEST(Megabytes, RoundsToTheNearestHundredthWithTiesToEven)
{
    struct Case {
        std::uint64_t bytes;
        const char* text;
        const char* reason;
    };
    // A hundredth is 10485.76 bytes, so half of one, 5242.88, falls between the first two nonzero
    // counts. Multiplying the last count by 100 in 64 bits would wrap.
    const Case cases[] = {
        { 0, "0.00", "nothing downloaded" },
        { 5242, "0.00", "just below half a hundredth" },
        { 5243, "0.01", "just above half a hundredth" },
        { 131072, "0.12", "0.125 exactly: the even neighbour" },
        { 393216, "0.38", "0.375 exactly: the even neighbour" },
        { 1048576, "1.00", "one mebibyte" },
        { 1572864, "1.50", "one and a half" },
        { 1048576ull * 1000 - 1, "1000.00", "rounding carries into the units" },
        { 18446744073709551615ull, "17592186044416.00", "the largest count, without overflow" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(megabytes(c.bytes), c.text);
    }
}

TEST(Megabytes, AgreesWithCorrectlyRoundedPrintf)
{
    // bytes / 2^20 is exact in a double below 2^53, so printf's rounding of
    // that value is the reference.
    for (std::uint64_t bytes = 0; bytes < (std::uint64_t { 1 } << 36); bytes = bytes * 3 + 4097) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "%.2f", static_cast<double>(bytes) / 1048576.0);
        ASSERT_EQ(megabytes(bytes), expected) << bytes;
    }
    // Steps of just under a quarter of a hundredth try about four counts in each one up to 19
    // units, where the tripling above leaves wide gaps.
    for (std::uint64_t bytes = 0; bytes < 20'000'000; bytes += 2621) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "%.2f", static_cast<double>(bytes) / 1048576.0);
        ASSERT_EQ(megabytes(bytes), expected) << bytes;
    }
}

} // namespace
} // namespace quorl::cli
