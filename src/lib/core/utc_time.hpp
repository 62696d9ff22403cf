#pragma once

// Times in signed documents: "2027-01-31T23:59:59Z", UTC to the second, the
// one form written and the one form read, so that a time means one instant
// to every reader.

#include <chrono>
#include <string>
#include <string_view>

#include "quorl/error.hpp"

namespace quorl {

using UtcSeconds = std::chrono::sys_seconds;

Result<UtcSeconds> parse_utc_time(std::string_view text);
std::string format_utc_time(UtcSeconds time);
UtcSeconds utc_now();

} // namespace quorl
