/*
 * Converts between whole UTC seconds and one fixed-width text form. Parsing checks the length and
 * separators, then reads the numbers, then checks their ranges, each step relying on the one
 * before. Formatting splits the time into a calendar day and the clock time within it.
 */
#include "core/utc_time.hpp"

#include <charconv>

namespace quorl {

namespace {

// Checks the digits itself, because from_chars would take "-1" or stop at the letter in "1x" and
// still report success.
bool read_number(std::string_view text, std::size_t from, std::size_t digits, int& value)
{
    const auto part = text.substr(from, digits);
    if (part.size() != digits || part.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    return std::from_chars(part.data(), part.data() + part.size(), value).ec == std::errc();
}

} // namespace

Result<UtcSeconds> parse_utc_time(std::string_view text)
{
    using namespace std::chrono;
    auto invalid = [&] {
        return std::unexpected(make_error("invalid time \"{}\": expected YYYY-MM-DDTHH:MM:SSZ in UTC", text));
    };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The length comes first: it keeps the fixed indexes that follow in range.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':'
        || text[16] != ':' || text[19] != 'Z')
        return invalid();
    if (!read_number(text, 0, 4, year) || !read_number(text, 5, 2, month) || !read_number(text, 8, 2, day)
        || !read_number(text, 11, 2, hour) || !read_number(text, 14, 2, minute) || !read_number(text, 17, 2, second))
        return invalid();
    // Building the date checks nothing; ok() below refuses days the month lacks, such as
    // 2027-02-29.
    const year_month_day date { std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                std::chrono::day(static_cast<unsigned>(day)) };
    // A leap second is not taken: the clocks it would be compared with have none.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59)
        return invalid();
    return sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
}

std::string format_utc_time(UtcSeconds time)
{
    using namespace std::chrono;
    // Rounds towards the past, so the clock part is never negative: one second before 1970 gives
    // 1969-12-31 and 23:59:59.
    const auto day = floor<days>(time);
    const year_month_day date(day);
    const hh_mm_ss clock(time - day);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count());
}

UtcSeconds utc_now()
{
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

} // namespace quorl
