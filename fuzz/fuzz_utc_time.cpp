// Times in signed documents ("expires"): one written form, read back to the
// one instant it names. The input is read as a time; its first eight bytes
// are also an instant between years 0 and 9999 to write and read back.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "core/utc_time.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace quorl;
using fuzz::require;

// Seconds since 1970 of the form's first and last instants.
constexpr std::int64_t first_second = -62167219200;
constexpr std::int64_t last_second = 253402300799;

bool is_leap(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The calendar counted out here rather than through <chrono>, which the
// reader uses.
std::optional<std::int64_t> model_seconds(std::string_view text)
{
    if (text.size() != 20)
        return std::nullopt;
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'd' ? !digit : text[i] != shape[i])
            return std::nullopt;
    }
    auto number = [&](std::size_t from, std::size_t digits) {
        std::int64_t value = 0;
        for (std::size_t i = from; i < from + digits; ++i)
            value = value * 10 + (text[i] - '0');
        return value;
    };
    const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    constexpr int month_days[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    const auto days_in_month = month_days[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
    if (day < 1 || day > days_in_month)
        return std::nullopt;
    // Days from 0000-01-01: whole years, with a leap day for each leap year before this one.
    std::int64_t days = 365 * year + (year + 3) / 4 - (year + 99) / 100 + (year + 399) / 400;
    for (std::int64_t m = 1; m < month; ++m)
        days += month_days[m - 1] + (m == 2 && is_leap(year) ? 1 : 0);
    days += day - 1;
    return (days - 719528) * 86400 + hour * 3600 + minute * 60 + second;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto text = fuzz::as_text(data, size);
    auto parsed = parse_utc_time(text);
    auto expected = model_seconds(text);
    require(parsed.has_value() == expected.has_value(), "a time reads if and only if it is a real UTC second");
    if (parsed) {
        require(parsed->time_since_epoch().count() == *expected, "a time reads as the instant it names");
        require(format_utc_time(*parsed) == text, "a time that reads is written as it was read");
    } else {
        require(!parsed.error().chain().empty(), "a refusal says why");
    }

    std::uint64_t raw = 0;
    if (size > 0)
        std::memcpy(&raw, data, std::min<std::size_t>(size, sizeof raw));
    const auto span = static_cast<std::uint64_t>(last_second - first_second) + 1;
    const UtcSeconds instant { std::chrono::seconds(first_second + static_cast<std::int64_t>(raw % span)) };
    const auto written = format_utc_time(instant);
    auto reread = parse_utc_time(written);
    require(reread.has_value(), "a written time reads back");
    require(*reread == instant, "a written time reads back as the same instant");
    return 0;
}
