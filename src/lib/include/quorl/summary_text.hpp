#pragma once

// A check summary in the words players and operators read.

#include <array>
#include <cstdint>
#include <string>

#include "quorl/check.hpp"

namespace quorl {

// One text per language index.
using DetailsList = std::array<std::string, 6>;

// "{checked} files checked, {repaired} repaired, {MB} MB downloaded" in the six
// languages; megabytes of 1,048,576 bytes with two decimals and a "." everywhere.
DetailsList summary_details(const CheckSummary& summary);

// The megabytes as summary_details writes them ("3.00").
std::string megabytes_text(std::uint64_t bytes);

} // namespace quorl
