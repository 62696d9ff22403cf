#include <gtest/gtest.h>

#include "quorl/transfer_rate.hpp"

namespace quorl {
namespace {

using namespace std::chrono_literals;

TEST(TransferRate, MeasuresTheLastSecondsOnly)
{
    TransferRate rate(5s);
    const auto start = TransferRate::Clock::time_point {};
    rate.add(start, 0);
    rate.add(start + 500ms, 1'000);
    EXPECT_EQ(rate.bytes_per_second(), std::nullopt) << "half a second says nothing yet";

    // A slow start (100 B/s for 10 s), then 10 kB/s: after 5 s of the fast
    // part only the fast part counts.
    for (int second = 1; second <= 10; ++second)
        rate.add(start + std::chrono::seconds(second), 100u * second);
    for (int second = 11; second <= 15; ++second)
        rate.add(start + std::chrono::seconds(second), 1'000 + 10'000u * (second - 10));
    ASSERT_TRUE(rate.bytes_per_second());
    EXPECT_DOUBLE_EQ(*rate.bytes_per_second(), 10'000.0);
    // 51,000 done of 101,000: 5 s more.
    EXPECT_EQ(rate.time_left(101'000), 5s);

    // Stalled: no speed, no time left to promise.
    for (int second = 16; second <= 21; ++second)
        rate.add(start + std::chrono::seconds(second), 51'000);
    EXPECT_EQ(rate.bytes_per_second(), 0.0);
    EXPECT_EQ(rate.time_left(101'000), std::nullopt);

    // A transfer started again counts from there, not as negative speed.
    rate.add(start + 22s, 1'000);
    EXPECT_EQ(rate.bytes_per_second(), std::nullopt);
    rate.add(start + 24s, 5'000);
    EXPECT_EQ(rate.bytes_per_second(), 2'000.0);
}

TEST(TransferRate, FormatsForAPerson)
{
    const std::pair<double, const char*> rates[] = {
        { 0, "0 B/s" },          { 999, "999 B/s" },         { 999.6, "1.0 kB/s" },
        { 1'250, "1.2 kB/s" },   { 850'000, "850 kB/s" },    { 12'345'678, "12 MB/s" },
        { 9'960'000, "10 MB/s" }, { 2.5e9, "2.5 GB/s" },
    };
    for (const auto& [value, text] : rates)
        EXPECT_EQ(format_rate(value), text) << value;
    const std::pair<std::chrono::seconds, const char*> durations[] = {
        { 0s, "0:00" }, { 35s, "0:35" }, { 725s, "12:05" }, { 3723s, "1:02:03" },
    };
    for (const auto& [value, text] : durations)
        EXPECT_EQ(format_duration(value), text) << value.count();
}

} // namespace
} // namespace quorl
