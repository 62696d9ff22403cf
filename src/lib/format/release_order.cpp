#include "format/release_order.hpp"

#include <algorithm>
#include <string_view>

namespace quorl {

namespace {

// "20250131-235959": only this form sorts in the order of time.
bool is_build_stamp(std::string_view text)
{
    auto digits = [](std::string_view part) {
        return std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
    };
    return text.size() == 15 && text[8] == '-' && digits(text.substr(0, 8)) && digits(text.substr(9));
}

} // namespace

bool is_later_release(const MainIndex& candidate, const MainIndex& current)
{
    // The signed release numbers say it where both have one; a release
    // without one is older than any with one.
    if (candidate.release || current.release)
        return candidate.release && *candidate.release > current.release.value_or(0);
    if (!is_build_stamp(candidate.build_id) || !is_build_stamp(current.build_id))
        return false;
    return candidate.build_id > current.build_id;
}

} // namespace quorl
