#include "commands.hpp"

#include <fmt/format.h>

namespace quorl::cli {

std::string megabytes(std::uint64_t bytes)
{
    // In integers: a double would round twice (to binary, then to decimal).
    constexpr unsigned __int128 mebibyte = 1 << 20;
    const unsigned __int128 scaled = static_cast<unsigned __int128>(bytes) * 100;
    auto hundredths = static_cast<std::uint64_t>(scaled / mebibyte);
    const unsigned __int128 remainder = scaled % mebibyte;
    if (remainder > mebibyte / 2 || (remainder == mebibyte / 2 && hundredths % 2 == 1))
        ++hundredths;
    return fmt::format("{}.{:02}", hundredths / 100, hundredths % 100);
}

} // namespace quorl::cli
