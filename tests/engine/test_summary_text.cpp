/*
 * Checks the wording of the closing summary: megabyte_text-style rounding of byte counts to two
 * decimals, and one sentence in six languages whose place in the result is fixed.
 */
#include <gtest/gtest.h>

#include "quorl/summary_text.hpp"

namespace quorl {
namespace {

TEST(SummaryText, MegabytesHaveTwoCorrectlyRoundedDecimals)
{
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    // One MB is 1,048,576 bytes here: 1,572,864 divided by it is 1.5, and 1,048,575, one byte
    // short, still rounds up to 1.00.
    const Case cases[] = {
        { 0, "0.00" },
        { 5'242, "0.00" },       // 0.004999...
        { 5'243, "0.01" },       // 0.0050001...
        { 1'048'575, "1.00" },
        { 3'145'728, "3.00" },
        { 1'572'864, "1.50" },
        { 1'042'285, "0.99" },   // 0.99400...

    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(megabytes_text(c.bytes), c.text);
    }
}

TEST(SummaryText, SixLanguagesInIndexOrder)
{
    // 3,145,728 is exactly 3 x 1,048,576, hence 3.00.
    auto details = summary_details({ 1234, 2, 3'145'728 });
    EXPECT_EQ(details[0], "1234 arquivos verificados, 2 reparados, 3.00 MB baixados");
    EXPECT_EQ(details[1], "1234 files checked, 2 repaired, 3.00 MB downloaded");
    EXPECT_EQ(details[2], "1234 файлів перевірено, 2 відновлено, 3.00 MB завантажено");
    EXPECT_EQ(details[3], "1234 файлов проверено, 2 восстановлено, 3.00 MB загружено");
    EXPECT_EQ(details[4], "1234 ficheiros verificados, 2 reparados, 3.00 MB transferidos");
    EXPECT_EQ(details[5], "1234 archivos verificados, 2 reparados, 3.00 MB descargados");
}

} // namespace
} // namespace quorl
