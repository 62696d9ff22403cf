/*
 * Estimates speed and time left from samples of time and total bytes done, and words both for
 * display. add() maintains the sliding window; the rate is the slope between its oldest and newest
 * sample, and the time left builds on that rate.
 */
#include "quorl/transfer_rate.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

namespace quorl {

TransferRate::TransferRate(Clock::duration window)
    : m_window(window)
{
}

void TransferRate::add(Clock::time_point when, std::uint64_t bytes_done)
{
    // A falling total means the count began again; kept samples would make the unsigned difference
    // wrap.
    if (!m_samples.empty() && bytes_done < m_samples.back().second)
        m_samples.clear();
    m_samples.emplace_back(when, bytes_done);
    // One sample at or before the window's start stays, so that the window
    // is always measured whole.
    while (m_samples.size() > 2 && when - m_samples[1].first >= m_window)
        m_samples.pop_front();
}

std::optional<double> TransferRate::bytes_per_second() const
{
    if (m_samples.size() < 2)
        return std::nullopt;
    const auto span = std::chrono::duration<double>(m_samples.back().first - m_samples.front().first).count();
    // Also keeps the division below away from zero.
    if (span < 1.0)
        return std::nullopt;
    return static_cast<double>(m_samples.back().second - m_samples.front().second) / span;
}

std::optional<std::chrono::seconds> TransferRate::time_left(std::uint64_t bytes_total) const
{
    auto rate = bytes_per_second();
    if (!rate || *rate <= 0 || m_samples.empty())
        return std::nullopt;
    const auto done = m_samples.back().second;
    const double remaining = done < bytes_total ? static_cast<double>(bytes_total - done) : 0.0;
    // Rounded up: 10 bytes at 4 B/s give 3 seconds.
    return std::chrono::seconds(static_cast<std::int64_t>(std::ceil(remaining / *rate)));
}

std::string format_rate(double bytes_per_second)
{
    static constexpr std::array units { "B/s", "kB/s", "MB/s", "GB/s", "TB/s" };
    std::size_t unit = 0;
    double value = bytes_per_second;
    // From 999.5 on, no decimals would print "1000"; 999.6 B/s becomes "1.0 kB/s" instead.
    while (value >= 999.5 && unit + 1 < units.size()) {
        value /= 1000;
        ++unit;
    }
    // From 9.95 on, one decimal would print "10.0", so 9.96 falls through to "10".
    if (unit > 0 && value < 9.95)
        return fmt::format("{:.1f} {}", value, units[unit]);
    return fmt::format("{:.0f} {}", value, units[unit]);
}

std::string format_duration(std::chrono::seconds duration)
{
    const auto total = duration.count();
    // 3725 seconds read "1:02:05", and 65 read "1:05".
    if (total >= 3600)
        return fmt::format("{}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60);
    return fmt::format("{}:{:02}", total / 60, total % 60);
}

} // namespace quorl
