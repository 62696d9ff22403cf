#pragma once

// The speed of a download as a person watching it wants it: the bytes of the
// last few seconds, not of the whole run (which a slow start drags down for
// good) nor of the last instant (which jumps with every buffer).

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace quorl {

class TransferRate {
public:
    using Clock = std::chrono::steady_clock;

    explicit TransferRate(Clock::duration window = std::chrono::seconds(5));

    // The bytes done so far at `when`. A count that goes back (a transfer
    // started again) starts the measure again.
    void add(Clock::time_point when, std::uint64_t bytes_done);
    // Over the window; none before a second of samples.
    std::optional<double> bytes_per_second() const;
    // The time the bytes still to come take at that speed; none without one.
    std::optional<std::chrono::seconds> time_left(std::uint64_t bytes_total) const;

private:
    Clock::duration m_window;
    std::deque<std::pair<Clock::time_point, std::uint64_t>> m_samples;
};

// "850 kB/s", "1.2 MB/s", "12 MB/s": decimal units, three figures at most.
std::string format_rate(double bytes_per_second);
// "0:35", "12:05", "1:02:03".
std::string format_duration(std::chrono::seconds duration);

} // namespace quorl
