#pragma once

#include <string_view>

namespace quorl {

// The text without the ASCII blanks (" \t\n\r\f\v") at either end.
inline std::string_view trim_blanks(std::string_view text)
{
    constexpr std::string_view blanks = " \t\n\r\f\v";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

} // namespace quorl
